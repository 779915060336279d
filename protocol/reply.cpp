#include "protocol/reply.h"

#include "protocol/exchange.h"

#include <algorithm>
#include <array>

#include "protocol/frame.h"

namespace sgpanel {

namespace {

// Address, function, exception code, checksum.
constexpr std::size_t ExceptionReplyBytes = 5;
// Address, function, two words, checksum: the echo of every write function.
constexpr std::size_t WriteReplyBytes = 8;
bool IsWriteFunction(std::uint8_t f) {
    return f == WriteSingleCoil || f == WriteSingleRegister || f == WriteMultipleCoils ||
           f == WriteMultipleRegisters;
}

// The last two bytes, low byte first, are the CRC-16/MODBUS of all the bytes before them. AddCrc16 takes
// at most 256 body bytes; nothing longer is a Modbus frame anyway (256 bytes at most, checksum included).
bool Whole(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3 || bytes.size() - 3 > 255)
        return false;
    const Frame sealed = AddCrc16(bytes, static_cast<std::uint8_t>(bytes.size() - 3));
    return std::equal(sealed.begin(), sealed.end(), bytes.begin(), bytes.end());
}

// The length of the normal reply a request asks for; 0 when this module takes no such request.
std::size_t ReplyLengthFor(std::span<const std::uint8_t> request) {
    if (request.size() < 6)
        return 0;
    if (request[1] == ReadHoldingRegisters)
        return ReadReplyOverhead + 2 * static_cast<std::size_t>(request[4] << 8 | request[5]);
    if (request[1] == WriteSingleRegister || request[1] == WriteMultipleRegisters)
        return WriteReplyBytes;
    return 0;
}

// A whole frame whose own header rules it out as any reply.
bool MalformedFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < ExceptionReplyBytes)
        return true;
    const std::uint8_t f = frame[1];
    if (f & ExceptionBit)
        return frame.size() != ExceptionReplyBytes;
    if (f == ReadHoldingRegisters)
        return frame[2] % 2 != 0 || frame[2] != frame.size() - ReadReplyOverhead;
    if (IsWriteFunction(f))
        return frame.size() != WriteReplyBytes;
    return false;
}

}  // namespace

std::string_view ReplyFaultName(ReplyFault fault) {
    switch (fault) {
        case ReplyFault::None:
            return "good";
        case ReplyFault::Silence:
            return "silence";
        case ReplyFault::BadChecksum:
            return "bad-checksum";
        case ReplyFault::WrongLength:
            return "wrong-length";
        case ReplyFault::Malformed:
            return "malformed";
        case ReplyFault::WrongUnit:
            return "wrong-unit";
        case ReplyFault::Exception:
            return "exception";
        case ReplyFault::WrongFunction:
            return "wrong-function";
        case ReplyFault::OtherRequest:
            return "other-request";
        case ReplyFault::EchoOnly:
            return "echo-only";
    }
    return "unknown";
}

ReplyVerdict JudgeReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received) {
    ReplyVerdict v;
    v.expectedBytes = ReplyLengthFor(request);
    if (received.empty()) {
        v.fault = ReplyFault::Silence;
        return v;
    }
    if (!Whole(received)) {
        const bool exceptionFromUnit = request.size() >= 2 && received.size() >= 2 &&
                                       received[0] == request[0] &&
                                       received[1] == (request[1] | ExceptionBit);
        const bool replySized = received.size() == v.expectedBytes ||
                                (exceptionFromUnit && received.size() == ExceptionReplyBytes);
        v.fault = replySized ? ReplyFault::BadChecksum : ReplyFault::WrongLength;
        return v;
    }
    if (MalformedFrame(received)) {
        v.fault = ReplyFault::Malformed;
        return v;
    }
    if (request.size() < 6 || v.expectedBytes == 0) {
        // No request of this module: nothing can answer it.
        v.fault = ReplyFault::Malformed;
        return v;
    }
    if (received[0] != request[0]) {
        v.fault = ReplyFault::WrongUnit;
        return v;
    }
    if (received[1] == (request[1] | ExceptionBit)) {
        v.fault = ReplyFault::Exception;
        v.exceptionCode = received[2];
        return v;
    }
    if (received[1] != request[1]) {
        v.fault = ReplyFault::WrongFunction;
        return v;
    }
    // Same unit, same function, well-formed: it answers this request only if it carries what was asked.
    const bool answers = request[1] == ReadHoldingRegisters
                             ? received.size() == v.expectedBytes
                             : std::equal(received.begin() + 2, received.begin() + 6, request.begin() + 2);
    v.fault = answers ? ReplyFault::None : ReplyFault::OtherRequest;
    return v;
}

std::optional<std::size_t> ReplyFrameLength(std::span<const std::uint8_t> head) {
    if (head.size() < 2)
        return std::nullopt;
    const std::uint8_t f = head[1];
    if (f & ExceptionBit)
        return ExceptionReplyBytes;
    if (f == ReadHoldingRegisters) {
        if (head.size() < 3)
            return std::nullopt;
        return ReadReplyOverhead + head[2];
    }
    if (IsWriteFunction(f))
        return WriteReplyBytes;
    return std::nullopt;
}

std::optional<std::vector<std::uint16_t>> DecodeReadReply(std::span<const std::uint8_t> received) {
    if (received.size() < ReadReplyOverhead || received[1] != ReadHoldingRegisters || !Whole(received) ||
        MalformedFrame(received))
        return std::nullopt;
    // Address, function, byte count, n registers high byte first, checksum.
    const std::size_t n = received[2] / 2;
    std::vector<std::uint16_t> registers(n);
    for (std::size_t i = 0; i < n; ++i)
        registers[i] = static_cast<std::uint16_t>(received[3 + 2 * i] << 8 | received[4 + 2 * i]);
    return registers;
}

bool CheckReply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received) {
    // The bytes as one reply: no echo taken off, nothing set aside.
    return SortReceived(request, received, LineEcho::Clean, Foreign::Judged).accepted;
}

PanelState ParseReadReply(std::span<const std::uint8_t> received, PanelState state) {
    const auto registers = DecodeReadReply(received);
    if (!registers || (registers->size() != RegisterCount && !IsShortRead(registers->size())))
        return state;
    return ApplyReadRegisters(*registers, std::move(state));
}

PanelState ApplyReadRegisters(std::span<const std::uint16_t> registers, PanelState state) {
    // In ascending order, so register 2 finds register 1 in PwmFreq.
    for (std::size_t i = 0; i < registers.size(); ++i)
        state = ApplyReadBack(std::move(state), static_cast<int>(i), registers[i]);
    return state;
}

}  // namespace sgpanel
