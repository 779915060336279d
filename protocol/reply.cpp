#include "protocol/reply.h"

#include <algorithm>
#include <array>
#include <optional>

#include "protocol/modbus.h"

namespace sgpanel {

namespace {

// Trace-text lengths of the replies the panel knows: function-3 replies of 14, 13, 8, 7, 6, 5 and 1
// registers (5 + 2n bytes) and the 8-byte replies of function 6 and 16.
constexpr std::array<std::size_t, 8> AcceptedLengths{99, 93, 63, 57, 51, 45, 24, 21};
constexpr std::array<std::size_t, 7> ReadReplyLengths{99, 93, 63, 57, 51, 45, 21};
constexpr std::size_t PrefixLength = 5;  // "AA FF": slave address and function code
constexpr std::uint8_t ReadHoldingRegisters = 0x03;

template <std::size_t N>
bool OneOf(const std::array<std::size_t, N>& list, std::size_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The bytes of a text exactly as AppendHex writes it: per byte two upper-case hex digits and a space.
// The receive path only ever produces that form, so anything else is refused rather than half-read.
std::optional<Frame> BytesOfTrace(std::string_view text) {
    if (text.size() % 3 != 0) {
        return std::nullopt;
    }
    Frame bytes;
    bytes.reserve(text.size() / 3);
    for (std::size_t i = 0; i < text.size(); i += 3) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0 || text[i + 2] != ' ') {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// The last two bytes, low byte first, are the CRC-16/MODBUS of all the bytes before them.
bool ChecksumHolds(const Frame& bytes) {
    if (bytes.size() < 3 || bytes.size() - 3 > 255) {
        return false;
    }
    return AddCrc16(bytes, static_cast<std::uint8_t>(bytes.size() - 3)) == bytes;
}

}  // namespace

bool CheckReply(std::string_view SendStr, std::string_view ReceStr) {
    if (SendStr.substr(0, PrefixLength) != ReceStr.substr(0, PrefixLength)) {
        return false;
    }
    if (!OneOf(AcceptedLengths, ReceStr.size())) {
        return false;
    }
    const auto bytes = BytesOfTrace(ReceStr);
    return bytes && ChecksumHolds(*bytes);
}

PanelState ParseReadReply(std::string_view ReceStr, PanelState state) {
    if (!OneOf(ReadReplyLengths, ReceStr.size())) {
        return state;
    }
    const auto bytes = BytesOfTrace(ReceStr);
    if (!bytes || (*bytes)[1] != ReadHoldingRegisters || !ChecksumHolds(*bytes)) {
        return state;
    }
    // Address, function, byte count, n registers high byte first, checksum: only the n registers that
    // are really there are applied, in ascending order so register 2 finds register 1 in PwmFreq.
    const std::size_t n = (bytes->size() - 5) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(((*bytes)[3 + 2 * i] << 8) | (*bytes)[4 + 2 * i]);
        state = ApplyReadBack(std::move(state), static_cast<int>(i), v);
    }
    return state;
}

}  // namespace sgpanel
