#pragma once

// What the fuzz targets share: a broken promise aborts (libFuzzer keeps the input that did it), an
// input reader that takes the fuzzer's bytes apart, and the checksum and trace text worked out again
// here in the plainest form, so a target never checks the protocol against itself.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sgpanel::fuzz {

inline void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// Takes the fuzzer's bytes from the front; past the end every take is empty or zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    bool Empty() const { return data_.empty(); }
    std::uint8_t Byte() {
        if (data_.empty()) {
            return 0;
        }
        const std::uint8_t b = data_.front();
        data_ = data_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> Bytes(std::size_t n) {
        const auto part = data_.first(std::min(n, data_.size()));
        data_ = data_.subspan(part.size());
        return part;
    }
    std::span<const std::uint8_t> Rest() { return Bytes(data_.size()); }

private:
    std::span<const std::uint8_t> data_;
};

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// CRC-16/MODBUS with the register kept as one 16-bit number: XOR in the byte, then eight times shift
// right and XOR 0xA001 when the bit shifted out was 1.
inline std::uint16_t ReferenceCrc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// The last two bytes are the checksum of the rest, low byte first.
inline bool ReferenceChecksumHolds(std::span<const std::uint8_t> frame) {
    if (frame.size() < 3) {
        return false;
    }
    const std::uint16_t crc = ReferenceCrc16(frame.first(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

inline std::vector<std::uint8_t> ReferenceSeal(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame(body.begin(), body.end());
    const std::uint16_t crc = ReferenceCrc16(body);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

inline std::string ReferenceTrace(std::span<const std::uint8_t> bytes) {
    std::string text;
    char three[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(three, sizeof three, "%02X ", b);
        text += three;
    }
    return text;
}

}  // namespace sgpanel::fuzz
