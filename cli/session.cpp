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
        case sgpanel::LinkFailure::Other:
            break;
    }
    return QStringLiteral("the port did not open (%1)").arg(details);
}

const QString EchoOnlyText = QStringLiteral(
    "no reply: only the line's echo of the request came (the adapter hands each request back). Check the "
    "address (--addr), the baud rate (--baud) and the wiring, or wait longer with --timeout");

QString Words(const std::string& text) {
    return QString::fromStdString(text);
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
        return PortChoice{n, {}};
    // A path is opened as given: no look at the system's ports.
    return PortChoice{std::nullopt, portText};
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
    // Everything that came after the write, frames set aside for answering something else included.
    trafficLog->Record(sgpanel::ExchangeRecord(*link_, loggedCommand, outcome.sent, link_->ReceBytes(),
                                               outcome.echo.size(), verdict, outcome.message));
}

Session::Session(bool trace, const QString& deviceRoot) : trace_(trace), io_(deviceRoot) {}

bool Session::Open(const PortChoice& port, const QString& baud, QString* message) {
    lost_.reset();
    echo_ = sgpanel::LineEcho::Unknown;
    baud_ = baud.toInt();
    if (link_)
        link_->Close();
    link_ = std::make_unique<sgpanel::SerialLink>(io_);
    QObject::connect(link_.get(), &sgpanel::SerialLink::Lost,
                     [this](const sgpanel::LinkFault& fault) { lost_ = fault; });
    // Only COM1 … COM9 exist; each open looks again, as the panel's does.
    const std::optional<QString> device =
        port.com ? (*port.com >= 1 && *port.com <= 9 ? sgpanel::ResolveComPort(*port.com) : std::nullopt)
                 : std::optional<QString>(port.device);
    std::optional<sgpanel::LinkFault> fault;
    if (!device) {
        fault =
            sgpanel::LinkFault{sgpanel::LinkFailure::NoSuchPort, {}, sgpanel::MissingComReason(*port.com)};
    } else {
        // The rest of the port settings are the module's: no parity, 8 data bits, 1 stop bit.
        fault = link_->Open(*device, sgpanel::LineSettings{baud_, 'N', 8, 1});
    }
    if (!fault)
        return true;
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

void Session::Trace(const char* label, const Frame& bytes) const {
    if (trace_) {
        std::fprintf(stderr, "%s %s\n", label, sgpanel::AppendHex({}, bytes).c_str());
        std::fflush(stderr);
    }
}

std::chrono::milliseconds Session::Wait(const Frame& request, std::chrono::milliseconds timeout,
                                        std::optional<std::chrono::milliseconds> firstByteDeadline,
                                        Until until, sgpanel::Sorted* sorted) {
    const auto sort = [&] {
        *sorted = sgpanel::SortReceived(request, link_->ReceBytes(), echo_, sgpanel::Foreign::SetAside);
    };
    sort();
    if (until == Until::Reply && !sorted->more)
        return timeout;
    QEventLoop loop;
    // Precise timers: a coarse one may end up to 5 % early, cutting a module's time to answer, or a
    // broadcast's pause, which the modules need to carry out the request before the next one.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QTimer firstByte;
    firstByte.setSingleShot(true);
    firstByte.setTimerType(Qt::PreciseTimer);
    bool firstByteMissed = false;
    bool extended = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        // Bytes that came while this process was kept from running wait in the port: taken in first.
        QCoreApplication::processEvents();
        sort();
        // A reply under way at the deadline is given the line time of the rest of it, once.
        const std::size_t expected = sorted->verdict.expectedBytes;
        const std::size_t got = sorted->Reply(link_->ReceBytes()).size();
        if (until == Until::Reply && sorted->more && sorted->replyBegun && !sorted->mayBeEcho && !extended &&
            got < expected && baud_ > 0) {
            extended = true;
            deadline.start(std::chrono::ceil<std::chrono::milliseconds>(LineTime(expected - got, baud_)) +
                           ReplyGap);
            return;
        }
        loop.quit();
    });
    QObject::connect(link_.get(), &sgpanel::SerialLink::Received, &loop, [&] {
        sort();
        if (until == Until::Reply && !sorted->more) {
            loop.quit();
            return;
        }
    });
    QObject::connect(link_.get(), &sgpanel::SerialLink::OpenChanged, &loop, [&](bool open) {
        if (!open)
            loop.quit();
    });
    if (firstByteDeadline && until == Until::Reply) {
        firstByte.setInterval(*firstByteDeadline);
        QObject::connect(&firstByte, &QTimer::timeout, &loop, [&] {
            QCoreApplication::processEvents();
            sort();
            if (!sorted->replyBegun) {
                firstByteMissed = true;
                loop.quit();
            }
        });
        firstByte.start();
    }
    // The deadline counts from the write, whatever comes.
    const auto elapsed = std::chrono::milliseconds(sinceWrite_.elapsed());
    deadline.start(std::max(std::chrono::milliseconds(0), timeout - elapsed));
    loop.exec();
    sort();
    return firstByteMissed ? *firstByteDeadline : timeout;
}

