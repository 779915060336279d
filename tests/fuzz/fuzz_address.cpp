// The address texts (the slave address box and the new address of the address change) through the four
// request builders: the boxes are editable, so any text can reach them.
//
// Input: the output state's low bit, then the address text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/requests.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

// Blanks (space, tab) around, then decimal digits worth 0 … 255, leading zeros allowed.
std::optional<int> ReferenceAddress(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    const auto significant = text.find_first_not_of('0');
    const std::string_view digits = significant == std::string_view::npos ? "0" : text.substr(significant);
    if (digits.size() > 3) {
        return std::nullopt;
    }
    const int value = std::stoi(std::string(digits));
    return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

// The complete frame of a body, checked against the reference checksum.
Frame Sealed(const RequestBody& body, std::size_t bodyBytes) {
    Require(body.lastIndex + 1u == bodyBytes && body.buffer.size() > body.lastIndex, "the body's length");
    const Frame frame = AddCrc16(body.buffer, body.lastIndex);
    Require(fuzz::ReferenceChecksumHolds(frame), "the frame is sealed with its checksum");
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::int16_t OutState = in.Byte() & 1;
    const std::string text(fuzz::AsText(in.Rest()));

    const std::optional<int> expected = ReferenceAddress(text);
    const std::optional<std::uint8_t> got = ByteFromText(text);
    Require(got.has_value() == expected.has_value() && (!got || *got == *expected),
            "an address is blanks, digits worth 0 … 255, blanks");

    StagedValues staged;
    staged.PwmVolt = 100;
    staged.PwmFreqLow = 1000;
    staged.PwmDuty = 50;
    const auto setAll = BuildSetAllRequest(text, staged);
    const auto readAll = BuildReadAllRequest(text);
    const auto output = BuildOutputRequest(text, OutState);
    const auto change = BuildAddressChangeRequest(text);
    Require(setAll.has_value() == got.has_value() && readAll.has_value() == got.has_value() &&
                output.has_value() == got.has_value() && change.has_value() == got.has_value(),
            "every builder takes exactly the addresses ByteFromText takes");
    if (!got) {
        return 0;
    }
    const Frame s = Sealed(*setAll, 33), r = Sealed(*readAll, 6), o = Sealed(*output, 6),
                c = Sealed(*change, 6);
    Require(s[0] == *got && s[1] == 0x10, "set-all: the slave address, function 16");
    Require(r == Frame({*got, 0x03, 0x00, 0x00, 0x00, 0x0E, r[6], r[7]}), "read-all: registers 0 … 13");
    Require(o == Frame({*got, 0x06, 0x00, 0x0D, 0x00, static_cast<std::uint8_t>(OutState), o[6], o[7]}),
            "output: register 13 = OutState");
    Require(c == Frame({0x00, 0x06, 0x00, 0x00, 0x00, *got, c[6], c[7]}),
            "address change: broadcast, register 0 = the new address");
    return 0;
}
