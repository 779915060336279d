/*
 * Sends requests to a module over a serial link and turns what comes back into an Outcome with a
 * message for the terminal. ChoosePort reads the port text, Session::Open makes the link and the
 * exchange engine on it, and Exchange and Broadcast both go through Run, which sends, has
 * OutcomeOf interpret the bytes, then traces and logs. Open must come before any request, because
 * Run uses the engine without a check. The link, the engine and the last loss belong to a session;
 * the traffic log is shared by all sessions of the run.
 */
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

// What the link reports in sgctl's words: what happened, the device and the system's reason, what to do
// next.
QString FaultText(const sgpanel::LinkFault& fault) {
    // The panel's box puts a command on a line of its own; on a terminal it follows on the same line.
    QString details = fault.Details();
    details.replace(QLatin1Char('\n'), QLatin1Char(' '));
    switch (fault.kind) {
        case sgpanel::LinkFailure::NoSuchPort:
            return QStringLiteral(
                       "no such port (%1). Plug the adapter in, or check the server's address; 'sgctl ports' "
                       "shows the device each COM number opens")
                .arg(details);
        case sgpanel::LinkFailure::AlreadyOpen:
            return QStringLiteral(
                       "the port is in use by another program (%1). Close it there (the panel, a terminal "
                       "program, another sgctl) and try again")
                .arg(details);
        case sgpanel::LinkFailure::Lost:
            return QStringLiteral(
                       "the port was lost (%1). Plug the adapter back in, or check the server, and try again")
                .arg(details);
        // With no known cause there is no advice to give, only the device and the reason in the
        // details.
        case sgpanel::LinkFailure::Other:
            break;
    }
    return QStringLiteral("the port did not open (%1)").arg(details);
}

const QString EchoOnlyText = QStringLiteral(
    "no reply: only the line's echo of the request came (the adapter hands each request back). Check the "
    "address (--addr), the baud rate (--baud) and the wiring, or wait longer with --timeout");

