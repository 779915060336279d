#pragma once

// Frame checksum and trace text: the two helpers every request and reply passes through.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sgpanel {

// A request body, a complete request or a received reply, as bytes on the line.
using Frame = std::vector<std::uint8_t>;

// Returns bytes 0 … lastIndex of `frame` followed by their CRC-16/MODBUS, low byte first (lastIndex + 3
// bytes). Bytes past lastIndex are ignored. Precondition: frame.size() > lastIndex; a violation throws
// std::out_of_range rather than reading past the buffer.
Frame AddCrc16(std::span<const std::uint8_t> frame, std::uint8_t lastIndex);

// Returns `text` followed by the trace text of `bytes`: two upper-case hex digits and one space per byte.
std::string AppendHex(std::string_view text, std::span<const std::uint8_t> bytes);

}  // namespace sgpanel
