#include "serial/serial_link.h"

#include <algorithm>
#include <span>
#include <utility>

#include <QStringList>

#include "protocol/frame.h"

namespace sgpanel {

namespace {

LinkFailure KindOf(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::NoSuchPort:
            return LinkFailure::NoSuchPort;
        case OpenFailure::AlreadyOpen:
            return LinkFailure::AlreadyOpen;
        case OpenFailure::None:
        case OpenFailure::Other:
            break;
    }
    return LinkFailure::Other;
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

QString LinkFault::Details() const {
    if (device.isEmpty())
        return reason;
    if (reason.isEmpty())
        return device;
    return device + QStringLiteral(": ") + reason;
}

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

SerialLink::SerialLink(PortIo& port, QObject* parent) : QObject(parent), port_(port) {
    connect(&port_, &PortIo::DataArrived, this, &SerialLink::OnDataArrived);
    connect(&port_, &PortIo::Failed, this, &SerialLink::OnPortFailed);
}

std::optional<LinkFault> SerialLink::Open(const QString& device, const LineSettings& settings) {
    if (open_)
        Close();
    DevicePath_ = device;
    port_.Select(device);
    QString reason;
    if (!port_.Configure(settings, &reason)) {
        // Told before the device is touched.
        port_.Close();
        return LinkFault{LinkFailure::Other, device, reason, true};
    }
    const OpenOutcome outcome = port_.Open();
    if (!outcome.Ok()) {
        // The probe's verdict: nothing of the open is kept.
        port_.Close();
        return LinkFault{KindOf(outcome.failure), device, outcome.reason};
    }
    settings_ = settings;
    lastByte_.reset();
    lineFree_ = {};
    // Open only once the port really is: whoever renders the state from OpenChanged finds it agrees.
    open_ = true;
    emit OpenChanged(true);
    return std::nullopt;
}

bool SerialLink::Write(const std::vector<std::uint8_t>& frame) {
    if (!IsOpen())
        return false;
    QString reason;
    const QByteArray bytes(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));
    writtenAt_ = std::chrono::system_clock::now();
    sinceWrite_.start();
    firstByte_.reset();
    // The request leaves the line once its own bytes have gone and an RS-485 driver has switched back to
    // receiving: the silence before the next request counts from there.
    const DirectionDelays delays = port_.LineDirectionDelays();
    lineFree_ = std::chrono::steady_clock::now() + delays.before + LineTime(frame.size(), settings_.baud) +
                delays.after;
    if (port_.Write(bytes, &reason))
        return true;
    OnPortFailed(reason);
    return false;
}

std::string SerialLink::ReceStr() const {
    return AppendHex({}, ReceBytes_);
}

void SerialLink::Close() {
    port_.Close();
    if (std::exchange(open_, false))
        emit OpenChanged(false);
}

void SerialLink::OnDataArrived() {
    // The port is drained whatever happens to the bytes, so it signals again only for new ones.
    const QByteArray bytes = port_.ReadAll();
    const std::size_t held = ReceBytes_.size();
    const std::size_t room = held < MaxReceBytes ? MaxReceBytes - held : 0;
    const std::size_t take = std::min(room, static_cast<std::size_t>(bytes.size()));
    if (!bytes.isEmpty())
        lastByte_ = std::chrono::steady_clock::now();
    if (take == 0)
        return;
    if (!firstByte_ && sinceWrite_.isValid())
        firstByte_ = std::chrono::microseconds(sinceWrite_.nsecsElapsed() / 1000);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    ReceBytes_.insert(ReceBytes_.end(), first, first + take);
    emit Received();
}

std::chrono::microseconds LineTime(std::size_t bytes, int baud) {
    constexpr long long BitsPerByte = 10;
    if (baud <= 0)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(1'000'000LL * static_cast<long long>(bytes) * BitsPerByte / baud);
}

void SerialLink::OnPortFailed(const QString& reason) {
    // A failing port may report more than once (a write refused after the read side broke); it is told
    // once, and the port is closed before it is told, so a message box waiting for the operator shows
    // over a line that already reads closed.
    if (!IsOpen())
        return;
    Close();
    emit Lost(LinkFault{LinkFailure::Lost, DevicePath_, reason});
}

}  // namespace sgpanel
