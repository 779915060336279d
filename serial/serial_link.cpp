#include "serial/serial_link.h"

#include <algorithm>
#include <span>
#include <utility>

#include <QStringList>

#include "protocol/frame.h"
#include "serial/com_ports.h"

namespace sgpanel {

namespace {

const QString NoSuchPortText = QStringLiteral("串口不存在！");
const QString AlreadyOpenText = QStringLiteral("串口已打开！");
const QString OtherErrorText = QStringLiteral("其它错误");
const QString PortLostText = QStringLiteral("串口已断开！");

QString MessageFor(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::NoSuchPort:
            return NoSuchPortText;
        case OpenFailure::AlreadyOpen:
            return AlreadyOpenText;
        case OpenFailure::None:
        case OpenFailure::Other:
            break;
    }
    return OtherErrorText;
}

NoticeKind KindOf(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::NoSuchPort:
            return NoticeKind::NoSuchPort;
        case OpenFailure::AlreadyOpen:
            return NoticeKind::AlreadyOpen;
        case OpenFailure::None:
        case OpenFailure::Other:
            break;
    }
    return NoticeKind::OpenFailed;
}

QString Informative(const QString& device, const QString& reason) {
    if (device.isEmpty())
        return reason;
    if (reason.isEmpty())
        return device;
    return device + QStringLiteral(": ") + reason;
}

// A decimal field of the settings string: digits only, as the port facility reads it.
std::optional<int> DecimalField(const QString& text) {
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

}  // namespace

std::optional<LineSettings> ParseSettingsString(const QString& settings) {
    const QStringList fields = settings.split(QLatin1Char(','));
    if (fields.size() != 4)
        return std::nullopt;

    LineSettings line;
    const auto baud = DecimalField(fields[0]);
    if (!baud || *baud <= 0)
        return std::nullopt;
    line.baud = *baud;

    if (fields[1] == QLatin1String("N") || fields[1] == QLatin1String("O") ||
        fields[1] == QLatin1String("E")) {
        line.parity = fields[1].at(0).toLatin1();
    } else {
        return std::nullopt;
    }

    // A UART frames 5 to 8 data bits; 1.5 stop bits exist only with 5 data bits and not on Linux.
    const auto dataBits = DecimalField(fields[2]);
    if (!dataBits || *dataBits < 5 || *dataBits > 8)
        return std::nullopt;
    line.dataBits = *dataBits;
    const auto stopBits = DecimalField(fields[3]);
    if (!stopBits || (*stopBits != 1 && *stopBits != 2))
        return std::nullopt;
    line.stopBits = *stopBits;
    return line;
}

SerialLink::SerialLink(PortIo& port, ComResolver resolver, QObject* parent)
    : QObject(parent), port_(port), resolver_(std::move(resolver)) {
    if (!resolver_)
        resolver_ = ResolveComPort;
    connect(&port_, &PortIo::DataArrived, this, &SerialLink::OnDataArrived);
    connect(&port_, &PortIo::Failed, this, &SerialLink::OnPortFailed);
}

void SerialLink::Toggle(int selectedIndex, const PortTexts& texts) {
    if (IsOpen()) {
        CloseStep();
        return;
    }
    const int n = selectedIndex + 1;
    if (!FindDevice(n))
        return;

    QString parity = ParityChar_;
    if (texts.parity == QStringLiteral("无校验")) {
        parity = QStringLiteral("N");
    } else if (texts.parity == QStringLiteral("奇校验")) {
        parity = QStringLiteral("O");
    } else if (texts.parity == QStringLiteral("偶校验")) {
        parity = QStringLiteral("E");
    }
    const QString settings = texts.baud + QLatin1Char(',') + parity + QLatin1Char(',') + texts.dataBits +
                             QLatin1Char(',') + texts.stopBits;

    // The caption, the lamp and OpenedPort all follow OpenedPort_, so the link turns Open only once the
    // port really is open: a failed open leaves nothing to undo.
    if (!OpenDevice(parity, settings))
        return;
    OpenedPort_ = static_cast<std::int16_t>(n);
    echo_ = LineEcho::Unknown;
    emit OpenChanged(true);
}

void SerialLink::PortChoice(int selectedIndex) {
    const int m = selectedIndex + 1;
    if (m == SelPort_)
        return;
    if (OpenedPort_ != 0)
        CloseStep();
    SelPort_ = static_cast<std::int16_t>(m);
}

