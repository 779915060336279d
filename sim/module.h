#pragma once

// The module's side of the register map: which written values a careful module accepts, the baud codes of
// register 12, and the texts of the trace.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "options.h"

namespace sgsim {

// "01 03 00 00": two upper-case hex digits per byte, single spaces.
std::string Hex(std::span<const std::uint8_t> bytes);

// "100,0,1000,...": the form --regs takes, so a trace line can be fed back as a start.
std::string RegisterListText(const Registers& regs);

// Length of a whole request frame (checksum included) of functions 3, 6 and 16 from its first bytes; no
// value for other functions or when too few bytes are given to tell.
std::optional<std::size_t> RequestLength(std::span<const std::uint8_t> frame);

// Line rate of a register-12 baud code 0 ... 5, and the code of a rate.
std::optional<int> BaudOfCode(std::uint16_t code);
std::optional<std::uint16_t> CodeOfBaud(int baud);

// For a write request (function 6 or 16) inside registers 0 ... 13: whether every register it leaves
// behind lies in the range the panel itself keeps the field in. Other requests pass; libmodbus answers
// the malformed and out-of-map ones itself.
bool WithinPanelRanges(std::span<const std::uint8_t> frame, const Registers& current);

}  // namespace sgsim
