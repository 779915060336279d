#pragma once

// The port boxes of the window as the link needs them: Command1's toggle, the choices of Combo1 (port)
// and Combo2 (baud), the captions of Combo2 … Combo5 made into the settings string the window shows and
// the line settings it stands for, and the panel's fixed messages for what the link reports. The link
// knows devices and line settings only; nothing here touches a widget.

#include <cstdint>
#include <optional>

#include <QObject>
#include <QString>

#include "serial/com_ports.h"
#include "serial/serial_link.h"

namespace sgpanel {

// The texts of Combo2 (baud), Combo3 (parity), Combo4 (data bits), Combo5 (stop bits) at the moment of
// opening; the settings string is built from them exactly as shown.
struct PortTexts {
    QString baud;
    QString parity;
    QString dataBits;
    QString stopBits;
};

// A message box for the operator: the main text is one of the panel's fixed messages, the informative
// text names the device and the system's reason.
struct Notice {
    QString text;
    QString informative;
};

// The panel's fixed message for a failure of the line: "串口不存在！", "串口已打开！", "其它错误",
// "串口已断开！".
QString MessageFor(LinkFailure kind);

// The letter of a caption of Combo3 ("无校验" -> 'N', "奇校验" -> 'O', "偶校验" -> 'E'); no value for any
// other text.
std::optional<char> ParityLetter(const QString& caption);

class PortSwitch : public QObject {
    Q_OBJECT
public:
    // `link` outlives the switch. `resolver` defaults to ResolveComPort.
    explicit PortSwitch(SerialLink& link, ComResolver resolver = {}, QObject* parent = nullptr);

    std::int16_t SelPort() const { return SelPort_; }
    // Rendered from the link's one open/closed value: 0 whenever the link is closed.
    std::int16_t OpenedPort() const { return link_.IsOpen() ? OpenedPort_ : std::int16_t{0}; }
    const QString& ParityChar() const { return ParityChar_; }
    const QString& PortSettings() const { return PortSettings_; }

    // Command1 clicked; `selectedIndex` is Combo1's selected position (-1 for none).
    void Toggle(int selectedIndex, const PortTexts& texts);
    // An entry of Combo1 chosen.
    void PortChoice(int selectedIndex);
    // An entry of Combo2 chosen: an open port closes; the new rate applies at the next open.
    void BaudChoice();

signals:
    // The window shows it as a modal message box (direct connection: the switch waits for the box).
    void NoticeRaised(const sgpanel::Notice& notice);

private:
    void TakeSettings(const QString& parity, const QString& settings);

    SerialLink& link_;
    ComResolver resolver_;
    std::int16_t SelPort_ = 0;
    std::int16_t OpenedPort_ = 0;
    QString ParityChar_;
    QString PortSettings_;
};

}  // namespace sgpanel
