#pragma once

// The one exchange of a request on the line, for the panel and sgctl alike: the silence the line asks
// before it, the write, the wait by the program's own rule (given as values), the sorting of every
// arrival (protocol/exchange.h), the settling of a bare copy, the line's echo state and the traffic
// record. The programs keep their guards and their words; neither touches the bytes.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "serial/serial_link.h"
#include "serial/traffic_log.h"

namespace sgpanel {

using namespace std::chrono_literals;

// Modbus RTU keeps at least 3.5 character times of silence between frames, so that a receiver that times
// frames takes two as two; above 19200 baud a fixed 1.75 ms.
std::chrono::microseconds FrameSilence(int baud);

// What a reply still coming in at the end of the wait is given on top of its own line time: far more
// than Modbus allows inside a frame (1.5 characters), and more than a USB adapter's 16 ms latency timer
// holds back.
inline constexpr std::chrono::milliseconds ReplyGap{50};

// How a program waits for the reply, as values.
struct WaitRule {
    // A blocking pause right after the write: the thread does nothing else meanwhile (the panel's).
    std::chrono::milliseconds pause{0};
    // The wait, counted from the write: the panel's pause and its window; sgctl's --timeout; a
    // broadcast's turnaround.
    std::chrono::milliseconds window{0};
    // The wait ends as soon as the sorting expects no more; otherwise it lasts the whole window.
    bool untilReply = false;
    // The reply's first byte is due by the request's line time plus this after the write; when none has
    // come by then, the wait ends there (a scan's first pass).
    std::optional<std::chrono::milliseconds> turnaround;
    // A reply of this unit's still coming in at the end is given the line time of its rest and ReplyGap,
    // once.
    bool finishUnderway = false;
    // The module's shorter reads count as its answer (the panel's way).
    bool shortReads = false;
    // A bare copy of a write of one register on a line whose echo is not known is settled by a read of
    // register 13 (SettleCopy) before the outcome is told.
    bool settleCopy = true;
};

// The read of register 13 a bare copy was settled by.
struct Settling {
    Frame sent;
    Frame received;
    Sorted sorted;
    CopySettled how = CopySettled::Unsettled;
};

struct LineOutcome {
    Frame sent;      // the request as written, checksum included
    Frame before;    // what came after the last exchange and before this write: it answers nothing here
    Frame received;  // every byte after the write (for a settled copy: the copy's)
    Sorted sorted;   // of `received`, settled when a copy was
    bool portLost = false;  // the port failed or closed on the way
    // How long the line was waited on: the window, or the first byte's deadline when that ended it.
    std::chrono::milliseconds waited{0};
    std::optional<Settling> settling;
    // What came in words when the reply is not taken (WhatCame, and what the settling read got); empty
    // when it is.
    std::string why;
    // The request's record, then the settling read's, for the traffic log. Verdict words are the
    // traffic log's; a program may put its own words for `why` before it logs them.
    std::vector<TrafficRecord> records;
    // A module answered as the rule takes answers.
    bool accepted = false;
};

class LineExchange {
public:
    // `link` outlives the engine. The line's echo state starts afresh whenever the link opens: another
    // adapter may be behind the next open.
    explicit LineExchange(SerialLink& link);
    ~LineExchange();
    LineExchange(const LineExchange&) = delete;
    LineExchange& operator=(const LineExchange&) = delete;

    LineEcho Echo() const { return echo_; }

    // The first half, for a program that runs its own timer: waits out the line's silence, writes
    // `request` and keeps the rule's blocking pause. False when the port refused the write (the link has
    // closed and raised Lost). The record will name `command`.
    bool Start(const Frame& request, const WaitRule& rule, const QString& command);
    // The second half, at the end of the program's wait: the bytes sorted and the outcome. For a bare
    // copy to settle, its read is written instead and no value comes back: call Finish again once the
    // rule's pause and window have passed.
    std::optional<LineOutcome> Finish();
    // Drops the exchange under way (a new command began): Finish has nothing to tell.
    void Forget();

    // Both halves with the wait in an event loop of its own, by `rule`; a bare copy is settled on the
    // spot.
    LineOutcome Run(const Frame& request, const WaitRule& rule, const QString& command);

    // Waits `span` and returns what came meanwhile (replies too late for the last exchange), taking it
    // off the line.
    Frame Drain(std::chrono::milliseconds span);

private:
    void KeepSilence();
    bool Write(const Frame& request);
    void Wait();
    void Sort();
    TrafficRecord Record(const Frame& sent, const Frame& received, const Sorted& sorted, bool accepted,
                         const std::string& why) const;
    bool Accepted(const Sorted& sorted) const;

    SerialLink& link_;
    QMetaObject::Connection opened_;
    QMetaObject::Connection received_;
    LineEcho echo_ = LineEcho::Unknown;
    // The exchange under way.
    bool pending_ = false;
    WaitRule rule_;
    QString command_;
    Frame sent_;
    Frame before_;
    Sorted sorted_;
    std::chrono::steady_clock::time_point writtenAt_{};
    std::chrono::milliseconds waited_{0};
    // A copy whose settling read is out: the copy's bytes, sorting and record.
    std::optional<Frame> copySent_;
    Frame copyBefore_;
    Frame copyReceived_;
    Sorted copySorted_;
    std::optional<TrafficRecord> copyRecord_;
};

}  // namespace sgpanel
