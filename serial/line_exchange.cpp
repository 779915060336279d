#include "serial/line_exchange.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "protocol/register_map.h"

namespace sgpanel {

namespace {

// The longest Modbus RTU frame: a line busy for longer than its line time without a gap is broken, and
// the request goes out all the same.
constexpr std::size_t LongestFrame = 256;

QString VerdictName(const Frame& sent, const Sorted& sorted, bool accepted, bool portLost) {
    if (portLost)
        return QStringLiteral("port-lost");
    if (accepted)
        return QStringLiteral("good");
    // No module answers the broadcast address: whatever came, the log names it as the broadcast it was.
    if (!sent.empty() && sent[0] == 0)
        return QStringLiteral("broadcast");
    return QString::fromLatin1(ReplyFaultName(sorted.verdict.fault).data());
}

}  // namespace

std::chrono::microseconds FrameSilence(int baud) {
    constexpr std::chrono::microseconds AboveFast{1750};
    if (baud > 19200 || baud <= 0)
        return AboveFast;
    // 3.5 characters of 10 bits (8N1), rounded up.
    return std::chrono::microseconds((35'000'000LL + baud - 1) / baud);
}

LineExchange::LineExchange(SerialLink& link) : link_(link) {
    opened_ = QObject::connect(&link_, &SerialLink::OpenChanged, [this](bool open) {
        if (open)
            echo_ = LineEcho::Unknown;
    });
    // Every arrival is sorted as it comes, so a wait can end the moment the reply is whole.
    received_ = QObject::connect(&link_, &SerialLink::Received, [this] {
        if (pending_)
            Sort();
    });
}

LineExchange::~LineExchange() {
    QObject::disconnect(opened_);
    QObject::disconnect(received_);
}

void LineExchange::KeepSilence() {
    const int baud = link_.Baud();
    const auto silence = FrameSilence(baud);
    const auto giveUp = std::chrono::steady_clock::now() + LineTime(LongestFrame, baud) + silence;
    for (;;) {
        // The silence counts from the line's last activity: the last byte read, or the end of the last
        // request's own line time.
        auto quietFrom = link_.LineFreeAt();
        if (const auto last = link_.LastByteAt(); last && *last > quietFrom)
            quietFrom = *last;
        const auto now = std::chrono::steady_clock::now();
        const auto due = quietFrom + silence;
        if (now >= giveUp)
            return;
        if (now >= due) {
            // Bytes the driver holds but the program has not read yet are part of the line's activity:
            // a frame still arriving is never written into.
            if (!link_.WaitForBytes(0us))
                return;
            continue;
        }
        link_.WaitForBytes(std::chrono::ceil<std::chrono::microseconds>(due - now));
    }
}

bool LineExchange::Write(const Frame& request) {
    KeepSilence();
    // What came before the write answers nothing of this request; its last frame may still end in what
    // comes after it.
    before_ = link_.ReceBytes();
    link_.ClearReceStr();
    sent_ = request;
    sorted_ = SortReceived(sent_, {}, echo_, Foreign::SetAside, before_);
    if (!link_.Write(request))
        return false;
    writtenAt_ = std::chrono::steady_clock::now();
    pending_ = true;
    return true;
}

bool LineExchange::Start(const Frame& request, const WaitRule& rule, const QString& command) {
    rule_ = rule;
    command_ = command;
    copySent_.reset();
    copyRecord_.reset();
    pending_ = false;
    if (!Write(request))
        return false;
    if (rule_.pause > 0ms) {
        // A blocking pause on the caller's thread: whatever the port delivers meanwhile is handled once
        // the caller has returned.
        std::this_thread::sleep_for(rule_.pause);
    }
    return true;
}

void LineExchange::Forget() {
    pending_ = false;
    copySent_.reset();
    copyRecord_.reset();
}

void LineExchange::Sort() {
    sorted_ = SortReceived(sent_, link_.ReceBytes(), echo_, Foreign::SetAside, before_);
}

bool LineExchange::Accepted(const Sorted& sorted) const {
    if (rule_.shortReads)
        return sorted.accepted;
    return sorted.accepted && !sorted.shortRead;
}

TrafficRecord LineExchange::Record(const Frame& sent, const Frame& received, const Sorted& sorted,
                                   bool accepted, const std::string& why) const {
    const std::size_t echoEnd = sorted.echoBytes > 0 ? sorted.echoOffset + sorted.echoBytes : 0;
    return ExchangeRecord(link_, command_, sent, received, echoEnd,
                          VerdictName(sent, sorted, accepted, !link_.IsOpen()), QString::fromStdString(why));
}

std::optional<LineOutcome> LineExchange::Finish() {
    if (!pending_ && !copySent_)
        return std::nullopt;
    pending_ = false;
    Sort();
    const Frame received = link_.ReceBytes();
    echo_ = sorted_.line;

    if (copySent_) {
        // The settling read is back: its sorting settles the copy by the one policy.
        Settling settling{sent_, received, sorted_, SettleCopy(sorted_)};
        LineOutcome outcome;
        outcome.sent = *copySent_;
        outcome.before = copyBefore_;
        outcome.received = copyReceived_;
        outcome.sorted = SettledSorting(copySorted_, copyReceived_, settling.how);
        if (settling.how == CopySettled::Echo)
            echo_ = LineEcho::Echoes;
        outcome.accepted = Accepted(outcome.sorted);
        outcome.waited = waited_;
        const std::string confirmWhy = WhatCame(sent_, received, sorted_);
        switch (settling.how) {
            case CopySettled::ModuleReply:
                if (!outcome.accepted)
                    outcome.why = WhatCame(outcome.sent, outcome.received, outcome.sorted);
                break;
            case CopySettled::Echo:
                if (copySorted_.copyAmongNoise) {
                    outcome.why = WhatCame(outcome.sent, outcome.received, outcome.sorted);
                    break;
                }
                outcome.why = WhatCame(outcome.sent, outcome.received, outcome.sorted) +
                              " (the read of register " + std::to_string(OutputRegister) +
                              " sent after it came back as a copy as well: the line echoes)";
                break;
            case CopySettled::Unsettled:
                if (copySorted_.copyAmongNoise) {
                    outcome.why = WhatCame(outcome.sent, outcome.received, outcome.sorted);
                    break;
                }
                outcome.why =
                    "only a copy of the request came, the module's reply or the line's echo; the read of "
                    "register " +
                    std::to_string(OutputRegister) + " that tells them apart got: " + confirmWhy;
                break;
        }
        outcome.portLost = !link_.IsOpen();
        TrafficRecord copy = *copyRecord_;
        copy.verdict = VerdictName(outcome.sent, outcome.sorted, outcome.accepted, outcome.portLost);
        copy.why = QString::fromStdString(outcome.why);
        if (settling.how == CopySettled::Echo)
            copy.echo = copy.received;
        outcome.records.push_back(copy);
        outcome.records.push_back(
            Record(sent_, received, sorted_, Accepted(sorted_) && sorted_.registers.size() == 1, confirmWhy));
        outcome.settling = std::move(settling);
        copySent_.reset();
        copyRecord_.reset();
        return outcome;
    }

    if ((sorted_.mayBeEcho || sorted_.copyAmongNoise) && rule_.settleCopy && link_.IsOpen()) {
        if (const std::optional<Frame> read = ConfirmingRead(sent_)) {
            const Frame copy = sent_;
            const Frame copyBefore = before_;
            const Sorted copySorted = sorted_;
            // Its time and first byte are the copy's own: the link's become the read's once it is out.
            TrafficRecord record = Record(copy, received, copySorted, false, {});
            if (Write(*read)) {
                copySent_ = copy;
                copyBefore_ = copyBefore;
                copyReceived_ = received;
                copySorted_ = copySorted;
                copyRecord_ = std::move(record);
                return std::nullopt;
            }
        }
    }

    LineOutcome outcome;
    outcome.sent = sent_;
    outcome.before = before_;
    outcome.received = received;
    outcome.sorted = sorted_;
    outcome.accepted = Accepted(sorted_);
    outcome.portLost = !link_.IsOpen();
    outcome.waited = waited_;
    if (!outcome.accepted)
        outcome.why = WhatCame(sent_, received, sorted_);
    outcome.records.push_back(Record(sent_, received, sorted_, outcome.accepted, outcome.why));
    return outcome;
}

void LineExchange::Wait() {
    const auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     writtenAt_);
    };
    waited_ = rule_.window;
    Sort();
    if (rule_.untilReply && !sorted_.more)
        return;
    QEventLoop loop;
    // Precise timers: a coarse one may end up to 5 % early, cutting a module's time to answer, or a
    // broadcast's pause, which the modules need to carry out the request before the next one.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QTimer firstByte;
    firstByte.setSingleShot(true);
    firstByte.setTimerType(Qt::PreciseTimer);
    bool extended = false;
    const int baud = link_.Baud();
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        // Bytes that came while this process was kept from running wait in the port: taken in first.
        QCoreApplication::processEvents();
        Sort();
        const std::size_t expected = sorted_.verdict.expectedBytes;
        const std::size_t got = sorted_.reply.size();
        if (rule_.untilReply && rule_.finishUnderway && sorted_.more && sorted_.replyBegun &&
            !sorted_.mayBeEcho && !extended && got < expected && baud > 0) {
            extended = true;
            deadline.start(std::chrono::ceil<std::chrono::milliseconds>(LineTime(expected - got, baud)) +
                           ReplyGap);
            return;
        }
        loop.quit();
    });
    QObject::connect(&link_, &SerialLink::Received, &loop, [&] {
        if (rule_.untilReply && !sorted_.more)
            loop.quit();
    });
    QObject::connect(&link_, &SerialLink::OpenChanged, &loop, [&](bool open) {
        if (!open)
            loop.quit();
    });
    if (rule_.turnaround && rule_.untilReply && baud > 0) {
        const auto due =
            std::chrono::ceil<std::chrono::milliseconds>(LineTime(sent_.size(), baud)) + *rule_.turnaround;
        QObject::connect(&firstByte, &QTimer::timeout, &loop, [&, due] {
            QCoreApplication::processEvents();
            Sort();
            if (!sorted_.replyBegun) {
                waited_ = due;
                loop.quit();
            }
        });
        firstByte.start(std::max(0ms, due - elapsed()));
    }
    // The deadline counts from the write, whatever comes.
    deadline.start(std::max(0ms, rule_.window - elapsed()));
    loop.exec();
    Sort();
}

LineOutcome LineExchange::Run(const Frame& request, const WaitRule& rule, const QString& command) {
    // Bytes that came before the request (a reply too late for the command before) are taken in first.
    QCoreApplication::processEvents();
    if (!Start(request, rule, command)) {
        LineOutcome outcome;
        outcome.sent = request;
        outcome.before = before_;
        outcome.sorted = sorted_;
        outcome.portLost = true;
        outcome.waited = rule.window;
        outcome.why = "the port refused the request";
        outcome.records.push_back(Record(request, {}, sorted_, false, outcome.why));
        return outcome;
    }
    for (;;) {
        Wait();
        if (std::optional<LineOutcome> outcome = Finish()) {
            // Judged and logged: what came is the outcome's now, and only bytes that come after this
            // point can be the next request's.
            link_.ClearReceStr();
            return std::move(*outcome);
        }
        // The settling read is out: its wait goes by the same rule.
    }
}

Frame LineExchange::Drain(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
    Frame late = link_.ReceBytes();
    link_.ClearReceStr();
    return late;
}

}  // namespace sgpanel
