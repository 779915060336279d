#pragma once

// Judging a received trace text against the request, and decoding an accepted read reply.

#include <string_view>

#include "protocol/codec.h"

namespace sgpanel {

// Accepted when the first five characters match the request's, the length is one of 99, 93, 63, 57, 51,
// 45, 24 or 21 characters, and the last two bytes are the CRC-16/MODBUS of the bytes before them.
// `ReceStr` must be trace text exactly as AppendHex writes it (upper-case digits, one space after each
// byte); any other text is rejected, never half-read.
bool CheckReply(std::string_view SendStr, std::string_view ReceStr);

// For a function-3 reply of 5 + 2n bytes (n = 1, 5, 6, 7, 8, 13 or 14) in well-formed trace text with a
// good checksum, applies the read-back of registers 0 … n-1 in order; any other text leaves the state as
// it was.
PanelState ParseReadReply(std::string_view ReceStr, PanelState state);

}  // namespace sgpanel
