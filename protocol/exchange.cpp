#include "protocol/exchange.h"

#include <algorithm>
#include <array>
#include <string>

#include "protocol/frame.h"

namespace sgpanel {

namespace {

// Address, function, byte count, checksum around a read reply's data.
constexpr std::size_t ReadReplyOverhead = 5;
// Register counts of the module's shorter read replies that the panel takes besides the full fourteen.
constexpr std::array<std::size_t, 6> PanelShortReads{1, 5, 6, 7, 8, 13};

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

}  // namespace

Sorted SortReceived(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                    LineEcho line, Foreign foreign) {
    Sorted s;
    s.line = line;

    // 1. The echo.
    bool copyAlone = false;
    if (line != LineEcho::Clean && StartsWith(received, request)) {
        const bool follows = received.size() > request.size();
        if (follows || line == LineEcho::Echoes || !CopyCanBeReply(request)) {
            s.echoBytes = request.size();
            s.line = LineEcho::Echoes;
        } else {
            copyAlone = true;
        }
    } else if (line != LineEcho::Clean && PartOf(received, request)) {
        // Part of a copy: the echo, or a write's reply, still coming in.
        s.verdict = JudgeReply(request, received);
        s.replyOffset = 0;
        s.more = true;
        s.replyBegun = true;
        return s;
    }

    // 2. Frames that answer something else.
    std::size_t at = s.echoBytes;
    if (foreign == Foreign::SetAside) {
        for (;;) {
            const auto rest = received.subspan(at);
            const auto length = ReplyFrameLength(rest);
            if (!length || rest.size() < *length || !AnswersSomethingElse(request, rest.first(*length)))
                break;
            s.aside.push_back(AsideFrame{at, *length, rest[0]});
            at += *length;
        }
    }
    s.replyOffset = at;

    // 3. The reply.
    const auto reply = received.subspan(at);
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
    s.replyBegun =
        !reply.empty() && (foreign == Foreign::Judged || (!request.empty() && reply[0] == request[0]));
    s.mayBeEcho = copyAlone;
    s.shortRead = ShortReadOf(request, reply, s.verdict);
    const std::size_t count = s.shortRead ? (reply.size() - ReadReplyOverhead) / 2 : 0;
    s.accepted = !s.mayBeEcho && (s.verdict.Good() ||
                                  (s.shortRead && std::find(PanelShortReads.begin(), PanelShortReads.end(),
                                                            count) != PanelShortReads.end()));
    if (s.accepted && !reply.empty() && reply[1] == ReadHoldingRegisters) {
        if (auto registers = DecodeReadReply(reply))
            s.registers = std::move(*registers);
    }
    // A whole frame of this unit's, no copy of the request in front of it and not a copy itself, shows
    // that the line hands nothing back. Noise and other units' frames show nothing.
    const bool ownWholeFrame = s.verdict.Good() || s.shortRead || s.verdict.fault == ReplyFault::Exception;
    if (line == LineEcho::Unknown && s.echoBytes == 0 && !copyAlone && ownWholeFrame)
        s.line = LineEcho::Clean;
    return s;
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
std::string AsideText(const std::vector<AsideFrame>& aside) {
    constexpr std::size_t NamedUnits = 3;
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
    return text + (aside.size() == 1 ? " was set aside" : " were set aside");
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
    if (sorted.mayBeEcho) {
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
    if (!sorted.aside.empty())
        text += (text.empty() ? "" : "; ") + AsideText(sorted.aside);
    return text;
}

}  // namespace sgpanel