// Qt reads the bytes as UTF-8.
QString Words(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

std::optional<int> ComNumber(const QString& portText) {
    // Compiled once, at the first call. The anchors refuse a path such as /dev/COM3, which is then
    // opened as a device.
    static const QRegularExpression comName(QStringLiteral("^COM([0-9]{1,3})$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch com = comName.match(portText);
    if (!com.hasMatch())
        return std::nullopt;
    // Three digits at most, so the number cannot overflow. "com3" gives 3 and "COM12" gives 12;
    // the range is not looked at here, and Open refuses what lies outside 1 to 9.
    return com.captured(1).toInt();
}

// Fills just one of the two fields: the number for a COM name, or else the device path. Open
// relies on this to tell them apart.
PortChoice ChoosePort(const QString& portText) {
    if (const auto n = ComNumber(portText))
        return PortChoice{n, {}};
    // A path is opened as given: no look at the system's ports.
    return PortChoice{std::nullopt, portText};
}

namespace {

// One log for the whole run: a scan's reopened sessions all write to it.
std::unique_ptr<sgpanel::TrafficLog> trafficLog;
// Handed to the engine with each exchange.
QString loggedCommand;

}  // namespace

// Replaces a log set earlier. Exchanges run before this call are not logged, as Log does nothing
// without one.
void Session::LogTrafficTo(const QString& path, const QString& command) {
    trafficLog = std::make_unique<sgpanel::TrafficLog>(path, QStringLiteral("sgctl"));
    loggedCommand = command;
}

void Session::Log(const sgpanel::LineOutcome& line, const Outcome& outcome, const QString& verdict) const {
    if (!trafficLog)
        return;
    // The engine's records, with sgctl's words for what went wrong on the request's own.
    for (std::size_t i = 0; i < line.records.size(); ++i) {
        // A copy, since the line's outcome is const. Only the first record gets sgctl's verdict
        // and message; the later ones keep what the engine wrote.
        sgpanel::TrafficRecord record = line.records[i];
        if (i == 0) {
            record.verdict = verdict;
            record.why = outcome.message;
        }
        trafficLog->Record(record);
    }
}

// Opens nothing: link_ and exchange_ stay empty until Open.
Session::Session(bool trace, const QString& deviceRoot) : trace_(trace), io_(deviceRoot) {}

// Can be called again on an open session: the old link is closed and both link and engine are made
// anew. They exist even after a failed open. The baud text becomes a number here, and text that is
// no number becomes 0.
bool Session::Open(const PortChoice& port, const QString& baud, QString* message) {
    lost_.reset();
    if (link_)
        link_->Close();
    // The engine was built on the old link, so it goes before that link is replaced and never
    // refers to one already destroyed.
    exchange_.reset();
    link_ = std::make_unique<sgpanel::SerialLink>(io_);
    // The engine's echo state starts afresh with this link's open.
    exchange_ = std::make_unique<sgpanel::LineExchange>(*link_);
    // Connected before the link opens, so a loss reported during the open is kept too. The handler
    // only stores the fault; Run puts it into words. The connection ends with the link.
    QObject::connect(link_.get(), &sgpanel::SerialLink::Lost,
                     [this](const sgpanel::LinkFault& fault) { lost_ = fault; });
    // Only COM1 … COM9 exist; each open looks again, as the panel's does.
    const std::optional<QString> device =
        port.com ? (*port.com >= 1 && *port.com <= 9 ? sgpanel::ResolveComPort(*port.com) : std::nullopt)
                 : std::optional<QString>(port.device);
    std::optional<sgpanel::LinkFault> fault;
    // Only a COM number can leave the device empty, as a path always fills it, so port.com holds a
    // value here.
    if (!device) {
        fault =
            sgpanel::LinkFault{sgpanel::LinkFailure::NoSuchPort, {}, sgpanel::MissingComReason(*port.com)};
    } else {
        // The rest of the port settings are the module's: no parity, 8 data bits, 1 stop bit.
        fault = link_->Open(*device, sgpanel::LineSettings{baud.toInt(), 'N', 8, 1});
    }
    if (!fault)
        return true;
    // The caller may pass null when it does not want the text.
    if (message)
        *message = FaultText(*fault);
    return false;
}

bool Session::Reopen(const PortChoice& port, const QString& baud, QString* message) {
    // The panel's way: a new rate closes the open port, and the next open configures it afresh.
    if (link_)
        link_->Close();
    return Open(port, baud, message);
}

// Writes to stderr, apart from what goes to stdout, and flushes so that a line is seen before the
// next wait begins. Does nothing unless the session was made with trace on.
void Session::Trace(const char* label, const Frame& bytes) const {
    if (trace_) {
        std::fprintf(stderr, "%s %s\n", label, sgpanel::AppendHex({}, bytes).c_str());
        std::fflush(stderr);
    }
}

// The one path for all requests. The order of the Trace calls is the order of the lines a user
// sees: bytes from before the request, its echo, other frames, then the reply.
Outcome Session::Run(const sgpanel::RequestBody& request, const sgpanel::WaitRule& rule) {
    const Frame frame = sgpanel::AddCrc16(request.buffer, request.lastIndex);
    // Cleared so that an earlier loss is not given as the reason for this exchange.
    lost_.reset();
    Trace("Send:", frame);
    // A copy, because the turnaround may be dropped from it while the caller's rule is still read
    // below for the verdict.
    sgpanel::WaitRule asked = rule;
    // On a serial-device server the network's delay comes on top of any turnaround.
    if (io_.OnNetwork())
        asked.turnaround.reset();
    const sgpanel::LineOutcome line = exchange_->Run(frame, asked, loggedCommand);
    if (!line.before.empty())
        Trace("Aside:", line.before);
    Outcome outcome = OutcomeOf(frame, line.received, line.sorted, line.waited);
    // A copy that was settled by something other than the module's reply gets the engine's reason
    // in place of the message from OutcomeOf. The fault stays as it was.
    if (line.settling && line.settling->how != sgpanel::CopySettled::ModuleReply)
        outcome.message = Words(line.why) +
                          QStringLiteral(". Check the address (--addr), the baud rate (--baud) and the wiring");
    if (!outcome.echo.empty())
        Trace("Echo:", outcome.echo);
    // Offsets count from the start of line.received, so they cannot be used on the reply alone.
    for (const sgpanel::AsideFrame& f : line.sorted.aside)
        Trace("Aside:", Frame(line.received.begin() + static_cast<std::ptrdiff_t>(f.offset),
                              line.received.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length)));
    // Put in front because these bytes came first; setAside so stays in order of arrival.
    // `drained` keeps them on their own as well.
    outcome.setAside.insert(outcome.setAside.begin(), line.before.begin(), line.before.end());
    outcome.drained = line.before;
    // Traced even when empty, so a silent line still shows its Rece: line.
    Trace("Rece:", outcome.received);
    if (line.settling) {
        // The read of register 13 that settled a bare copy, traced as an exchange of its own.
        const sgpanel::Settling& settle = *line.settling;
        // Used only to split the echo from the reply for the trace; its fault and message are not
        // passed on.
        const Outcome read = OutcomeOf(settle.sent, settle.received, settle.sorted, line.waited);
        Trace("Send:", settle.sent);
        if (!read.echo.empty())
            Trace("Echo:", read.echo);
        Trace("Rece:", read.received);
    }
    // Comes after the other messages and replaces them, since a lost port explains whatever is
    // missing. lost_ is empty when the link closed without reporting a fault.
    if (line.portLost || !link_->IsOpen()) {
        outcome.portLost = true;
        outcome.message = lost_ ? FaultText(*lost_) : QStringLiteral("the port closed");
    }
    // A lost port goes before everything else. A request that waits for no reply is logged as a
    // broadcast, since silence is no fault there.
    const QString verdict =
        outcome.portLost
            ? QStringLiteral("port-lost")
            : (rule.untilReply ? QString::fromLatin1(sgpanel::ReplyFaultName(outcome.fault).data())
                               : QStringLiteral("broadcast"));
    // Last, so that the log gets the final message and verdict.
    Log(line, outcome, verdict);
    return outcome;
}

Outcome Session::Exchange(const sgpanel::RequestBody& request, std::chrono::milliseconds timeout,
                          std::optional<std::chrono::milliseconds> turnaround) {
    // The timeout is the longest wait, and a reply ends it sooner. The turnaround is passed on as
    // given; Run drops it on a network device.
    sgpanel::WaitRule rule;
    rule.window = timeout;
    rule.untilReply = true;
    rule.turnaround = turnaround;
    rule.finishUnderway = true;
    return Run(request, rule);
}

Outcome Session::Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround) {
    // No module answers a broadcast: the whole pause is waited out, whatever comes in it, and a copy
    // that comes is no one's answer to settle.
    sgpanel::WaitRule rule;
    rule.window = turnaround;
    rule.settleCopy = false;
    Outcome outcome = Run(request, rule);
    // OutcomeOf takes the silence after a broadcast for a fault, so fault and message are cleared.
    // A lost port stays, as the request may not have gone out.
    if (!outcome.portLost) {
        outcome.fault = sgpanel::ReplyFault::None;
        outcome.message.clear();
    }
    return outcome;
}

Frame Session::Drain(std::chrono::milliseconds span) {
    // Nothing can have arrived before the first Open.
    if (!exchange_)
        return {};
    Frame late = exchange_->Drain(span);
    if (!late.empty())
        Trace("Aside:", late);
    return late;
}

// Uses no session state, so Run can call it for the request and again for the settling read. The
// bytes are copied into the outcome, which can outlive the spans.
Outcome OutcomeOf(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                  const sgpanel::Sorted& sorted, std::chrono::milliseconds waited) {
    using sgpanel::ReplyFault;
    Outcome outcome;
    outcome.fault = sorted.verdict.fault;
    outcome.exceptionCode = sorted.verdict.exceptionCode;
    outcome.sent.assign(request.begin(), request.end());
    const auto reply = sorted.Reply(received);
    outcome.received.assign(reply.begin(), reply.end());
    // Start and length are both cut to what was received, as subspan past the end is undefined.
    // With 8 bytes received, an offset of 6 and an echo of 8, only the last 2 are taken.
    const std::size_t echoFrom = std::min(sorted.echoOffset, received.size());
    const auto echo = received.subspan(echoFrom, std::min(sorted.echoBytes, received.size() - echoFrom));
    outcome.echo.assign(echo.begin(), echo.end());
    outcome.asideFrames = sorted.aside;
    // setAside joins all these frames into one run of bytes, while asideBytes keeps each apart, in
    // the order of asideFrames.
    for (const sgpanel::AsideFrame& f : sorted.aside) {
        const auto frame = received.subspan(f.offset, f.length);
        outcome.setAside.insert(outcome.setAside.end(), frame.begin(), frame.end());
        outcome.asideBytes.emplace_back(frame.begin(), frame.end());
    }
    outcome.mayBeEcho = sorted.mayBeEcho;
    outcome.registers = sorted.registers;
    // The panel takes the module's shorter reads; sgctl asks for the full read and holds to it.
    if (sorted.verdict.Good() && !sorted.shortRead)
        return outcome;
    const QString came = Words(sgpanel::WhatCame(request, received, sorted));
    // Either empty or a blank and a bracketed text, so that the messages below can add it without
    // a check.
    const QString aside = sorted.aside.empty()
                              ? QString()
                              : QStringLiteral(" (%1)").arg(Words(sgpanel::AsideText(sorted.aside)));
    // The first byte of a frame is its address. An empty frame gives 0 instead of a read past its
    // end.
    const auto unit = [&](std::span<const std::uint8_t> f) { return f.empty() ? 0 : f[0]; };
    switch (sorted.verdict.fault) {
        case ReplyFault::None:
            break;
        // Tells a line with nothing on it from one that carried only other frames. Those are named
        // inside the sentence, so `aside` is not added again.
        case ReplyFault::Silence:
            outcome.message =
                (sorted.aside.empty()
                     ? QStringLiteral("no reply: the line stayed silent for %1 ms").arg(waited.count())
                     : QStringLiteral("no reply within %1 ms of the request: %2")
                           .arg(waited.count())
                           .arg(Words(sgpanel::AsideText(sorted.aside)))) +
                QStringLiteral(
                    ". Check the address (--addr), the baud rate (--baud, the module's own rate) and the "
                    "wiring, or wait longer with --timeout");
            break;
        // Both texts go to one arg() call, which fills the marks in a single pass, so a percent
        // sign in the first is not taken for a mark.
        case ReplyFault::BadChecksum:
            outcome.message =
                QStringLiteral(
                    "damaged checksum: %1; the reply was changed on the way (noise on the line, "
                    "or two devices answering at once); try again, and check the cable and its "
                    "termination%2")
                    .arg(came, aside);
            break;
        case ReplyFault::WrongLength:
            outcome.message =
                QStringLiteral(
                    "wrong length: %1 (part of it lost, or bytes from noise or another device); "
                    "check the baud rate and the wiring, or wait longer with --timeout%2")
                    .arg(came, aside);
            break;
        case ReplyFault::Malformed:
            outcome.message =
                QStringLiteral("%1; is this the module, and at this baud rate?%2").arg(came, aside);
            break;
        // A request to address 1 answered from 2 reads "from address 2, not 1".
        case ReplyFault::WrongUnit:
            outcome.message = QStringLiteral(
                                  "the reply came from address %1, not %2: two modules share a line, or "
                                  "another master is on it%3")
                                  .arg(unit(reply))
                                  .arg(unit(request))
                                  .arg(aside);
            break;
        case ReplyFault::Exception:
            outcome.message = came + aside;
            break;
        case ReplyFault::WrongFunction:
            outcome.message = came + aside;
            break;
        // Only a short read gets the hint about another kind of module; other mismatches are told
        // by what came alone.
        case ReplyFault::OtherRequest:
            outcome.message =
                sorted.shortRead
                    ? came +
                          QStringLiteral(" (a module of another kind, or one that holds fewer registers)") +
                          aside
                    : came + aside;
            break;
        case ReplyFault::EchoOnly:
            outcome.message = EchoOnlyText + aside;
            break;
    }
    return outcome;
}

}  // namespace sgctl
