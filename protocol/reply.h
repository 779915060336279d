#pragma once

// Judging received bytes against the request they should answer, and decoding a read reply. The panel
// and sgctl reach these through SortReceived (protocol/exchange.h), which sorts what came once per
// arrival; the panel puts its two verdict texts on top, sgctl words the fault. Everything here takes the
// bytes as they came off the line, never trace text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/codec.h"
#include "protocol/frame.h"

namespace sgpanel {

// Address, function, byte count, checksum around a read reply's data: n registers come in
// ReadReplyOverhead + 2n bytes.
inline constexpr std::size_t ReadReplyOverhead = 5;

// Register counts of the module's shorter read replies, which the panel takes (and decodes in part)
// besides the full read of every register.
inline constexpr std::array<std::size_t, 6> ShortReads{1, 5, 6, 7, 8, 13};
constexpr bool IsShortRead(std::size_t registers) {
    return std::find(ShortReads.begin(), ShortReads.end(), registers) != ShortReads.end();
}

// Why received bytes are not the reply to a request. A "whole frame" is one whose last two bytes are the
// CRC-16/MODBUS of the bytes before them.
enum class ReplyFault {
    None,           // the reply the request asks for
    Silence,        // no bytes at all
    BadChecksum,    // as many bytes as the reply (or a 5-byte exception reply from this unit), checksum bad
    WrongLength,    // no whole frame, and not as many bytes as the reply has
    Malformed,      // a whole frame that no reply can be: shorter than 5 bytes, a byte count that
                    // disagrees with the length, a write reply that is not 8 bytes, an exception reply
                    // that is not 5
    WrongUnit,      // a whole frame from another slave address
    Exception,      // a whole exception reply from this unit to this function: `exceptionCode`
    WrongFunction,  // a whole frame from this unit for another function
    OtherRequest,   // a whole, well-formed reply from this unit to this function that answers another
                    // request: a read of another register count, a write echo of another register or value
    EchoOnly,       // nothing came but the line's echo of the request (SortReceived only)
};

struct ReplyVerdict {
    ReplyFault fault = ReplyFault::Silence;
    std::uint8_t exceptionCode = 0;  // Exception only
    std::size_t expectedBytes = 0;   // the length of the reply the request asks for
    bool Good() const { return fault == ReplyFault::None; }
};

// The fault's name in the traffic log: good, silence, bad-checksum, wrong-length, malformed, wrong-unit,
// exception, wrong-function, other-request, echo-only.
std::string_view ReplyFaultName(ReplyFault fault);

// Judges `received` (every byte that came, in order) against `request` (the complete request frame, its
// checksum included). The faults are tried in the order the enum lists them from BadChecksum on: a
// damaged frame is never read for its unit or function, and a whole frame is judged by its header
// before its data. Requests are those this module takes: function 3 (a reply of 5 + 2 × quantity bytes
// whose byte count is 2 × quantity), 6 and 16 (the 8-byte echo of the first six request bytes: address
// and value, or address and quantity). Any other request, or one shorter than 6 bytes, judges every
// whole frame Malformed. Never fails, whatever the bytes.
ReplyVerdict JudgeReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received);

// The length of the reply frame that begins with `head`, read from its header: 5 for an exception reply
// (function code with the top bit set), 5 + byte count for function 3, 8 for functions 5, 6, 15 and 16.
// No value while the header has not all come (2 bytes, 3 for function 3) or for any other function. Says
// nothing of whether the frame is whole: a receiver uses it to know when to stop waiting for a frame.
std::optional<std::size_t> ReplyFrameLength(std::span<const std::uint8_t> head);

// The register values of a whole function-3 reply (address, 03, byte count 2n, n values high byte first,
// checksum), for any slave address and any n; no value for anything else.
std::optional<std::vector<std::uint16_t>> DecodeReadReply(std::span<const std::uint8_t> received);

// The panel's reply check (CheckReply) and read decode (ParseReadReply) as the panel's own procedures,
// on one reply taken whole. The programs run the same rules through SortReceived and ApplyReadRegisters
// as bytes arrive; these two say them for a reply that has come, as the tests and benchmarks use them.
//
// The panel's reply check on `received` taken whole as the reply: SortReceived's `accepted` on a line
// known to be clean, nothing set aside, so no leading copy of the request is taken off as an echo and no
// frame of another unit or request is passed over. Accepted when JudgeReply finds no fault (a copy of a
// write-one-register request is thus its reply), and also for a whole read reply from the request's unit
// that carries fewer registers than the read asked for, when that is one of ShortReads.
bool CheckReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received);

// For a whole read reply that DecodeReadReply takes and that carries every register or one of ShortReads,
// applies the read-back of registers 0 … n-1 in order; anything else leaves the state as it was. It
// knows no request and reads any slave address: the caller decodes only what CheckReply accepted.
PanelState ParseReadReply(std::span<const std::uint8_t> received, PanelState state);

// The read-back of registers 0 … n-1 in order, from registers already decoded (Sorted::registers).
PanelState ApplyReadRegisters(std::span<const std::uint16_t> registers, PanelState state);

}  // namespace sgpanel
