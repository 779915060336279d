#include "protocol/exchange.h"

#include <algorithm>
#include <array>
#include <string>

#include "protocol/frame.h"
#include "protocol/register_map.h"
#include "protocol/requests.h"

namespace sgpanel {

namespace {

bool StartsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> head) {
    return !head.empty() && bytes.size() >= head.size() &&
           std::equal(head.begin(), head.end(), bytes.begin());
}

bool PartOf(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> whole) {
    return !bytes.empty() && bytes.size() < whole.size() &&
           std::equal(bytes.begin(), bytes.end(), whole.begin());
}

// Whether a copy of `request` can be its reply: a write of one register is answered by exactly that.
bool CopyCanBeReply(std::span<const std::uint8_t> request) {
    return request.size() == 8 && request[1] == WriteSingleRegister;
}

std::size_t RegistersAsked(std::span<const std::uint8_t> request) {
    if (request.size() < 6 || request[1] != ReadHoldingRegisters)
        return 0;
    return static_cast<std::size_t>(request[4] << 8 | request[5]);
}

// A whole read reply from the request's unit that carries fewer registers than were asked.
bool ShortReadOf(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply,
                 const ReplyVerdict& v) {
    if (v.fault != ReplyFault::OtherRequest || reply.size() < ReadReplyOverhead ||
        reply[1] != ReadHoldingRegisters)
        return false;
    return (reply.size() - ReadReplyOverhead) / 2 < RegistersAsked(request);
}

// A whole frame that answers something other than this request: another unit, another function, or
// another request of this unit's (a late reply to the command before).
bool AnswersSomethingElse(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame) {
    const ReplyVerdict v = JudgeReply(request, frame);
    if (v.fault == ReplyFault::WrongUnit || v.fault == ReplyFault::WrongFunction)
        return true;
    return v.fault == ReplyFault::OtherRequest && !ShortReadOf(request, frame, v);
}

// Whether the bytes `rest` of a reply can still grow into more of it.
bool MoreDue(std::span<const std::uint8_t> request, std::span<const std::uint8_t> rest) {
    if (rest.empty())
        return true;
    if (const auto length = ReplyFrameLength(rest))
        return rest.size() < *length;
    // No header to read a length from: as many bytes as the reply has end the wait all the same.
    const std::size_t expected = JudgeReply(request, {}).expectedBytes;
    if (rest.size() < 2 || (rest[1] == ReadHoldingRegisters && rest.size() < 3))
        return true;
    return expected > 0 && rest.size() < expected;
}

// The last two bytes are the CRC-16/MODBUS of the bytes before them.
bool ChecksumHolds(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3 || frame.size() > 256)
        return false;
    const Frame sealed = AddCrc16(frame.first(frame.size() - 2), static_cast<std::uint8_t>(frame.size() - 3));
    return std::equal(sealed.begin(), sealed.end(), frame.begin(), frame.end());
}

// The length of the whole frame that begins `bytes`, by its header and a good checksum.
std::optional<std::size_t> WholeFrameAt(std::span<const std::uint8_t> bytes) {
    const auto length = ReplyFrameLength(bytes);
    if (!length || bytes.size() < *length || !ChecksumHolds(bytes.first(*length)))
        return std::nullopt;
    return length;
}

// How many bytes at the start of `received` end a frame that began in `before`; 0 when none does. Only
// the last frame's worth of `before` can hold the start of one.
std::size_t RestOfFrameBefore(std::span<const std::uint8_t> before, std::span<const std::uint8_t> received,
                              std::uint8_t* unit) {
    constexpr std::size_t LongestFrame = 256;
    const std::size_t from = before.size() > LongestFrame ? before.size() - LongestFrame : 0;
    for (std::size_t p = from; p < before.size(); ++p) {
        const auto head = before.subspan(p);
        Frame joined(head.begin(), head.end());
        joined.insert(joined.end(), received.begin(),
                      received.begin() + static_cast<std::ptrdiff_t>(std::min(received.size(), LongestFrame)));
        const auto length = WholeFrameAt(joined);
        if (length && *length > head.size()) {
            *unit = head[0];
            return *length - head.size();
        }
    }
    return 0;
}

