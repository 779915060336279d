#pragma once

// Frame checksum and trace text: the two helpers every request and reply passes through; and the Modbus
// function codes the requests carry and the replies are judged by.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sgpanel {

// A request body, a complete request or a received reply, as bytes on the line.
using Frame = std::vector<std::uint8_t>;

// The Modbus function codes (Modbus Application Protocol V1.1b3, 6.x). The module takes the first three;
// the coil writes are known only so that a reply carrying one is told apart from a reply to our request.
inline constexpr std::uint8_t ReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t WriteSingleCoil = 0x05;
inline constexpr std::uint8_t WriteSingleRegister = 0x06;
inline constexpr std::uint8_t WriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t WriteMultipleRegisters = 0x10;
// An exception reply carries the request's function code with this bit set.
inline constexpr std::uint8_t ExceptionBit = 0x80;
// A request to address 0 goes to every module, and none answers it.
inline constexpr std::uint8_t BroadcastAddress = 0x00;

// Returns bytes 0 … lastIndex of `frame` followed by their CRC-16/MODBUS, low byte first (lastIndex + 3
// bytes). Bytes past lastIndex are ignored. Precondition: frame.size() > lastIndex; a violation throws
// std::out_of_range rather than reading past the buffer.
Frame AddCrc16(std::span<const std::uint8_t> frame, std::uint8_t lastIndex);

// Returns `text` followed by the trace text of `bytes`: two upper-case hex digits and one space per byte.
std::string AppendHex(std::string_view text, std::span<const std::uint8_t> bytes);

}  // namespace sgpanel
