#pragma once

// The link: open/closed state, port and baud choice, probe, open, close, write and the receive path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "protocol/exchange.h"
#include "protocol/reply.h"
#include "serial/portio.h"

namespace sgpanel {

// The texts of Combo2 (baud), Combo3 (parity), Combo4 (data bits), Combo5 (stop bits) at the moment of
// opening; the settings string is built from them exactly as shown.
struct PortTexts {
    QString baud;
    QString parity;
    QString dataBits;
    QString stopBits;
};

// Which of the panel's fixed messages a notice carries, for a program that words them itself.
enum class NoticeKind {
    NoSuchPort,   // "串口不存在！": no device, no selection, nobody listening at a network address
    AlreadyOpen,  // "串口已打开！": held by another program
    OpenFailed,   // "其它错误": any other reason the port did not open (permission, settings)
    PortLost,     // "串口已断开！": the open port failed
};

// A message box for the operator: the main text is one of the panel's fixed messages, the informative
// text names the device and the system's reason.
struct Notice {
    QString text;
    QString informative;
    NoticeKind kind = NoticeKind::OpenFailed;
};

// The received bytes are kept up to this many (the port's 1024-byte receive buffer). The longest reply is
// 33 bytes, so this many are judged the same as anything longer: rejected. A line that chatters with
// no command pending (another master on the bus, the wrong device) cannot grow it without bound.
inline constexpr std::size_t MaxReceBytes = 1024;

// Maps a port number 1 … 9 to a device path; no value when no device is there.
using ComResolver = std::function<std::optional<QString>(int portNumber)>;

// "9600,N,8,1" -> settings; no value for a string the platform cannot use ("abc,N,8,1", ",N,8,1", "0,N,8,1").
std::optional<LineSettings> ParseSettingsString(const QString& settings);

class SerialLink : public QObject {
    Q_OBJECT
public:
    // `port` outlives the link. `resolver` defaults to ResolveComPort (com_ports.h).
    explicit SerialLink(PortIo& port, ComResolver resolver = {}, QObject* parent = nullptr);

    // The one open/closed value; the window renders the caption of Command1, the lamp Shape1 and
    // OpenedPort from it.
    bool IsOpen() const { return OpenedPort_ != 0; }
    std::int16_t SelPort() const { return SelPort_; }
    std::int16_t OpenedPort() const { return OpenedPort_; }
    const QString& ParityChar() const { return ParityChar_; }
    const QString& PortSettings() const { return PortSettings_; }
    // The device of the last open, for messages.
    const QString& DevicePath() const { return DevicePath_; }
    // The device the port reached at the last open, as logs name it (serial/portio.h).
    QString OpenedDevice() const { return port_.OpenedDevice(); }

    // Command1 clicked; `selectedIndex` is Combo1's selected position (-1 for none).
    void Toggle(int selectedIndex, const PortTexts& texts);
    // An entry of Combo1 chosen.
    void PortChoice(int selectedIndex);
    // An entry of Combo2 chosen: an open port closes; the new rate applies at the next open.
    void BaudChoice();

    // Writes a complete frame. False when the link is closed or the port refuses it; a refusal closes the
    // link and raises one "串口已断开！" notice.
    bool Write(const std::vector<std::uint8_t>& frame);

    // The bytes received since the last ClearReceStr(), at most the first MaxReceBytes, and their trace
    // text for showing.
    const std::vector<std::uint8_t>& ReceBytes() const { return ReceBytes_; }
    std::string ReceStr() const;
    void ClearReceStr() { ReceBytes_.clear(); }

    // For the traffic log: when the last frame was written, and how long after it the first byte was
    // read (no value until one is). The link reads only when control is back in the event loop, so this
    // is when the program saw the byte, not when the adapter delivered it.
    std::chrono::system_clock::time_point WrittenAt() const { return writtenAt_; }

    // What the line has shown of an echo of the requests since the port last opened (another adapter may
    // be behind the next open), and what the last judgement found.
    LineEcho Echo() const { return echo_; }
    void NoteEcho(LineEcho echo) { echo_ = echo; }
    std::optional<std::chrono::microseconds> FirstByteAfterWrite() const { return firstByte_; }

signals:
    // After every transition between Closed and Open.
    void OpenChanged(bool open);
    // The window shows it as a modal message box (direct connection: the link waits for the box).
    void NoticeRaised(const sgpanel::Notice& notice);
    // After bytes were appended to ReceBytes.
    void Received();

private:
    bool FindDevice(int portNumber);
    bool OpenDevice(const QString& parity, const QString& settingsText);
    void CloseStep();
    void OnDataArrived();
    void OnPortFailed(const QString& reason);

    PortIo& port_;
    ComResolver resolver_;
    std::int16_t SelPort_ = 0;
    std::int16_t OpenedPort_ = 0;
    QString ParityChar_;
    QString PortSettings_;
    QString DevicePath_;
    std::vector<std::uint8_t> ReceBytes_;
    std::chrono::system_clock::time_point writtenAt_;
    QElapsedTimer sinceWrite_;
    std::optional<std::chrono::microseconds> firstByte_;
    LineEcho echo_ = LineEcho::Unknown;
};

}  // namespace sgpanel
