#pragma once

// The request bodies: set-all, read-all, the read of the output state, output and address change. Each
// builder returns a whole body or nothing; it never returns a partial one.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/frame.h"

namespace sgpanel {

// `buffer` is the zero-filled build buffer; only bytes 0 … lastIndex are the body (pass both to AddCrc16).
struct RequestBody {
    Frame buffer;
    std::uint8_t lastIndex = 0;
};

// An address text: blanks around it ignored, then one or more decimal digits worth 0 … 255 ("007" is 7).
std::optional<std::uint8_t> ByteFromText(std::string_view text);

// The set-all request writes every register below the output's (SetAllCount, protocol/register_map.h);
// the output state is written on its own.
using SetAllRegisterValues = std::array<std::uint16_t, SetAllCount>;

// The set-all registers from the staged values, each where the register map puts it; fails on a value outside
// 0 … 65535 after rounding (a negative duty).
std::optional<SetAllRegisterValues> SetAllRegisters(const StagedValues& staged);

// Function 16, the set-all registers from the staged values, to the address in `slaveAddressText`. Fails on a
// bad address text or a register value outside 0 … 65535 after rounding (a negative duty).
std::optional<RequestBody> BuildSetAllRequest(std::string_view slaveAddressText, const StagedValues& staged);
// The same with the register values given as they are (a module's own values written back unchanged).
std::optional<RequestBody> BuildSetAllRequest(std::string_view slaveAddressText,
                                              const SetAllRegisterValues& registers);
// Function 3, every register of the module.
std::optional<RequestBody> BuildReadAllRequest(std::string_view slaveAddressText);
// Function 3, the output's register alone: reads the output state back, which confirms an output command
// whose reply may have been only the line's echo.
std::optional<RequestBody> BuildReadOutputRequest(std::string_view slaveAddressText);
// Function 6, the output's register = OutState.
std::optional<RequestBody> BuildOutputRequest(std::string_view slaveAddressText, std::int16_t OutState);
// Function 6 at the broadcast address 0, register 0 = the new address.
std::optional<RequestBody> BuildAddressChangeRequest(std::string_view newAddressText);

}  // namespace sgpanel
