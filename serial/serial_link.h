#pragma once

// The link: one line's open/closed state, its open (which is the probe), close, write and the receive
// path. It knows devices and line settings only: which entry of a list was chosen, the captions of the
// boxes and the words a program tells its user in belong to that program.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "serial/portio.h"

namespace sgpanel {

// Why the line did not open, or why it closed while open.
enum class LinkFailure {
    NoSuchPort,   // no device at the path, no adapter by that serial number, nobody listening at the address
    AlreadyOpen,  // held by another program (its lock file, or busy under exclusive access)
    Other,        // any other reason the port did not open (permission, settings the port refuses)
    Lost,         // the open port failed (unplugged, hung up, connection dropped, write refused)
};

// A failure of the line: its kind, the device as it was given to Open, and the system's reason.
struct LinkFault {
    LinkFailure kind = LinkFailure::Other;
    QString device;
    QString reason;
    // The port refused the settings, so the device was never opened.
    bool settingsRefused = false;
    // "device: reason", or whichever of the two there is.
    QString Details() const;
};

// The received bytes are kept up to this many (the port's 1024-byte receive buffer). The longest reply is
// 33 bytes, so this many are judged the same as anything longer: rejected. A line that chatters with
// no command pending (another master on the bus, the wrong device) cannot grow it without bound.
inline constexpr std::size_t MaxReceBytes = 1024;

// "9600,N,8,1" -> settings; no value for a string the platform cannot use ("abc,N,8,1", ",N,8,1", "0,N,8,1").
std::optional<LineSettings> ParseSettingsString(const QString& settings);

class SerialLink : public QObject {
    Q_OBJECT
public:
    // `port` outlives the link.
    explicit SerialLink(PortIo& port, QObject* parent = nullptr);

    // The one open/closed value: whatever shows the line's state renders it from this, so no two views
    // of it can disagree.
    bool IsOpen() const { return open_; }
    // The device as the last open was given it, for messages.
    const QString& DevicePath() const { return DevicePath_; }
    // The device the port reached at the last open, as logs name it (serial/portio.h).
    QString OpenedDevice() const { return port_.OpenedDevice(); }
    // The driver's direction delays of the open port (serial/portio.h), part of every request's line time.
    DirectionDelays LineDirectionDelays() const { return port_.LineDirectionDelays(); }

    // Opens `device` (a path, tcp://HOST:PORT or usb:SERIAL) with `settings`; a port already open is
    // closed first. One open serves as the probe and as the open: a second one would write the lock file
    // again, and a serial-device server that takes one connection at a time would refuse it. No value
    // when the line is open; otherwise why not, and the port is left closed.
    std::optional<LinkFault> Open(const QString& device, const LineSettings& settings);
    // Releases the port; harmless when it is closed.
    void Close();

    // Writes a complete frame. False when the link is closed or the port refuses it; a refusal closes the
    // link and raises Lost once.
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

    std::optional<std::chrono::microseconds> FirstByteAfterWrite() const { return firstByte_; }

    // The rate of the last open; 0 before one.
    int Baud() const { return settings_.baud; }
    // When the last byte was read (no value before one since the open), and when the last frame written
    // has left the line: its line time at Baud() with the port's direction delays around it. The two ends
    // of the line's last activity.
    std::optional<std::chrono::steady_clock::time_point> LastByteAt() const { return lastByte_; }
    std::chrono::steady_clock::time_point LineFreeAt() const { return lineFree_; }
    // Blocks until a byte has come (and is in ReceBytes) or `bound` has passed (PortIo::WaitForBytes).
    bool WaitForBytes(std::chrono::microseconds bound) { return IsOpen() && port_.WaitForBytes(bound); }

signals:
    // After every transition between Closed and Open.
    void OpenChanged(bool open);
    // The open port failed; the link is closed already. Raised once per opening.
    void Lost(const sgpanel::LinkFault& fault);
    // After bytes were appended to ReceBytes.
    void Received();

private:
    void OnDataArrived();
    void OnPortFailed(const QString& reason);

    PortIo& port_;
    bool open_ = false;
    QString DevicePath_;
    std::vector<std::uint8_t> ReceBytes_;
    std::chrono::system_clock::time_point writtenAt_;
    QElapsedTimer sinceWrite_;
    std::optional<std::chrono::microseconds> firstByte_;
    LineSettings settings_{0, 'N', 8, 1};
    std::optional<std::chrono::steady_clock::time_point> lastByte_;
    std::chrono::steady_clock::time_point lineFree_{};
};

// The time `bytes` take on the line at `baud` with 8N1: a start bit, eight data bits and a stop bit each.
std::chrono::microseconds LineTime(std::size_t bytes, int baud);

}  // namespace sgpanel
