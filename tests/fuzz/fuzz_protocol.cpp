// Fuzzes the reply path (CheckReply, ParseReadReply) and the set path (NormaliseFields, StageRegisters,
// BuildSetAllRequest, AddCrc16), and checks the promises the panel relies on, not only the absence of
// crashes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/modbus.h"
#include "protocol/reply.h"
#include "protocol/requests.h"

namespace {

using namespace sgpanel;

// Unlike assert, this still checks and aborts when NDEBUG is defined.
void Require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// The baseline for ParseReadReply: a result equal to it counts as nothing decoded, so every
// comparison must start from this same state.
PanelState SomeState() {
    PanelState s;
    s.fields = ApplyStartDefaults({});
    s.fields.Combo6 = "9600";
    s.staged.PwmFreq = 5;
    s.OutState = 1;
    return s;
}

// Raw text and the same bytes as trace text, with and without a good checksum.
void ReplyPath(std::string_view data) {
    const std::string SendStr = "01 03 00 00 00 0E C4 0E ";
    const PanelState before = SomeState();

    const bool rawAccepted = CheckReply(SendStr, data);
    if (rawAccepted) {
        Require(data.size() % 3 == 0, "an accepted text is whole bytes of trace text");
    }
    // The decoder is given no request, so the check gets the data's own first five characters,
    // unit and function as in "01 03", in the request's place.
    if (ParseReadReply(data, before) != before) {
        Require(CheckReply(data.substr(0, 5), data), "whatever is decoded passes the check");
    }

    // AddCrc16 takes the last index as a uint8_t, so 256 bytes, last index 255, is the longest
    // body it can be given.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              std::min<std::size_t>(data.size(), 256));
    Frame frame(bytes.begin(), bytes.end());
    // With no bytes, size() - 1 would wrap and the cast would give last index 255 for an empty
    // frame.
    if (!frame.empty()) {
        frame = AddCrc16(frame, static_cast<std::uint8_t>(frame.size() - 1));
        const std::string text = AppendHex("", frame);
        const bool accepted = CheckReply(text.substr(0, 5), text);
        const std::size_t n = text.size();
        // Three characters stand for each byte: 99 is 33 bytes, a read reply of 14 registers (3 +
        // 28 + 2). The others down to 45 are 13, 8, 7, 6 and 5 registers, 21 is one register, and
        // 24 is the 8-byte reply to a write.
        const bool knownLength =
            n == 99 || n == 93 || n == 63 || n == 57 || n == 51 || n == 45 || n == 24 || n == 21;
        Require(accepted == knownLength, "a good frame is accepted exactly when its length is known");
        const PanelState parsed = ParseReadReply(text, before);
        // Sealing leaves at least three bytes, so frame[1] exists. The promise runs one way: a
        // read reply may also leave the state as it was.
        if (!(frame[1] == 0x03 && knownLength && n != 24)) {
            Require(parsed == before, "only a function-3 read reply changes the panel");
        }
        // Damage one checksum byte: never accepted, never decoded.
        std::string damaged = text;
        // The text ends in a space, so size() - 2 is the last digit of the checksum's second byte.
        // Swapping '0' for '1', and anything else for '0', makes sure it differs.
        damaged[damaged.size() - 2] = damaged[damaged.size() - 2] == '0' ? '1' : '0';
        Require(!CheckReply(damaged.substr(0, 5), damaged), "a damaged checksum is rejected");
        Require(ParseReadReply(damaged, before) == before, "a damaged reply is not decoded");
    }
}

void SetPath(std::string_view data) {
    PanelFields fields;
    std::size_t k = 0;
    // Takes up to FieldCount + 1 lines, the last into Combo6. Without a further '\n' the part ends
    // at the text's end and start moves past it, which stops the loop; a trailing '\n' still gives
    // one empty part.
    for (std::size_t start = 0; k <= FieldCount && start <= data.size(); ++k) {
        const std::size_t end = std::min(data.find('\n', start), data.size());
        const std::string_view part = data.substr(start, end - start);
        if (k < FieldCount) {
            fields.text[k] = std::string(part);
        } else {
            fields.Combo6 = std::string(part);
        }
        start = end + 1;
    }
    const PanelFields input = fields;
    const NormaliseResult r = NormaliseFields(fields);
    Require(fields == input, "the input is not changed");
    if (r.failed) {
        Require(!ReadNumber(r.fields[*r.failed]), "the field named holds no number");
        return;
    }
    const NormaliseResult again = NormaliseFields(r.fields);
    Require(!again.failed && again.fields == r.fields, "normalising twice changes nothing");

    const auto staged = StageRegisters(r.fields, StagedValues{});
    Require(staged.has_value(), "normalised fields can always be staged");
    // The limit is half a unit below zero: a duty of -0.4 must still give a body, -0.5 must not.
    const auto body = BuildSetAllRequest("1", *staged);
    // Normalisation brings every register into 0 … 65535 but a negative duty (Text5 has no lower clamp).
    Require(body.has_value() == (staged->PwmDuty > -0.5), "only a negative duty stops the set-all frame");
    if (body) {
        const Frame frame = AddCrc16(body->buffer, body->lastIndex);
        // Seven leading bytes, 13 registers of two bytes and the checksum make 7 + 26 + 2 = 35,
        // and three characters for each give 105.
        Require(frame.size() == 35, "the set-all frame is 35 bytes");
        const std::string text = AppendHex("", frame);
        Require(text.size() == 105, "its trace text is 105 characters");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first byte only picks the path, by its low bit, and is not part of the text that path
    // gets.
    if (data[0] & 1) {
        SetPath(rest);
    } else {
        ReplyPath(rest);
    }
    return 0;
}