void SerialLink::BaudChoice() {
    // The new rate is not applied to the open port: the operator reopens it, which configures afresh.
    if (IsOpen())
        CloseStep();
}

bool SerialLink::Write(const std::vector<std::uint8_t>& frame) {
    if (!IsOpen())
        return false;
    QString reason;
    const QByteArray bytes(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
    writtenAt_ = std::chrono::system_clock::now();
    sinceWrite_.start();
    firstByte_.reset();
    if (port_.Write(bytes, &reason))
        return true;
    OnPortFailed(reason);
    return false;
}

bool SerialLink::FindDevice(int portNumber) {
    // Only COM1 … COM9 exist; no selection gives 0.
    const std::optional<QString> device =
        portNumber >= 1 && portNumber <= 9 ? resolver_(portNumber) : std::optional<QString>{};
    if (!device) {
        DevicePath_.clear();
        // Only COM1 … COM9 can be pinned (SGPANEL_COM1 … SGPANEL_COM9).
        const QString what = portNumber >= 1 && portNumber <= 9
                                 ? QStringLiteral(
                                       "COM%1: no serial device is there (plug one in, or name one with "
                                       "SGPANEL_COM%1)")
                                       .arg(portNumber)
                             : portNumber > 9
                                 ? QStringLiteral("COM%1: the ports are COM1 … COM9").arg(portNumber)
                                 : QStringLiteral("No COM port is selected");
        emit NoticeRaised(Notice{NoSuchPortText, what, NoticeKind::NoSuchPort});
        return false;
    }
    DevicePath_ = *device;
    return true;
}

bool SerialLink::OpenDevice(const QString& parity, const QString& settingsText) {
    // One open serves as the probe and as the open: a second one would write the lock file again, and a
    // serial-device server that takes one connection at a time would refuse it. Its failure is told as
    // the probe tells it; settings that cannot be used are told before the device is touched.
    port_.Select(DevicePath_);
    const std::optional<LineSettings> settings = ParseSettingsString(settingsText);
    QString reason;
    if (!settings) {
        reason =
            QStringLiteral("the settings \"%1\" cannot be used (baud rate, parity, data bits, stop bits)")
                .arg(settingsText);
    } else if (port_.Configure(*settings, &reason)) {
        const OpenOutcome outcome = port_.Open();
        if (outcome.Ok()) {
            ParityChar_ = parity;
            PortSettings_ = settingsText;
            return true;
        }
        // The probe's verdict: nothing of the open is kept.
        port_.Close();
        emit NoticeRaised(Notice{MessageFor(outcome.failure), Informative(DevicePath_, outcome.reason),
                                 KindOf(outcome.failure)});
        return false;
    }
    // The settings were taken as given, as the open takes them; the device was never opened.
    ParityChar_ = parity;
    PortSettings_ = settingsText;
    port_.Close();
    emit NoticeRaised(Notice{OtherErrorText, Informative(DevicePath_, reason), NoticeKind::OpenFailed});
    return false;
}

std::string SerialLink::ReceStr() const {
    return AppendHex({}, ReceBytes_);
}

void SerialLink::CloseStep() {
    port_.Close();
    const bool wasOpen = IsOpen();
    OpenedPort_ = 0;
    if (wasOpen)
        emit OpenChanged(false);
}

void SerialLink::OnDataArrived() {
    // The port is drained whatever happens to the bytes, so it signals again only for new ones.
    const QByteArray bytes = port_.ReadAll();
    const std::size_t held = ReceBytes_.size();
    const std::size_t room = held < MaxReceBytes ? MaxReceBytes - held : 0;
    const std::size_t take = std::min(room, static_cast<std::size_t>(bytes.size()));
    if (take == 0)
        return;
    if (!firstByte_ && sinceWrite_.isValid())
        firstByte_ = std::chrono::microseconds(sinceWrite_.nsecsElapsed() / 1000);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    ReceBytes_.insert(ReceBytes_.end(), first, first + take);
    emit Received();
}

void SerialLink::OnPortFailed(const QString& reason) {
    // A failing port may report more than once (a write refused after the read side broke); the operator
    // hears of it once, and the port is closed before the box waits for the operator.
    if (!IsOpen())
        return;
    CloseStep();
    emit NoticeRaised(Notice{PortLostText, Informative(DevicePath_, reason), NoticeKind::PortLost});
}

}  // namespace sgpanel