// Whether a whole frame of `unit` is among `bytes`.
bool HeardIn(std::span<const std::uint8_t> bytes, std::uint8_t unit) {
    for (const Segment& seg : Segments(bytes))
        if (seg.whole && bytes[seg.offset] == unit)
            return true;
    return false;
}

}  // namespace

std::vector<Segment> Segments(std::span<const std::uint8_t> bytes) {
    std::vector<Segment> out;
    std::size_t at = 0;
    std::size_t looseFrom = 0;
    const auto closeLoose = [&] {
        if (at > looseFrom)
            out.push_back(Segment{looseFrom, at - looseFrom, false});
    };
    while (at < bytes.size()) {
        if (const auto length = WholeFrameAt(bytes.subspan(at))) {
            closeLoose();
            out.push_back(Segment{at, *length, true});
            at += *length;
            looseFrom = at;
        } else {
            ++at;
        }
    }
    closeLoose();
    return out;
}

Sorted SortReceived(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                    LineEcho line, Foreign foreign, std::span<const std::uint8_t> before) {
    Sorted s;
    s.line = line;
    const bool setAside = foreign == Foreign::SetAside;
    const std::uint8_t ownUnit = request.empty() ? 0 : request[0];

    // 0. The rest of a frame that was under way when the request went out.
    std::size_t at = 0;
    if (setAside && !before.empty()) {
        std::uint8_t unit = 0;
        if (const std::size_t rest = RestOfFrameBefore(before, received, &unit); rest > 0) {
            s.aside.push_back(AsideFrame{0, rest, unit, AsidePart::Rest});
            at = rest;
        }
    }

    // What follows `from`, other units' whole frames left out: the bytes that can be this unit's.
    const auto ownBehind = [&](std::size_t from) {
        if (!setAside)
            return received.size() > from;
        for (const Segment& seg : Segments(received.subspan(from)))
            if (!seg.whole || !AnswersSomethingElse(request, received.subspan(from + seg.offset, seg.length)))
                return true;
        return false;
    };

    // 1. The echo.
    bool copyAlone = false;
    const auto afterAt = received.subspan(at);
    if (line != LineEcho::Clean && StartsWith(afterAt, request)) {
        const bool follows = ownBehind(at + request.size());
        if (follows || line == LineEcho::Echoes || !CopyCanBeReply(request)) {
            s.echoBytes = request.size();
            // A copy of a write of one register shows the echo only in front of a whole frame of this
            // unit's: with noise behind it, it may be the module's reply with the noise after it.
            bool learnt = !CopyCanBeReply(request) || line == LineEcho::Echoes;
            if (!learnt) {
                const auto rest = received.subspan(at + request.size());
                for (const Segment& seg : Segments(rest)) {
                    const auto f = rest.subspan(seg.offset, seg.length);
                    if (seg.whole && !(setAside && AnswersSomethingElse(request, f))) {
                        learnt = true;
                        break;
                    }
                }
            }
            if (learnt)
                s.line = LineEcho::Echoes;
        } else {
            copyAlone = true;
        }
    } else if (line != LineEcho::Clean && at == 0 && PartOf(received, request)) {
        // Part of a copy: the echo, or a write's reply, still coming in.
        s.verdict = JudgeReply(request, received);
        s.reply.assign(received.begin(), received.end());
        s.replyOffset = 0;
        s.more = true;
        s.replyBegun = true;
        return s;
    }
    s.echoOffset = at;
    const std::size_t echoEnd = at + s.echoBytes;

    // 2. Frames that answer something else, wherever they lie; the rest is this unit's.
    const auto tail = received.subspan(echoEnd);
    const std::vector<Segment> segments = Segments(tail);
    std::vector<Segment> own;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment& seg = segments[i];
        const auto bytes = tail.subspan(seg.offset, seg.length);
        if (setAside && seg.whole && AnswersSomethingElse(request, bytes)) {
            s.aside.push_back(AsideFrame{echoEnd + seg.offset, seg.length, bytes[0], AsidePart::Whole});
            continue;
        }
        // The start of a frame still coming in at the end, from a unit whose whole frames came before it
        // (in these bytes or just before the write): that unit's next frame, never part of this reply.
        // Loose bytes of a unit not heard are noise, and judged.
        const bool last = i + 1 == segments.size();
        if (setAside && !seg.whole && last && bytes[0] != ownUnit &&
            (HeardIn(tail.first(seg.offset), bytes[0]) || HeardIn(before, bytes[0]))) {
            const auto length = ReplyFrameLength(bytes);
            if (!length || *length > bytes.size()) {
                s.aside.push_back(AsideFrame{echoEnd + seg.offset, seg.length, bytes[0], AsidePart::Start});
                continue;
            }
        }
        own.push_back(seg);
    }
    s.replyOffset = own.empty() ? received.size() : echoEnd + own.front().offset;
    for (const Segment& seg : own) {
        const auto bytes = tail.subspan(seg.offset, seg.length);
        s.reply.insert(s.reply.end(), bytes.begin(), bytes.end());
    }

    // 3. The reply.
    const std::span<const std::uint8_t> reply(s.reply);
    if (s.echoBytes > 0 && reply.empty()) {
        s.verdict = JudgeReply(request, {});
        s.verdict.fault = ReplyFault::EchoOnly;
        s.more = true;
        return s;
    }
    // A copy behind frames set aside is as undecided as one at the start.
    if (!copyAlone && s.echoBytes == 0 && !s.aside.empty() && line == LineEcho::Unknown &&
        CopyCanBeReply(request) && std::equal(reply.begin(), reply.end(), request.begin(), request.end()))
        copyAlone = true;
    s.verdict = JudgeReply(request, reply);
    s.more = MoreDue(request, reply) || copyAlone;
    s.replyBegun = !reply.empty() && (!setAside || reply[0] == ownUnit);
    s.mayBeEcho = copyAlone;
    s.shortRead = ShortReadOf(request, reply, s.verdict);
    const std::size_t count = s.shortRead ? (reply.size() - ReadReplyOverhead) / 2 : 0;
    s.accepted = !s.mayBeEcho && (s.verdict.Good() || (s.shortRead && IsShortRead(count)));
    if (s.accepted && !reply.empty() && reply[1] == ReadHoldingRegisters) {
        if (auto registers = DecodeReadReply(reply))
            s.registers = std::move(*registers);
    }
    // The module's whole answer among noise: one whole frame of this unit's that is the full reply, with
    // only loose bytes around it. A copy of a write is the module's only on a line known not to echo, or
    // behind the echo.
    if (!s.mayBeEcho && !s.verdict.Good()) {
        const Segment* answer = nullptr;
        std::size_t wholeOwn = 0;
        for (const Segment& seg : own) {
            if (!seg.whole)
                continue;
            ++wholeOwn;
            if (JudgeReply(request, tail.subspan(seg.offset, seg.length)).Good())
                answer = &seg;
        }
        const bool copy = answer && CopyCanBeReply(request) &&
                          std::equal(request.begin(), request.end(), tail.begin() +
                                     static_cast<std::ptrdiff_t>(answer->offset));
        if (answer && wholeOwn == 1) {
            s.answered = !copy || s.line == LineEcho::Clean || s.echoBytes > 0;
            s.copyAmongNoise = !s.answered;
            for (const Segment& seg : own) {
                if (&seg == answer)
                    continue;
                (seg.offset < answer->offset ? s.noiseBefore : s.noiseAfter) += seg.length;
            }
        }
    } else if (s.verdict.Good() && !s.mayBeEcho) {
        s.answered = true;
    }
    // A whole frame of this unit's, no copy of the request in front of it and not a copy itself, shows
    // that the line hands nothing back. Noise and other units' frames show nothing.
    const bool ownWholeFrame = s.verdict.Good() || s.shortRead || s.verdict.fault == ReplyFault::Exception;
    if (line == LineEcho::Unknown && s.echoBytes == 0 && !copyAlone && ownWholeFrame)
        s.line = LineEcho::Clean;
    return s;
}

