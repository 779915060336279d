#include "cli/session.h"

#include <cstdio>

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include "protocol/modbus.h"
#include "protocol/reply.h"
#include "serial/com_ports.h"

namespace sgctl {

using sgpanel::Frame;

namespace {

// The rest of the port settings are the module's: no parity, 8 data bits, 1 stop bit.
const QString NoParity = QStringLiteral("无校验");

// The panel's box in one line: its words, then the system's reason behind them.
QString NoticeText(const sgpanel::Notice& notice) {
    return notice.text + QStringLiteral(" (") + notice.informative + QLatin1Char(')');
}

Frame BytesOf(const std::string& trace) {
    Frame bytes;
    for (std::size_t i = 0; i + 1 < trace.size(); i += 3)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(trace.substr(i, 2), nullptr, 16)));
    return bytes;
}

bool ChecksumGood(const Frame& bytes) {
    if (bytes.size() < 3)
        return false;
    const Frame expected = sgpanel::AddCrc16(bytes, static_cast<std::uint8_t>(bytes.size() - 3));
    return expected == bytes;
}

QString ExceptionName(int code) {
    switch (code) {
        case 1:
            return QStringLiteral("illegal function");
        case 2:
            return QStringLiteral("illegal data address");
        case 3:
            return QStringLiteral("illegal data value");
        case 4:
            return QStringLiteral("server device failure");
        case 5:
            return QStringLiteral("acknowledge");
        case 6:
            return QStringLiteral("server device busy");
        case 8:
            return QStringLiteral("memory parity error");
        case 10:
            return QStringLiteral("gateway path unavailable");
        case 11:
            return QStringLiteral("gateway target device failed to respond");
        default:
            return QStringLiteral("unknown code");
    }
}

std::size_t ReceivedBytes(const std::string& ReceStr) {
    return ReceStr.size() / 3;
}

// Complete once `expected` bytes are in, or the five of an exception reply (function code with its top
// bit set).
bool Complete(const std::string& ReceStr, std::size_t expected) {
    const std::size_t n = ReceivedBytes(ReceStr);
    if (n >= 2 && (std::stoi(ReceStr.substr(3, 2), nullptr, 16) & 0x80) != 0)
        return n >= ExceptionReplyBytes;
    return expected > 0 && n >= expected;
}

}  // namespace

PortChoice ChoosePort(const QString& portText) {
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]{1,3})$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com = comName.match(portText);
    if (com.hasMatch())
        return PortChoice{com.captured(1).toInt() - 1, sgpanel::ResolveComPort};
    // A path is opened as given: no look at the system's ports.
    return PortChoice{0, [portText](int) -> std::optional<QString> { return portText; }};
}

Session::Session(bool trace) : trace_(trace) {}

bool Session::Open(const PortChoice& port, const QString& baud, QString* message) {
    notice_.reset();
    link_ = std::make_unique<sgpanel::SerialLink>(io_, port.resolver);
    QObject::connect(link_.get(), &sgpanel::SerialLink::NoticeRaised,
                     [this](const sgpanel::Notice& notice) { notice_ = notice; });
    link_->Toggle(port.selectedIndex,
                  sgpanel::PortTexts{baud, NoParity, QStringLiteral("8"), QStringLiteral("1")});
    if (link_->IsOpen())
        return true;
    if (message) {
        *message = notice_ ? NoticeText(*notice_) : QStringLiteral("the port did not open");
    }
    return false;
}

bool Session::Reopen(const PortChoice& port, const QString& baud, QString* message) {
    // The panel's way: a new rate closes the open port, and the next open configures it afresh.
    if (link_)
        link_->BaudChoice();
    return Open(port, baud, message);
}

void Session::Trace(const char* label, const std::string& text) const {
    if (trace_) {
        std::fprintf(stderr, "%s %s\n", label, text.c_str());
        std::fflush(stderr);
    }
}

