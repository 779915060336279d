#include "protocol/requests.h"

#include <cmath>

#include "protocol/frame.h"

namespace sgpanel {

namespace {

// The zero-filled buffers the bodies are laid into; only bytes 0 … lastIndex go on the line.
constexpr std::size_t SetAllBuffer = 65;
constexpr std::size_t ReadAllBuffer = 6;
constexpr std::size_t OutputBuffer = 13;
constexpr std::size_t AddressChangeBuffer = 6;

// Nearest whole number, a tie to the even neighbour, so 434.99999999999994 (4.35 mA × 100) is 435 and
// never truncated to 434. The result must be a register value.
std::optional<std::uint16_t> RegisterValue(double x) {
    if (!std::isfinite(x)) {
        return std::nullopt;
    }
    double r = std::floor(x);
    const double rest = x - r;  // exact for every x of 0 or more (Sterbenz), the only values that can pass
    if (rest > 0.5 || (rest == 0.5 && std::fmod(r, 2.0) != 0.0)) {
        r += 1;
    }
    if (r < 0 || r > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(r);
}

std::optional<std::uint16_t> RegisterValue(std::int64_t x) {
    if (x < 0 || x > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(x);
}

// Modbus registers travel high byte first.
void PutRegister(Frame& body, std::size_t at, std::uint16_t v) {
    body[at] = static_cast<std::uint8_t>(v >> 8);
    body[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

RequestBody SixByteBody(std::size_t bufferSize, std::uint8_t address, std::uint8_t function,
                        std::uint16_t reg, std::uint16_t value) {
    RequestBody r{Frame(bufferSize, 0), 5};
    r.buffer[0] = address;
    r.buffer[1] = function;
    PutRegister(r.buffer, 2, reg);
    PutRegister(r.buffer, 4, value);
    return r;
}

// The register value of word `word` of `p` (the frequency's high word first), from the staged value its
// row's slot names.
std::optional<std::uint16_t> StagedRegister(const StagedValues& s, const Parameter& p, std::size_t word) {
    if (p.staged.real) {
        return RegisterValue(s.*p.staged.real);
    }
    if (p.staged.whole) {
        return RegisterValue(std::int64_t{s.*p.staged.whole});
    }
    return RegisterValue(std::int64_t{s.*p.staged.words[word]});
}

}  // namespace

std::optional<std::uint8_t> ByteFromText(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) {  // stop early so a long run of digits cannot overflow
            return std::nullopt;
        }
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<SetAllRegisterValues> SetAllRegisters(const StagedValues& staged) {
    SetAllRegisterValues out{};
    for (const Parameter& p : RegisterMap) {
        if (p.reg >= SetAllCount) {
            continue;  // the output, written on its own
        }
        for (std::size_t word = 0; word < p.count; ++word) {
            const auto value = StagedRegister(staged, p, word);
            if (!value) {
                return std::nullopt;
            }
            out[p.reg + word] = *value;
        }
    }
    return out;
}

std::optional<RequestBody> BuildSetAllRequest(std::string_view slaveAddressText, const StagedValues& staged) {
    const auto registers = SetAllRegisters(staged);
    if (!registers) {
        return std::nullopt;
    }
    return BuildSetAllRequest(slaveAddressText, *registers);
}

std::optional<RequestBody> BuildSetAllRequest(std::string_view slaveAddressText,
                                              const SetAllRegisterValues& registers) {
    const auto address = ByteFromText(slaveAddressText);
    if (!address) {
        return std::nullopt;
    }
    RequestBody r{Frame(SetAllBuffer, 0), 32};
    r.buffer[0] = *address;
    r.buffer[1] = WriteMultipleRegisters;
    PutRegister(r.buffer, 2, 0);
    PutRegister(r.buffer, 4, static_cast<std::uint16_t>(SetAllCount));
    r.buffer[6] = static_cast<std::uint8_t>(2 * SetAllCount);
    for (std::size_t i = 0; i < SetAllCount; ++i) {
        PutRegister(r.buffer, 7 + 2 * i, registers[i]);
    }
    return r;
}

std::optional<RequestBody> BuildReadAllRequest(std::string_view slaveAddressText) {
    const auto address = ByteFromText(slaveAddressText);
    if (!address) {
        return std::nullopt;
    }
    return SixByteBody(ReadAllBuffer, *address, ReadHoldingRegisters, 0,
                       static_cast<std::uint16_t>(RegisterCount));
}

std::optional<RequestBody> BuildReadOutputRequest(std::string_view slaveAddressText) {
    const auto address = ByteFromText(slaveAddressText);
    if (!address) {
        return std::nullopt;
    }
    return SixByteBody(ReadAllBuffer, *address, ReadHoldingRegisters,
                       static_cast<std::uint16_t>(OutputRegister), 1);
}

std::optional<RequestBody> BuildOutputRequest(std::string_view slaveAddressText, std::int16_t OutState) {
    const auto address = ByteFromText(slaveAddressText);
    // The output register knows only on (1) and off (0).
    if (!address || (OutState != 0 && OutState != 1)) {
        return std::nullopt;
    }
    return SixByteBody(OutputBuffer, *address, WriteSingleRegister,
                       static_cast<std::uint16_t>(OutputRegister), static_cast<std::uint16_t>(OutState));
}

std::optional<RequestBody> BuildAddressChangeRequest(std::string_view newAddressText) {
    const auto address = ByteFromText(newAddressText);
    if (!address) {
        return std::nullopt;
    }
    // Register 0 written at the broadcast address is the module's bus address, not the PWM voltage.
    return SixByteBody(AddressChangeBuffer, BroadcastAddress, WriteSingleRegister, 0, *address);
}

}  // namespace sgpanel