CopySettled SettleCopy(const Sorted& confirm) {
    // The read's copy in front of its reply: this line hands every request back.
    if (confirm.echoBytes > 0 && confirm.line == LineEcho::Echoes)
        return CopySettled::Echo;
    if (confirm.verdict.Good() && confirm.registers.size() == 1 && confirm.line == LineEcho::Clean)
        return CopySettled::ModuleReply;
    return CopySettled::Unsettled;
}

std::optional<Frame> ConfirmingRead(std::span<const std::uint8_t> request) {
    if (!CopyCanBeReply(request))
        return std::nullopt;
    // The register 13 of the unit that should have answered: the request's own, or for the broadcast
    // address change the new address.
    const std::uint8_t unit = request[0] != 0 ? request[0] : request[5];
    const std::optional<RequestBody> body = BuildReadOutputRequest(std::to_string(unit));
    if (!body)
        return std::nullopt;
    return AddCrc16(body->buffer, body->lastIndex);
}

Sorted SettledSorting(Sorted copy, std::span<const std::uint8_t> received, CopySettled how) {
    if (copy.copyAmongNoise) {
        // The verdict stays what the noise made it; only whether the module answered is settled.
        copy.copyAmongNoise = false;
        copy.answered = how == CopySettled::ModuleReply;
        if (how != CopySettled::Unsettled)
            copy.line = how == CopySettled::ModuleReply ? LineEcho::Clean : LineEcho::Echoes;
        return copy;
    }
    copy.mayBeEcho = false;
    copy.more = false;
    switch (how) {
        case CopySettled::ModuleReply:
            copy.accepted = true;
            copy.answered = true;
            copy.line = LineEcho::Clean;
            break;
        case CopySettled::Echo:
            // The copy was the echo, and nothing came behind it.
            copy.echoOffset = 0;
            copy.echoBytes = received.size();
            copy.replyOffset = received.size();
            copy.reply.clear();
            copy.line = LineEcho::Echoes;
            copy.verdict.fault = ReplyFault::EchoOnly;
            copy.accepted = false;
            copy.answered = false;
            break;
        case CopySettled::Unsettled:
            // "Good" only ever means a module answered.
            copy.verdict.fault = ReplyFault::EchoOnly;
            copy.accepted = false;
            copy.answered = false;
            break;
    }
    return copy;
}