Outcome Session::Exchange(const sgpanel::RequestBody& request, std::chrono::milliseconds timeout,
                          std::optional<std::chrono::milliseconds> turnaround) {
    Outcome outcome = Unlogged(request, timeout, turnaround, Until::Reply);
    Log(outcome, outcome.portLost ? QStringLiteral("port-lost")
                                  : QString::fromLatin1(sgpanel::ReplyFaultName(outcome.fault).data()));
    // Judged and logged: what came is the outcome's now, and only bytes that come after this point answer
    // nothing of the next request.
    link_->ClearReceStr();
    return outcome;
}

Outcome Session::Unlogged(const sgpanel::RequestBody& request, std::chrono::milliseconds timeout,
                          std::optional<std::chrono::milliseconds> turnaround, Until until) {
    const Frame frame = sgpanel::AddCrc16(request.buffer, request.lastIndex);
    lost_.reset();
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
    std::chrono::milliseconds waited = timeout;
    sgpanel::Sorted sorted = sgpanel::SortReceived(frame, {}, echo_, sgpanel::Foreign::SetAside);
    if (link_->Write(frame)) {
        sinceWrite_.start();
        waited = Wait(frame, timeout, firstByteDeadline, until, &sorted);
    }
    const Frame& all = link_->ReceBytes();
    echo_ = sorted.line;
    Outcome outcome = OutcomeOf(frame, all, sorted, waited);
    if (!outcome.echo.empty())
        Trace("Echo:", outcome.echo);
    for (const sgpanel::AsideFrame& f : sorted.aside)
        Trace("Aside:", Frame(all.begin() + static_cast<std::ptrdiff_t>(f.offset),
                              all.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length)));
    outcome.setAside.insert(outcome.setAside.begin(), waiting.begin(), waiting.end());
    outcome.drained = waiting;
    Trace("Rece:", outcome.received);
    if (!link_->IsOpen()) {
        outcome.portLost = true;
        outcome.message = lost_ ? FaultText(*lost_) : QStringLiteral("the port closed");
    }
    return outcome;
}

Outcome Session::Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround) {
    // No module answers a broadcast: the whole pause is waited out, whatever comes in it.
    Outcome outcome = Unlogged(request, turnaround, std::nullopt, Until::Deadline);
    if (!outcome.portLost) {
        outcome.fault = sgpanel::ReplyFault::None;
        outcome.message.clear();
    }
    Log(outcome, outcome.portLost ? QStringLiteral("port-lost") : QStringLiteral("broadcast"));
    link_->ClearReceStr();
    return outcome;
}

Frame Session::Drain(std::chrono::milliseconds span) {
    if (!link_)
        return {};
    QEventLoop loop;
    QTimer::singleShot(span, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
    Frame late = link_->ReceBytes();
    link_->ClearReceStr();
    if (!late.empty())
        Trace("Aside:", late);
    return late;
}

std::chrono::microseconds LineTime(std::size_t bytes, int baud) {
    constexpr long long BitsPerByte = 10;
    return std::chrono::microseconds(1'000'000LL * static_cast<long long>(bytes) * BitsPerByte / baud);
}

Outcome OutcomeOf(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                  const sgpanel::Sorted& sorted, std::chrono::milliseconds waited) {
    using sgpanel::ReplyFault;
    Outcome outcome;
    outcome.fault = sorted.verdict.fault;
    outcome.exceptionCode = sorted.verdict.exceptionCode;
    outcome.sent.assign(request.begin(), request.end());
    const auto reply = sorted.Reply(received);
    outcome.received.assign(reply.begin(), reply.end());
    const auto echo = received.first(std::min(sorted.echoBytes, received.size()));
    outcome.echo.assign(echo.begin(), echo.end());
    outcome.asideFrames = sorted.aside;
    for (const sgpanel::AsideFrame& f : sorted.aside) {
        const auto frame = received.subspan(f.offset, f.length);
        outcome.setAside.insert(outcome.setAside.end(), frame.begin(), frame.end());
    }
    outcome.mayBeEcho = sorted.mayBeEcho;
    outcome.registers = sorted.registers;
    // The panel takes the module's shorter reads; sgctl asks for the full read and holds to it.
    if (sorted.verdict.Good() && !sorted.shortRead)
        return outcome;
    const QString came = Words(sgpanel::WhatCame(request, received, sorted));
    const QString aside = sorted.aside.empty()
                              ? QString()
                              : QStringLiteral(" (%1)").arg(Words(sgpanel::AsideText(sorted.aside)));
    const auto unit = [&](std::span<const std::uint8_t> f) { return f.empty() ? 0 : f[0]; };
    switch (sorted.verdict.fault) {
        case ReplyFault::None:
            break;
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
