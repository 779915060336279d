// The eleven parameter field texts and the device baud text (Combo6) through normalisation, staging and
// the set-all builder: the operator types or pastes anything into them.
//
// Input: the texts of Text3 … Text13 and Combo6, one per line ('\n'); missing ones stay empty.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/requests.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

struct Range {
    int low, high;
};

// What each register of the set-all frame may carry once the fields are clamped: the field's range
// times the register's scale. Registers 1 and 2 are checked together as the frequency.
constexpr Range RegisterRange[13] = {
    {10, 240},  {0, 2},      {0, 65535},  {0, 100},  {0, 60000}, {0, 60000}, {0, 60000},
    {1, 60000}, {200, 1000}, {400, 2000}, {0, 1005}, {0, 4},     {0, 5},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PanelFields fields;
    std::size_t k = 0;
    for (std::size_t start = 0; k <= FieldCount && start <= text.size(); ++k) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (k < FieldCount) {
            fields.text[k] = std::string(part);
        } else {
            fields.baud = std::string(part);
        }
        start = end + 1;
    }

    const PanelFields input = fields;
    const NormaliseResult r = NormaliseFields(fields);
    Require(fields == input, "the input is not changed");
    if (r.failed) {
        Require(!ReadNumber(r.fields[*r.failed]), "the field named holds no number");
        return 0;
    }
    const NormaliseResult again = NormaliseFields(r.fields);
    Require(!again.failed && again.fields == r.fields, "normalising twice changes nothing");

    const auto staged = StageRegisters(r.fields, StagedValues{});
    Require(staged.has_value(), "normalised fields can always be staged");
    const auto body = BuildSetAllRequest("1", *staged);
    // Normalisation brings every register into 0 … 65535 but a negative duty (Text5 has no lower clamp).
    Require(body.has_value() == (staged->PwmDuty > -0.5), "only a negative duty stops the set-all frame");
    if (!body) {
        Require(staged->PwmDuty < 0, "a refused duty is negative");
        return 0;
    }
    Require(body->lastIndex == 32, "the set-all body is 33 bytes");
    const Frame frame = AddCrc16(body->buffer, body->lastIndex);
    Require(frame.size() == 35 && fuzz::ReferenceChecksumHolds(frame),
            "the set-all frame is 35 bytes, sealed");
    Require(AppendHex("", frame) == fuzz::ReferenceTrace(frame), "its trace text");
    int reg[13];
    for (int i = 0; i < 13; ++i) {
        reg[i] =
            frame[static_cast<std::size_t>(7 + 2 * i)] * 256 + frame[static_cast<std::size_t>(8 + 2 * i)];
        Require(reg[i] >= RegisterRange[i].low && reg[i] <= RegisterRange[i].high,
                "every register lies in its field's range");
    }
    const int frequency = reg[1] * 65536 + reg[2];
    Require(frequency >= 1 && frequency <= 150000, "the frequency lies in 1 … 150000 Hz");
    const auto baud = std::find(BaudTexts.begin(), BaudTexts.end(), fields.baud);
    Require(reg[12] == (baud == BaudTexts.end() ? 0 : baud - BaudTexts.begin()),
            "the baud code is Combo6's place in the list, else the previous code");
    return 0;
}
