#include "cli/session.h"

#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include "protocol/frame.h"
#include "serial/com_ports.h"
#include "serial/traffic_log.h"

namespace sgctl {

using sgpanel::Frame;

namespace {

// The rest of the port settings are the module's: no parity, 8 data bits, 1 stop bit.
const QString NoParity = QStringLiteral("无校验");

// The panel's box in sgctl's words: what happened, the device and the system's reason, what to do next.
// The box's own Chinese text stays in the panel.
QString NoticeText(const sgpanel::Notice& given) {
    // The box puts a command on a line of its own; on a terminal it follows on the same line.
    sgpanel::Notice notice = given;
    notice.informative.replace(QLatin1Char('\n'), QLatin1Char(' '));
    switch (notice.kind) {
        case sgpanel::NoticeKind::NoSuchPort:
            return QStringLiteral(
                       "no such port (%1). Plug the adapter in, or check the server's address; 'sgctl ports' "
                       "shows the device each COM number opens")
                .arg(notice.informative);
        case sgpanel::NoticeKind::AlreadyOpen:
            return QStringLiteral(
                       "the port is in use by another program (%1). Close it there (the panel, a terminal "
                       "program, another sgctl) and try again")
                .arg(notice.informative);
        case sgpanel::NoticeKind::PortLost:
            return QStringLiteral(
                       "the port was lost (%1). Plug the adapter back in, or check the server, and try again")
                .arg(notice.informative);
        case sgpanel::NoticeKind::OpenFailed:
            break;
    }
    return QStringLiteral("the port did not open (%1)").arg(notice.informative);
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

// How long a copy of a write request is given to be followed by the module's reply before it is taken
// alone: the module's turnaround with a USB adapter's latency on both sides (30 ms), and the 8-byte reply
// at the slowest rate (17 ms at 4800 baud).
constexpr std::chrono::milliseconds EchoReplyWindow{50};

const QString EchoOnlyText = QStringLiteral(
    "no reply: only the line's echo of the request came (the adapter hands each request back). Check the "
    "address (--addr), the baud rate (--baud) and the wiring, or wait longer with --timeout");

QString Hex(std::uint8_t b) {
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

std::optional<int> ComNumber(const QString& portText) {
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]{1,3})$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com = comName.match(portText);
    if (!com.hasMatch())
        return std::nullopt;
    return com.captured(1).toInt();
}

PortChoice ChoosePort(const QString& portText) {
    if (const auto n = ComNumber(portText))
        return PortChoice{*n - 1, sgpanel::ResolveComPort};
    // A path is opened as given: no look at the system's ports.
    return PortChoice{0, [portText](int) -> std::optional<QString> { return portText; }};
}

namespace {

// One log for the whole run: a scan's reopened sessions all write to it.
std::unique_ptr<sgpanel::TrafficLog> trafficLog;
QString loggedCommand;

}  // namespace

void Session::LogTrafficTo(const QString& path, const QString& command) {
    trafficLog = std::make_unique<sgpanel::TrafficLog>(path, QStringLiteral("sgctl"));
    loggedCommand = command;
}

void Session::Log(const Outcome& outcome, const QString& verdict) const {
    if (!trafficLog || !link_)
        return;
    sgpanel::TrafficRecord record;
    record.time = link_->WrittenAt();
    record.port = io_.OpenedDevice();
    record.command = loggedCommand;
    record.sent = outcome.sent;
    // Everything that came after the write, frames set aside for answering something else included.
    record.received = link_->ReceBytes();
    record.echo = outcome.echo;
    record.firstByte = link_->FirstByteAfterWrite();
    record.verdict = verdict;
    record.why = outcome.message;
    trafficLog->Record(record);
}

Session::Session(bool trace) : trace_(trace) {}

bool Session::Open(const PortChoice& port, const QString& baud, QString* message) {
    notice_.reset();
    baud_ = baud.toInt();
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

void Session::Trace(const char* label, const Frame& bytes) const {
    if (trace_) {
        std::fprintf(stderr, "%s %s\n", label, sgpanel::AppendHex({}, bytes).c_str());
        std::fflush(stderr);
    }
}

std::chrono::milliseconds Session::Wait(const Frame& request, std::chrono::milliseconds silence,
                                        std::optional<std::chrono::milliseconds> firstByteDeadline) {
    // How long the silence after the bytes so far may last before they are judged; none once complete.
    const auto wait = [&]() -> std::optional<std::chrono::milliseconds> {
        const Frame& bytes = link_->ReceBytes();
        const sgpanel::LineEcho line = link_->Echo();
        const std::optional<std::size_t> echo = sgpanel::EchoAhead(request, bytes, line);
        // Part of a copy of the request: the line's echo, or a write's reply, still coming in.
        if (!echo)
            return silence;
        const auto rest = std::span(bytes).subspan(*echo);
        // A copy alone may be the reply itself (a write of one register), or the echo with the reply still
        // to come: the module is given its turnaround, never more than the caller's wait, and on a 2-wire
        // line nothing is sent while it may still be answering.
        if (*echo > 0 && rest.empty()) {
            if (sgpanel::JudgeOnLine(request, bytes, line).mayBeEcho)
                return std::min(silence, EchoReplyWindow);
            return silence;
        }
        if (SortArrival(request, rest).complete)
            return std::nullopt;
        return silence;
    };
    if (!wait())
        return silence;
    // The reply has begun once a byte has come that is neither the line's echo nor part of a frame set
    // aside (a late answer to another request); part of a copy of the request may be either.
    const auto replyStarted = [&] {
        const Frame& bytes = link_->ReceBytes();
        const std::optional<std::size_t> echo = sgpanel::EchoAhead(request, bytes, link_->Echo());
        if (!echo)
            return true;
        const auto rest = std::span(bytes).subspan(*echo);
        return SortArrival(request, rest).setAside < rest.size();
    };
    QEventLoop loop;
    QTimer quiet;
    quiet.setSingleShot(true);
    // A coarse timer may end up to 5 % early: a broadcast's pause, which the modules need to carry out
    // the request before the next one, would be cut short.
    quiet.setTimerType(Qt::PreciseTimer);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Every arrival restarts the silence: a reply still coming in is never cut off.
    QObject::connect(link_.get(), &sgpanel::SerialLink::Received, &loop, [&] {
        if (const auto more = wait())
            quiet.start(*more);
        else
            loop.quit();
    });
    QObject::connect(link_.get(), &sgpanel::SerialLink::OpenChanged, &loop, [&](bool open) {
        if (!open)
            loop.quit();
    });
    // Precise: a coarse timer may fire a few milliseconds early and cut a module's turnaround short.
    QTimer firstByte;
    firstByte.setSingleShot(true);
    firstByte.setTimerType(Qt::PreciseTimer);
    bool firstByteMissed = false;
    if (firstByteDeadline) {
        firstByte.setInterval(*firstByteDeadline);
        QObject::connect(&firstByte, &QTimer::timeout, &loop, [&] {
            // A reply that came while this process was kept from running waits in the port, its notice
            // not handled yet: it is taken in before the address is called silent.
            QCoreApplication::processEvents();
            if (!replyStarted()) {
                firstByteMissed = true;
                loop.quit();
            }
        });
        firstByte.start();
    }
    quiet.start(*wait());
    loop.exec();
    return firstByteMissed ? *firstByteDeadline : silence;
}

Outcome Session::Exchange(const sgpanel::RequestBody& request, std::chrono::milliseconds silence,
                          std::optional<std::chrono::milliseconds> turnaround) {
    Outcome outcome = Unlogged(request, silence, turnaround);
    Log(outcome, outcome.portLost ? QStringLiteral("port-lost")
                                  : QString::fromLatin1(sgpanel::ReplyFaultName(outcome.fault).data()));
    // Judged and logged: what came is the outcome's now, and only bytes that come after this point answer
    // nothing of the next request.
    link_->ClearReceStr();
    return outcome;
}

Outcome Session::Unlogged(const sgpanel::RequestBody& request, std::chrono::milliseconds silence,
                          std::optional<std::chrono::milliseconds> turnaround) {
    const Frame frame = sgpanel::AddCrc16(request.buffer, request.lastIndex);
    notice_.reset();
    // Bytes that came before the request (a reply too late for the command before) answer nothing of
    // this one: the port is drained of them first.
    QCoreApplication::processEvents();
    const Frame waiting = link_->ReceBytes();
    link_->ClearReceStr();
    if (!waiting.empty())
        Trace("Aside:", waiting);
    Trace("Send:", frame);
    std::optional<std::chrono::milliseconds> firstByteDeadline;
    if (turnaround && !io_.OnNetwork() && baud_ > 0)
        firstByteDeadline =
            std::chrono::ceil<std::chrono::milliseconds>(LineTime(frame.size(), baud_)) + *turnaround;
    std::chrono::milliseconds waited = silence;
    if (link_->Write(frame))
        waited = Wait(frame, silence, firstByteDeadline);
    const Frame& all = link_->ReceBytes();
    // The line's echo first, then frames that answer something else, then the reply.
    const sgpanel::LineEcho line = link_->Echo();
    const std::size_t echo = sgpanel::EchoAhead(frame, all, line).value_or(0);
    const auto afterEcho = std::span(all).subspan(echo);
    const std::size_t aside = SortArrival(frame, afterEcho).setAside;
    Frame judged(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(echo));
    judged.insert(judged.end(), afterEcho.begin() + static_cast<std::ptrdiff_t>(aside), afterEcho.end());
    const sgpanel::LineVerdict onLine = sgpanel::JudgeOnLine(frame, judged, line);
    link_->NoteEcho(onLine.line);
    const auto echoed = std::span(judged).first(onLine.echoBytes);
    if (!echoed.empty())
        Trace("Echo:", Frame(echoed.begin(), echoed.end()));
    if (aside > 0)
        Trace("Aside:", Frame(afterEcho.begin(), afterEcho.begin() + static_cast<std::ptrdiff_t>(aside)));
    Outcome outcome = Judge(frame, std::span(judged).subspan(onLine.echoBytes), waited);
    if (onLine.reply.fault == sgpanel::ReplyFault::EchoOnly) {
        outcome.fault = sgpanel::ReplyFault::EchoOnly;
        outcome.message = EchoOnlyText;
    }
    outcome.echo.assign(echoed.begin(), echoed.end());
    outcome.mayBeEcho = onLine.mayBeEcho;
    outcome.setAside = waiting;
    outcome.setAside.insert(outcome.setAside.end(), afterEcho.begin(),
                            afterEcho.begin() + static_cast<std::ptrdiff_t>(aside));
    Trace("Rece:", outcome.received);
    if (outcome.fault == sgpanel::ReplyFault::Silence && !outcome.setAside.empty()) {
        outcome.message += QStringLiteral(
                               " (%1 bytes that came were set aside as no reply to this request: "
                               "see them with --trace)")
                               .arg(outcome.setAside.size());
    }
    if (!link_->IsOpen()) {
        outcome.portLost = true;
        outcome.message = notice_ ? NoticeText(*notice_) : QStringLiteral("the port closed");
    }
    return outcome;
}

Outcome Session::Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround) {
    // No module answers a broadcast; an echo of it ends the wait early, anything else is waited out.
    Outcome outcome = Unlogged(request, turnaround);
    if (!outcome.portLost) {
        outcome.fault = sgpanel::ReplyFault::None;
        outcome.message.clear();
    }
    Log(outcome, outcome.portLost ? QStringLiteral("port-lost") : QStringLiteral("broadcast"));
    link_->ClearReceStr();
    return outcome;
}

std::chrono::microseconds LineTime(std::size_t bytes, int baud) {
    constexpr long long BitsPerByte = 10;
    return std::chrono::microseconds(1'000'000LL * static_cast<long long>(bytes) * BitsPerByte / baud);
}

Arrival SortArrival(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received) {
    using sgpanel::ReplyFault;
    const std::size_t expected = sgpanel::JudgeReply(request, {}).expectedBytes;
    Arrival a;
    for (;;) {
        const auto rest = received.subspan(a.setAside);
        const std::optional<std::size_t> length = sgpanel::ReplyFrameLength(rest);
        if (!length || rest.size() < *length) {
            a.complete = expected > 0 && rest.size() >= expected;
            return a;
        }
        const ReplyFault fault = sgpanel::JudgeReply(request, rest.first(*length)).fault;
        if (fault != ReplyFault::WrongUnit && fault != ReplyFault::WrongFunction &&
            fault != ReplyFault::OtherRequest) {
            a.complete = true;
            return a;
        }
        a.setAside += *length;
    }
}

Outcome Judge(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
              std::chrono::milliseconds silence) {
    using sgpanel::ReplyFault;
    const sgpanel::ReplyVerdict v = sgpanel::JudgeReply(request, received);
    Outcome outcome;
    outcome.fault = v.fault;
    outcome.exceptionCode = v.exceptionCode;
    outcome.sent.assign(request.begin(), request.end());
    outcome.received.assign(received.begin(), received.end());
    const std::size_t n = received.size();
    const auto unit = [&](std::span<const std::uint8_t> f) { return f.empty() ? 0 : f[0]; };
    switch (v.fault) {
        case ReplyFault::None:
            break;
        case ReplyFault::Silence:
            outcome.message =
                QStringLiteral(
                    "no reply: the line stayed silent for %1 ms. Check the address (--addr), the baud rate "
                    "(--baud, the module's own rate) and the wiring, or wait longer with --timeout")
                    .arg(silence.count());
            break;
        case ReplyFault::BadChecksum:
            outcome.message = QStringLiteral(
                "damaged checksum: the reply was changed on the way (noise on the line, or two devices "
                "answering at once); try again, and check the cable and its termination");
            break;
        case ReplyFault::WrongLength:
            outcome.message =
                QStringLiteral(
                    "wrong length: %1 bytes came, the reply has %2 (part of it lost, or bytes from noise or "
                    "another device); check the baud rate and the wiring, or wait longer with --timeout")
                    .arg(n)
                    .arg(v.expectedBytes);
            break;
        case ReplyFault::Malformed:
            outcome.message =
                QStringLiteral(
                    "%1 bytes came that are no Modbus reply (a byte count or length that does not "
                    "fit); is this the module, and at this baud rate?")
                    .arg(n);
            break;
        case ReplyFault::WrongUnit:
            outcome.message = QStringLiteral(
                                  "the reply came from address %1, not %2: two modules share a line, or "
                                  "another master is on it")
                                  .arg(unit(received))
                                  .arg(unit(request));
            break;
        case ReplyFault::Exception:
            outcome.message = QStringLiteral("the module refused the request: exception code %1 (%2)")
                                  .arg(v.exceptionCode)
                                  .arg(ExceptionName(v.exceptionCode));
            break;
        case ReplyFault::WrongFunction:
            outcome.message = QStringLiteral("the reply is for function %1, the request was function %2")
                                  .arg(Hex(received[1]), Hex(request[1]));
            break;
        case ReplyFault::OtherRequest:
            outcome.message = QStringLiteral("the reply answers another request than this one");
            break;
        case ReplyFault::EchoOnly:
            outcome.message = EchoOnlyText;
            break;
    }
    return outcome;
}

}  // namespace sgctl
