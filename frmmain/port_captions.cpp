#include "frmmain/port_captions.h"

#include <utility>

namespace sgpanel {

namespace {

const QString NoSuchPortText = QStringLiteral("串口不存在！");
const QString AlreadyOpenText = QStringLiteral("串口已打开！");
const QString OtherErrorText = QStringLiteral("其它错误");
const QString PortLostText = QStringLiteral("串口已断开！");

}  // namespace

QString MessageFor(LinkFailure kind) {
    switch (kind) {
        case LinkFailure::NoSuchPort:
            return NoSuchPortText;
        case LinkFailure::AlreadyOpen:
            return AlreadyOpenText;
        case LinkFailure::Lost:
            return PortLostText;
        case LinkFailure::Other:
            break;
    }
    return OtherErrorText;
}

std::optional<char> ParityLetter(const QString& caption) {
    if (caption == QStringLiteral("无校验"))
        return 'N';
    if (caption == QStringLiteral("奇校验"))
        return 'O';
    if (caption == QStringLiteral("偶校验"))
        return 'E';
    return std::nullopt;
}

PortSwitch::PortSwitch(SerialLink& link, ComResolver resolver, QObject* parent)
    : QObject(parent), link_(link), resolver_(std::move(resolver)) {
    if (!resolver_)
        resolver_ = ResolveComPort;
    connect(&link_, &SerialLink::Lost, this, [this](const LinkFault& fault) {
        emit NoticeRaised(Notice{MessageFor(fault.kind), fault.Details()});
    });
}

void PortSwitch::Toggle(int selectedIndex, const PortTexts& texts) {
    if (link_.IsOpen()) {
        link_.Close();
        return;
    }
    // Only COM1 … COM9 exist; no selection gives 0.
    const int n = selectedIndex + 1;
    const std::optional<QString> device = n >= 1 && n <= 9 ? resolver_(n) : std::nullopt;
    if (!device) {
        emit NoticeRaised(
            Notice{NoSuchPortText, n >= 1 ? MissingComReason(n) : QStringLiteral("No COM port is selected")});
        return;
    }

    // A parity text the box does not hold keeps the letter of the last open.
    const std::optional<char> letter = ParityLetter(texts.parity);
    const QString parity = letter ? QString(QLatin1Char(*letter)) : ParityChar_;
    const QString settings = texts.baud + QLatin1Char(',') + parity + QLatin1Char(',') + texts.dataBits +
                             QLatin1Char(',') + texts.stopBits;
    const std::optional<LineSettings> line = ParseSettingsString(settings);
    if (!line) {
        // The settings are taken as given, as the open takes them, and told before the device is touched;
        // the port is left released.
        TakeSettings(parity, settings);
        link_.Close();
        const LinkFault fault{
            LinkFailure::Other, *device,
            QStringLiteral("the settings \"%1\" cannot be used (baud rate, parity, data bits, stop bits)")
                .arg(settings)};
        emit NoticeRaised(Notice{OtherErrorText, fault.Details()});
        return;
    }

    // OpenedPort follows the link's open/closed value, so it reads n from the moment the link opens.
    OpenedPort_ = static_cast<std::int16_t>(n);
    if (const std::optional<LinkFault> fault = link_.Open(*device, *line)) {
        // Settings the port refused were taken as given; a failed open keeps those of the last good one.
        if (fault->settingsRefused)
            TakeSettings(parity, settings);
        emit NoticeRaised(Notice{MessageFor(fault->kind), fault->Details()});
        return;
    }
    TakeSettings(parity, settings);
}

void PortSwitch::TakeSettings(const QString& parity, const QString& settings) {
    ParityChar_ = parity;
    PortSettings_ = settings;
}

void PortSwitch::PortChoice(int selectedIndex) {
    const int m = selectedIndex + 1;
    if (m == SelPort_)
        return;
    if (link_.IsOpen())
        link_.Close();
    SelPort_ = static_cast<std::int16_t>(m);
}

void PortSwitch::BaudChoice() {
    // The new rate is not applied to the open port: the operator reopens it, which configures afresh.
    if (link_.IsOpen())
        link_.Close();
}

}  // namespace sgpanel
