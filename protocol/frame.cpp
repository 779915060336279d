#include "protocol/frame.h"

#include <stdexcept>

namespace sgpanel {

Frame AddCrc16(std::span<const std::uint8_t> frame, std::uint8_t lastIndex) {
    if (frame.size() <= lastIndex) {
        throw std::out_of_range("AddCrc16: lastIndex lies past the end of the body");
    }
    const std::size_t n = lastIndex;
    Frame r(n + 3);
    // CRC-16/MODBUS, bit by bit: reflected polynomial 0xA001, register preset to 0xFFFF, no final XOR.
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i <= n; ++i) {
        r[i] = frame[i];
        crc ^= frame[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool out = (crc & 1U) != 0;
            crc >>= 1;
            if (out) {
                crc ^= 0xA001;
            }
        }
    }
    // The checksum is the one Modbus field sent low byte first.
    r[n + 1] = static_cast<std::uint8_t>(crc & 0xFF);
    r[n + 2] = static_cast<std::uint8_t>(crc >> 8);
    return r;
}

std::string AppendHex(std::string_view text, std::span<const std::uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 3 * bytes.size());
    out.append(text);
    for (const std::uint8_t v : bytes) {
        out.push_back(Digits[v >> 4]);
        out.push_back(Digits[v & 0x0F]);
        out.push_back(' ');
    }
    return out;
}

}  // namespace sgpanel
