#pragma once

// Parameter codec: panel field texts <-> staged register values, by the register map
// (protocol/register_map.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/register_map.h"

namespace sgpanel {

// The panel control that shows the field: "Text3" … "Text13".
std::string_view FieldName(Field field);

// A number exactly as written in a field: sign, digits and decimal places, never rounded through binary.
// value = (negative ? -1 : 1) × digits × 10^-scale; `digits` holds decimal digits only (may be long).
struct Decimal {
    bool negative = false;
    std::string digits;
    int scale = 0;
};

// An optional "-", digits, at most one ".", at least one digit: "5", "0.01", ".5", "5.", "-3".
// Anything else (blanks, "+", exponents, separators, "") is no number.
std::optional<Decimal> ReadNumber(std::string_view text);

// Rounds by the decimal digits to the mask's places, an exact half away from zero; at least one digit
// before the point, no minus sign on a result that rounds to zero.
std::string FormatMask(const Decimal& x, Mask mask);
// The same for a field text; no value when the text is no number.
std::optional<std::string> FormatMask(std::string_view text, Mask mask);

// The texts of the parameter fields (Text3 … Text13) indexed by Field, and the device baud's text (Combo6).
struct PanelFields {
    std::array<std::string, FieldCount> text{};
    std::string baud;

    std::string& operator[](Field f) { return text[static_cast<std::size_t>(f)]; }
    const std::string& operator[](Field f) const { return text[static_cast<std::size_t>(f)]; }
    friend bool operator==(const PanelFields&, const PanelFields&) = default;
};

// Everything the codec and the read-back write: field texts, staged values and the output state
// (1 = on, 0 = off). The switch's caption and lamp are rendered from OutState alone.
struct PanelState {
    PanelFields fields;
    StagedValues staged;
    std::int16_t OutState = 0;
    friend bool operator==(const PanelState&, const PanelState&) = default;
};

// Start defaults of Text3 … Text13, rewritten with their masks; Combo6 is left as it is.
PanelFields ApplyStartDefaults(PanelFields fields);

// Empty-field defaults, clamps (upper, then lower reading what the upper step left), then the mask rewrite
// of Text3 … Text12. Stops at the first field that holds no number and names it in `failed`; the fields
// before it keep their new texts.
struct NormaliseResult {
    PanelFields fields;
    std::optional<Field> failed;
};
NormaliseResult NormaliseFields(PanelFields fields);

// A field text the clamps leave as it is: empty (the default), or a number from the field's lower bound
// to its upper one (0 to 100 for the duty, which has no lower clamp but takes no negative value).
bool WithinRange(Field field, std::string_view text);

// Staged values from normalised fields, each field rounded by its display mask and scaled into the slot
// its row of RegisterMap names. BaudCode keeps `previous`'s value when the baud text matches no baud text.
// No value when a field holds no number (NormaliseFields has not succeeded on these fields), or when a
// whole-number field (the frequency, the work mode, the sine frequency) does not fit its staged type. Fields
// NormaliseFields has accepted are always staged: a negative duty of any length gives a negative PwmDuty
// (minus infinity past the range of a double), which BuildSetAllRequest refuses.
std::optional<StagedValues> StageRegisters(const PanelFields& fields, const StagedValues& previous);

// The read-back rule of one register of RegisterMap (registers past it change nothing). The frequency's
// low word relies on its high word having been applied just before it; should PwmFreq × 65536 + v not
// fit 64 bits (the low word applied without a fresh high word), the low word changes nothing.
PanelState ApplyReadBack(PanelState state, int reg, std::uint16_t v);

// The output switch: caption "ON" and a green lamp exactly when OutState is 1.
std::string_view OutputCaption(std::int16_t OutState);
bool OutputLampOn(std::int16_t OutState);
// The output command's flip: "ON" becomes off (0), any other face becomes on (1).
std::int16_t FlipOutput(std::int16_t OutState);

}  // namespace sgpanel
