#pragma once

// The one sorting of the bytes received for a request: the line's echo, the frames that answer something
// else, the reply, its verdict and registers, and whether more bytes are still due. The panel and sgctl
// both call SortReceived once per arrival and keep only their own way of waiting and their own words;
// neither looks at the bytes again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A whole frame set aside: where it lies in the received bytes, and the unit that sent it.
struct AsideFrame {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::uint8_t unit = 0;
};

struct Sorted {
    std::size_t echoBytes = 0;      // the leading copy of the request that was the line's echo
    std::vector<AsideFrame> aside;  // in the order they came, after the echo
    std::size_t replyOffset = 0;    // the reply is received[replyOffset …]
    ReplyVerdict verdict;           // of the reply; EchoOnly when nothing but the echo came
    // The panel's reply check: the verdict is good, or the reply is a short read (shortRead) of 1, 5, 6,
    // 7, 8 or 13 registers, the module's shorter reads; never while mayBeEcho.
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

    std::span<const std::uint8_t> Reply(std::span<const std::uint8_t> received) const {
        return received.subspan(std::min(replyOffset, received.size()));
    }
};

// Sorts `received` (every byte since `request` was written, in order) against `request` (complete, its
// checksum included) on a line that has shown `line`. In this order:
// 1. The echo: on a line not known to be clean, a whole copy of the request at the start is the line's
//    echo when more bytes follow it, and also when nothing follows and no reply can be such a copy (every
//    request but a write of one register) or the line is known to echo. A copy alone of a write of one
//    register on an unknown line is the reply with mayBeEcho set.
// 2. With Foreign::SetAside, whole frames (by their header's length and a good checksum) from another
//    unit, for another function, or answering another request of this unit's are set aside one after the
//    other; a read reply from this unit with fewer registers than asked is this request's short reply.
// 3. The rest is the reply, judged by JudgeReply; nothing after the echo is EchoOnly.
// The line's echo is learnt only from whole frames: a copy taken off as the echo shows an echoing line,
// a whole frame of this unit's with no copy in front shows a clean one, and noise shows nothing.
Sorted SortReceived(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                    LineEcho line, Foreign foreign);

// What came, in words, for a sorting that is not accepted: one line that names the bytes ("9 bytes came:
// the line's echo of the request, then 1 byte where the reply has 33", "a short reply: 13 of the 14
// registers asked came", "3 frames from unit 2 were set aside"). Both programs show it as it stands and
// put their own advice after it. Empty for the full reply; a short read, which the panel takes, is
// still named.
std::string WhatCame(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                     const Sorted& sorted);

// "3 frames from unit 2 and 1 frame from unit 7 were set aside".
std::string AsideText(const std::vector<AsideFrame>& aside);

// The name of a Modbus exception code ("illegal data address").
std::string_view ExceptionName(std::uint8_t code);

}  // namespace sgpanel