bool LateReadAnswer(std::span<const std::uint8_t> request, std::span<const std::uint8_t> frame) {
    if (frame.size() < 5 || request.size() < 6 || request[1] != ReadHoldingRegisters)
        return false;
    if (frame[1] == (ReadHoldingRegisters | 0x80))
        return frame.size() == 5;
    return frame[1] == ReadHoldingRegisters && frame.size() == ReadReplyOverhead + 2 * RegistersAsked(request);
}

std::string_view ExceptionName(std::uint8_t code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "server device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target device failed to respond";
        default:
            return "unknown code";
    }
}

namespace {

std::string Bytes(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string Hex(std::uint8_t b) {
    constexpr char Digits[] = "0123456789ABCDEF";
    return {Digits[b >> 4], Digits[b & 15]};
}

}  // namespace

// "3 frames from unit 2 and 1 frame from unit 7 were set aside", units in the order they first came. A
// busy bus may carry frames of many units: the first few are named and the rest counted, so the words stay
// one line of a message or a log whatever came.
namespace {

// The parts of frames set aside, each named: "the rest of a frame from unit 2 (4 bytes) was set aside".
std::string PartsText(const std::vector<AsideFrame>& aside) {
    std::string text;
    for (const AsideFrame& f : aside) {
        if (f.part == AsidePart::Whole)
            continue;
        text += text.empty() ? "" : "; ";
        text += (f.part == AsidePart::Rest ? "the rest of a frame from unit " : "the start of a frame from unit ") +
                std::to_string(f.unit) + " (" + Bytes(f.length) + ") was set aside";
    }
    return text;
}

}  // namespace

std::string AsideText(const std::vector<AsideFrame>& all) {
    constexpr std::size_t NamedUnits = 3;
    std::vector<AsideFrame> aside;
    for (const AsideFrame& f : all)
        if (f.part == AsidePart::Whole)
            aside.push_back(f);
    const std::string partsText = PartsText(all);
    if (aside.empty())
        return partsText;
    std::vector<std::pair<std::uint8_t, std::size_t>> byUnit;
    for (const AsideFrame& f : aside) {
        auto it =
            std::find_if(byUnit.begin(), byUnit.end(), [&](const auto& u) { return u.first == f.unit; });
        if (it == byUnit.end())
            byUnit.emplace_back(f.unit, 1);
        else
            ++it->second;
    }
    const std::size_t named = byUnit.size() > NamedUnits + 1 ? NamedUnits : byUnit.size();
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < named; ++i)
        parts.push_back(std::to_string(byUnit[i].second) + (byUnit[i].second == 1 ? " frame" : " frames") +
                        " from unit " + std::to_string(byUnit[i].first));
    if (named < byUnit.size()) {
        std::size_t frames = 0;
        for (std::size_t i = named; i < byUnit.size(); ++i) frames += byUnit[i].second;
        parts.push_back(std::to_string(frames) + " frames from " + std::to_string(byUnit.size() - named) +
                        " other units");
    }
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    text += aside.size() == 1 ? " was set aside" : " were set aside";
    return partsText.empty() ? text : text + "; " + partsText;
}