void Session::Wait(std::size_t expected, std::chrono::milliseconds silence) {
    if (Complete(link_->ReceStr(), expected))
        return;
    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(silence);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Every arrival restarts the silence: a reply still coming in is never cut off.
    QObject::connect(link_.get(), &sgpanel::SerialLink::Received, &loop, [&] {
        if (Complete(link_->ReceStr(), expected))
            loop.quit();
        else
            quiet.start();
    });
    QObject::connect(link_.get(), &sgpanel::SerialLink::OpenChanged, &loop, [&](bool open) {
        if (!open)
            loop.quit();
    });
    quiet.start();
    loop.exec();
}

Outcome Session::Exchange(const sgpanel::RequestBody& request, std::size_t expected,
                          std::chrono::milliseconds silence) {
    const Frame frame = sgpanel::AddCrc16(request.buffer, request.lastIndex);
    Outcome outcome;
    outcome.SendStr = sgpanel::AppendHex({}, frame);
    Trace("Send:", outcome.SendStr);
    notice_.reset();
    link_->ClearReceStr();
    if (link_->Write(frame))
        Wait(expected, silence);
    outcome.ReceStr = link_->ReceStr();
    Trace("Rece:", outcome.ReceStr);
    if (!link_->IsOpen()) {
        outcome.verdict = Verdict::PortLost;
        outcome.message = notice_ ? NoticeText(*notice_) : QStringLiteral("the port closed");
        return outcome;
    }
    return Judge(outcome.SendStr, outcome.ReceStr, expected, silence);
}

Outcome Session::Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround) {
    // Waiting for a reply of the request's own length ends the wait early only for an echo.
    Outcome outcome = Exchange(request, WriteReplyBytes, turnaround);
    if (outcome.verdict != Verdict::PortLost) {
        outcome.verdict = Verdict::Good;
        outcome.message.clear();
    }
    return outcome;
}

Outcome Judge(const std::string& SendStr, const std::string& ReceStr, std::size_t expected,
              std::chrono::milliseconds silence) {
    Outcome outcome;
    outcome.SendStr = SendStr;
    outcome.ReceStr = ReceStr;
    const Frame sent = BytesOf(SendStr);
    const Frame got = BytesOf(ReceStr);
    if (got.empty()) {
        outcome.verdict = Verdict::Silence;
        outcome.message = QStringLiteral("no reply: the line stayed silent for %1 ms").arg(silence.count());
        return outcome;
    }
    if (got.size() == expected && sgpanel::CheckReply(SendStr, ReceStr)) {
        outcome.verdict = Verdict::Good;
        return outcome;
    }
    const bool fromUnit = got[0] == sent[0];
    if (got.size() == ExceptionReplyBytes && fromUnit && got[1] == (sent[1] | 0x80)) {
        if (!ChecksumGood(got)) {
            outcome.verdict = Verdict::BadChecksum;
            outcome.message = QStringLiteral("damaged checksum in an exception reply");
            return outcome;
        }
        outcome.verdict = Verdict::Exception;
        outcome.exceptionCode = got[2];
        outcome.message = QStringLiteral("exception code %1 (%2)").arg(got[2]).arg(ExceptionName(got[2]));
        return outcome;
    }
    if (got.size() != expected) {
        outcome.verdict = Verdict::WrongLength;
        outcome.message =
            QStringLiteral("wrong length: %1 bytes came, the reply has %2").arg(got.size()).arg(expected);
        return outcome;
    }
    if (!ChecksumGood(got)) {
        outcome.verdict = Verdict::BadChecksum;
        outcome.message = QStringLiteral("damaged checksum");
        return outcome;
    }
    outcome.verdict = Verdict::WrongReply;
    outcome.message = QStringLiteral("the reply does not answer the request (unit %1, function %2)")
                          .arg(got[0])
                          .arg(got[1], 2, 16, QLatin1Char('0'));
    return outcome;
}

std::vector<std::uint16_t> ReplyRegisters(const std::string& ReceStr) {
    const Frame bytes = BytesOf(ReceStr);
    std::vector<std::uint16_t> regs;
    if (bytes.size() < 5)
        return regs;
    const std::size_t count = bytes[2] / 2;
    for (std::size_t i = 0; i < count && 3 + 2 * i + 1 < bytes.size() - 2; ++i)
        regs.push_back(static_cast<std::uint16_t>(bytes[3 + 2 * i] << 8 | bytes[4 + 2 * i]));
    return regs;
}

}  // namespace sgctl
