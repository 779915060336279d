#include "module.h"

#include <array>

namespace sgsim {

namespace {

constexpr std::array<int, 6> BaudCodes{4800, 9600, 19200, 38400, 57600, 115200};

struct Range {
    std::uint32_t low;
    std::uint32_t high;
};

// Register units as the panel scales them: tenths of a volt, hertz, percent, milliseconds, hundredths.
// Registers 1 and 2 are checked together as one frequency.
constexpr std::array<Range, RegisterCount> PanelRanges{{
    {10, 240},    // 0: PWM voltage 1.0 ... 24.0 V
    {0, 2},       // 1: whole 65536 Hz steps of the PWM frequency
    {0, 65535},   // 2: the rest of the PWM frequency
    {0, 100},     // 3: duty
    {0, 60000},   // 4: pulse DT
    {0, 60000},   // 5: pulse HT (0 passes the panel's clamp)
    {0, 60000},   // 6: pulse LT
    {1, 60000},   // 7: pulse count
    {200, 1000},  // 8: voltage source 2.00 ... 10.00 V
    {400, 2000},  // 9: current source 4.00 ... 20.00 mA
    {0, 1005},    // 10: sine frequency
    {0, 4},       // 11: work mode
    {0, 5},       // 12: baud code
    {0, 1},       // 13: output off / on
}};

constexpr std::uint32_t MaxPwmFrequency = 150000;

std::uint16_t Word(std::span<const std::uint8_t> frame, std::size_t at) {
    return static_cast<std::uint16_t>(frame[at] << 8 | frame[at + 1]);
}

}  // namespace

std::string Hex(std::span<const std::uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += Digits[byte >> 4];
        text += Digits[byte & 0x0F];
    }
    return text;
}

std::string RegisterListText(const Registers& regs) {
    std::string text;
    for (std::uint16_t value : regs) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(value);
    }
    return text;
}

std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) {
        return std::nullopt;
    }
    switch (frame[1]) {
        case 0x03:
        case 0x06:
            return 8;  // unit, function, two words, checksum
        case 0x10:
            if (frame.size() < 7) {
                return std::nullopt;
            }
            return std::size_t{9} + frame[6];  // unit, function, start, count, byte count, data, checksum
        default:
            return std::nullopt;
    }
}

std::optional<int> BaudOfCode(std::uint16_t code) {
    if (code >= BaudCodes.size()) {
        return std::nullopt;
    }
    return BaudCodes[code];
}

std::optional<std::uint16_t> CodeOfBaud(int baud) {
    for (std::size_t code = 0; code < BaudCodes.size(); ++code) {
        if (BaudCodes[code] == baud) {
            return static_cast<std::uint16_t>(code);
        }
    }
    return std::nullopt;
}

bool WithinPanelRanges(std::span<const std::uint8_t> frame, const Registers& current) {
    if (frame.size() < 6) {
        return true;
    }
    const std::uint8_t function = frame[1];
    const std::uint16_t start = Word(frame, 2);
    Registers after = current;
    std::size_t count = 0;
    if (function == 0x06) {
        if (start >= RegisterCount) {
            return true;
        }
        after[start] = Word(frame, 4);
        count = 1;
    } else if (function == 0x10) {
        count = Word(frame, 4);
        if (frame.size() < 7 || count == 0 || start + count > RegisterCount || frame[6] != 2 * count ||
            frame.size() < 7 + 2 * count) {
            return true;
        }
        for (std::size_t i = 0; i < count; ++i) {
            after[start + i] = Word(frame, 7 + 2 * i);
        }
    } else {
        return true;
    }
    bool frequencyTouched = false;
    for (std::size_t reg = start; reg < start + count; ++reg) {
        if (after[reg] < PanelRanges[reg].low || after[reg] > PanelRanges[reg].high) {
            return false;
        }
        frequencyTouched = frequencyTouched || reg == 1 || reg == 2;
    }
    if (frequencyTouched) {
        const std::uint32_t frequency = std::uint32_t{after[1]} * 65536 + after[2];
        if (frequency < 1 || frequency > MaxPwmFrequency) {
            return false;
        }
    }
    return true;
}

}  // namespace sgsim