std::string WhatCame(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                     const Sorted& sorted) {
    if (sorted.verdict.Good() && !sorted.mayBeEcho)
        return {};
    const auto reply = sorted.Reply(received);
    const std::size_t n = reply.size();
    const std::size_t expected = sorted.verdict.expectedBytes;
    // What came before the reply, so the count names every byte.
    std::string before;
    if (sorted.echoBytes > 0 && n > 0)
        before = Bytes(received.size()) + " came: the line's echo of the request, then ";
    std::string text;
    if (sorted.answered && (sorted.noiseBefore > 0 || sorted.noiseAfter > 0)) {
        // The module answered whole; the line added bytes around its answer. Every byte is counted.
        const std::size_t whole = n - sorted.noiseBefore - sorted.noiseAfter;
        text = before + Bytes(n) + (before.empty() ? " came: " : ": ");
        if (sorted.noiseBefore > 0)
            text += Bytes(sorted.noiseBefore) + " of noise, then ";
        text += "the module's whole reply (" + Bytes(whole) + ")";
        if (sorted.noiseAfter > 0)
            text += ", then " + Bytes(sorted.noiseAfter) + " of noise";
    } else if (sorted.mayBeEcho) {
        text =
            "only a copy of the request came: the module's reply or the line's echo, which a read on "
            "this line tells apart";
    } else if (sorted.shortRead) {
        text = before + "a short reply: " + std::to_string((n - 5) / 2) + " of the " +
               std::to_string((expected - 5) / 2) + " registers asked came";
    } else {
        switch (sorted.verdict.fault) {
            case ReplyFault::None:
                break;
            case ReplyFault::Silence:
                text = sorted.aside.empty() ? "nothing came" : "no reply came";
                break;
            case ReplyFault::EchoOnly:
                text = "only the line's echo of the request came";
                break;
            case ReplyFault::BadChecksum:
                text = before + Bytes(n) + " with a damaged checksum";
                if (before.empty())
                    text += " came";
                break;
            case ReplyFault::WrongLength:
                text = before.empty()
                           ? Bytes(n) + " came, the reply has " + std::to_string(expected)
                           : before + Bytes(n) + " where the reply has " + std::to_string(expected);
                break;
            case ReplyFault::Malformed:
                text = before + Bytes(n) +
                       " that are no Modbus reply (a byte count or length that does not fit)";
                if (before.empty())
                    text = Bytes(n) +
                           " came that are no Modbus reply (a byte count or length that does not fit)";
                break;
            case ReplyFault::WrongUnit:
                text = before + "a reply from address " + std::to_string(reply[0]) + ", not " +
                       std::to_string(request[0]);
                break;
            case ReplyFault::Exception:
                text = before + "the module refused the request: exception code " +
                       std::to_string(sorted.verdict.exceptionCode) + " (" +
                       std::string(ExceptionName(sorted.verdict.exceptionCode)) + ")";
                break;
            case ReplyFault::WrongFunction:
                text = before + "a reply for function " + Hex(reply[1]) + ", the request was function " +
                       Hex(request[1]);
                break;
            case ReplyFault::OtherRequest:
                text = before + "a reply that answers another request than this one";
                break;
        }
    }
    if (!sorted.aside.empty()) {
        const std::string aside = AsideText(sorted.aside);
        if (!aside.empty())
            text += (text.empty() ? "" : "; ") + aside;
    }
    return text;
}

}  // namespace sgpanel
