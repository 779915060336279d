#pragma once

// The one sorting of the bytes received for a request: the line's echo, the frames that answer something
// else, the reply, its verdict and registers, and whether more bytes are still due. The panel and sgctl
// both call SortReceived once per arrival and keep only their own way of waiting and their own words;
// neither looks at the bytes again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/reply.h"

namespace sgpanel {

// What a line has shown of an echo since its port opened. Many 2-wire adapters hand the master its own
// request back before the module's reply, every time; others never do.
enum class LineEcho {
    Unknown,  // no whole frame has shown it yet
    Echoes,   // a whole copy of a request has come where its reply was due
    Clean,    // a whole frame of the module has come with no copy of the request in front of it
};

// Whether whole frames that answer something else (another unit's, a reply too late for an earlier
// request) are taken out before the reply is judged, or judged as the reply like everything that came.
enum class Foreign { Judged, SetAside };

// A frame set aside: where it lies in the received bytes, and the unit that sent it. Most are whole;
// a part is the rest of a frame that began before the request was written, or the start of another
// unit's frame still coming in when the bytes were sorted.
enum class AsidePart { Whole, Rest, Start };
struct AsideFrame {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint8_t unit = 0;
    AsidePart part = AsidePart::Whole;
};

// A run of received bytes: a whole frame (its header's length, a good checksum) or loose bytes between
// whole frames (noise, a damaged frame, a frame still coming in).
struct Segment {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool whole = false;
};
// `bytes` cut into whole frames wherever they lie and the loose runs between them, in order.
std::vector<Segment> Segments(std::span<const std::uint8_t> bytes);

struct Sorted {
    std::size_t echoBytes = 0;      // the copy of the request that was the line's echo
    std::size_t echoOffset = 0;     // where it lies: behind the rest of a frame begun before the write
    std::vector<AsideFrame> aside;  // in the order they came, wherever they lay
    std::size_t replyOffset = 0;    // where the reply's first byte lies in the received bytes
    Frame reply;                    // the bytes judged: what came, the echo and the frames set aside taken out
    ReplyVerdict verdict;           // of the reply; EchoOnly when nothing but the echo came
    // The panel's reply check: the verdict is good, or the reply is a short read (shortRead) of one of
    // the module's shorter reads (ShortReads, protocol/reply.h); never while mayBeEcho.
    bool accepted = false;
    // A whole read reply from this unit with fewer registers than the request asked for.
    bool shortRead = false;
    std::vector<std::uint16_t> registers;  // of an accepted read reply, in register order
    // More bytes may still come that belong to this exchange: nothing has come yet, part of a frame has,
    // or the bytes are only a copy that the module's reply may still follow.
    bool more = true;
    // A byte of this unit's reply has come: a byte after the echo and the frames set aside that is no
    // start of another unit's frame. Bytes of a late answer from another unit never count.
    bool replyBegun = false;
    LineEcho line = LineEcho::Unknown;  // what the line has shown, these bytes included
    // The reply is an exact copy of a write-one-register request on a line whose echo is not known yet:
    // the module's reply, or the line's echo with nothing behind it. Never accepted on its own; a read
    // on the same line tells which.
    bool mayBeEcho = false;
    // The module's whole, checksum-good answer to this request is among what came, whatever else came
    // around it (noise before or after it keeps the verdict bad): the state a write asked for was taken.
    // Never for a copy that may be only the echo.
    bool answered = false;
    // That answer is a copy of a write of one register among noise, on a line whose echo is not known:
    // the module's, or the echo; settled as a bare copy is (SettleCopy).
    bool copyAmongNoise = false;
    // Loose bytes in front of and behind that answer, when it came with noise.
    std::size_t noiseBefore = 0;
    std::size_t noiseAfter = 0;

    const Frame& Reply(std::span<const std::uint8_t> /*received*/) const { return reply; }
};

// Sorts `received` (every byte since `request` was written, in order) against `request` (complete, its
// checksum included) on a line that has shown `line`. `before` is what came on the line just before the
// write (empty when not known). In this order:
// 0. With Foreign::SetAside, the rest of a frame that began in `before` is set aside: it answers nothing
//    written after it began.
// 1. The echo: on a line not known to be clean, a whole copy of the request at the start is the line's
//    echo when bytes other than whole frames of other units follow it, and also when nothing (or only
//    such frames) follows and no reply can be such a copy (every request but a write of one register) or
//    the line is known to echo. A copy of a write of one register with nothing of its own behind it, on
//    an unknown line, is the reply with mayBeEcho set.
// 2. With Foreign::SetAside, whole frames (by their header's length and a good checksum) from another
//    unit, for another function, or answering another request of this unit's are set aside wherever they
//    lie, and so is the start of another unit's frame still coming in at the end; a read reply from this
//    unit with fewer registers than asked is this request's short reply.
// 3. The rest is the reply, judged by JudgeReply; nothing after the echo is EchoOnly.
// The line's echo is learnt only from whole frames: a copy in front of a whole frame of this unit's, or
// a copy of a request that no reply can be, shows an echoing line; a whole frame of this unit's with no
// copy in front shows a clean one; noise and other units' frames show nothing.
Sorted SortReceived(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                    LineEcho line, Foreign foreign, std::span<const std::uint8_t> before = {});

// A bare copy of a write of one register (mayBeEcho) is settled by one policy: a read of register 13
// of the unit that should have answered (ConfirmingRead) goes out on the same line, and its sorting
// tells. Its reply behind its own copy shows an echoing line: the write's copy was the echo, and no
// module answered. Its good reply of one register alone shows a clean line: the copy was the module's
// reply. Anything else leaves it unsettled: no module is known to have answered.
enum class CopySettled { ModuleReply, Echo, Unsettled };
CopySettled SettleCopy(const Sorted& confirm);
// The read of register 13 that settles a copy of `request`: of its own unit, or for a broadcast address
// change of the new address. No value for a request that is no write of one register.
std::optional<Frame> ConfirmingRead(std::span<const std::uint8_t> request);
// The copy's sorting once settled: accepted as the module's reply, or the echo with nothing behind it
// (EchoOnly); `received` are the bytes the copy's sorting was made of. A copy among noise keeps its bad
// verdict and is only found answered, or not.
Sorted SettledSorting(Sorted copy, std::span<const std::uint8_t> received, CopySettled how);

// Whether a whole frame that came late is an answer of its unit to a read like `request` (the reply of
// as many registers, or its exception): what a scan takes as that address answering late.
bool LateReadAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame);

// What came, in words, for a sorting that is not accepted: one line that names the bytes ("9 bytes came:
// the line's echo of the request, then 1 byte where the reply has 33", "a short reply: 13 of the 14
// registers asked came", "3 frames from unit 2 were set aside"). Both programs show it as it stands and
// put their own advice after it. Empty for the full reply; a short read, which the panel takes, is
// still named.
std::string WhatCame(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                     const Sorted& sorted);

// "3 frames from unit 2 and 1 frame from unit 7 were set aside", then the parts of frames ("the rest of
// a frame from unit 2 (4 bytes) was set aside"); empty when nothing was.
std::string AsideText(const std::vector<AsideFrame>& aside);

// The name of a Modbus exception code ("illegal data address").
std::string_view ExceptionName(std::uint8_t code);

}  // namespace sgpanel
