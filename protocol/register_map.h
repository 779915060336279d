#pragma once

// The module's register map: for each of its parameters the holding registers it lives in, the panel
// control that shows it, sgctl's name for it, its scale, display mask and range. This table is the only
// place that says which register is which; the codec, the request builders, sgctl and the panel read it.
// Nothing here converts a value: that is the codec's (protocol/codec.h).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace sgpanel {

// The parameter fields, in field order (the order of normalisation and of the failure report).
enum class Field : std::size_t {
    Text3,
    Text4,
    Text5,
    Text6,
    Text7,
    Text8,
    Text9,
    Text10,
    Text11,
    Text12,
    Text13
};
inline constexpr std::size_t FieldCount = 11;

// Display masks "0", "0.0", "0.00", "0.000".
enum class Mask { Units, Tenths, Hundredths, Thousandths };

// The device baud list of Combo6 (and of Combo2): entry k is baud code k.
inline constexpr std::array<std::string_view, 6> BaudTexts{"4800",  "9600",  "19200",
                                                           "38400", "57600", "115200"};

struct Parameter {
    std::string_view name;       // sgctl's and the parameter files' name
    std::string_view control;    // the panel control that shows it
    std::optional<Field> field;  // none for the device baud (Combo6) and the output switch
    std::size_t reg;             // its first register
    std::size_t count;           // how many registers it spans, high word first
    int places;                  // register value = field × 10^places
    Mask mask;                   // display mask of the field, after a set and after a read
    int maxInputLength;          // of the field's typing; 0: no limit
    std::string_view startDefault;
    std::string_view emptyDefault;
    // The range. A field text above `high` becomes `high`; one below `low` becomes `lowText`. For the baud
    // and the output it is the range of codes the module knows, and nothing is clamped; they have no
    // mask, input length or defaults either (Units, 0 and "" stand there).
    int low, high;
    std::optional<std::string_view> lowText;  // none: no lower clamp (the duty)
};

// Rows in the panel's field order, Text3 … Text13, then the baud and the output: the order every list of
// parameters is printed in. That puts the work mode (Text12, register 11) before the sine frequency
// (Text13, register 10).
//
// Four lower clamps test one bound and put back another text: a negative pulse time becomes 10 ms, a
// negative work mode or sine frequency becomes 1, while 0 itself passes. The duty has no lower clamp,
// but a negative duty is no register value: 0 is the floor of its range. The frequency needs two
// registers: whole 65536 Hz steps, then the rest.
inline constexpr std::array<Parameter, FieldCount + 2> RegisterMap{{
    {"pwm-volt", "Text3", Field::Text3, 0, 1, 1, Mask::Tenths, 4, "10", "10", 1, 24, "1"},
    {"pwm-freq", "Text4", Field::Text4, 1, 2, 0, Mask::Units, 6, "1000", "1000", 1, 150000, "1"},
    {"pwm-duty", "Text5", Field::Text5, 3, 1, 0, Mask::Units, 3, "50", "50", 0, 100, std::nullopt},
    {"pulse-dt", "Text6", Field::Text6, 4, 1, 3, Mask::Thousandths, 6, "0", "0", 0, 60, "0"},
    {"pulse-ht", "Text7", Field::Text7, 5, 1, 3, Mask::Thousandths, 6, "0.01", "0.01", 0, 60, "0.01"},
    {"pulse-lt", "Text8", Field::Text8, 6, 1, 3, Mask::Thousandths, 6, "0.01", "0.01", 0, 60, "0.01"},
    {"pulse-num", "Text9", Field::Text9, 7, 1, 0, Mask::Units, 6, "50", "50", 1, 60000, "1"},
    {"volt-source", "Text10", Field::Text10, 8, 1, 2, Mask::Hundredths, 6, "5", "2", 2, 10, "2"},
    {"curr-source", "Text11", Field::Text11, 9, 1, 2, Mask::Hundredths, 6, "4", "4", 4, 20, "4"},
    {"work-mode", "Text12", Field::Text12, 11, 1, 0, Mask::Units, 1, "1", "1", 0, 4, "1"},
    {"sine-freq", "Text13", Field::Text13, 10, 1, 0, Mask::Units, 0, "50", "50", 0, 1005, "1"},
    {"baud", "Combo6", std::nullopt, 12, 1, 0, Mask::Units, 0, "", "", 0, BaudTexts.size() - 1, std::nullopt},
    {"output", "Command5", std::nullopt, 13, 1, 0, Mask::Units, 0, "", "", 0, 1, std::nullopt},
}};

// Rows 0 … 10 are the fields in field order, so a field's row is found by its index.
static_assert([] {
    for (std::size_t i = 0; i < FieldCount; ++i) {
        if (RegisterMap[i].field != static_cast<Field>(i))
            return false;
    }
    return true;
}());

constexpr const Parameter& ParameterOf(Field field) {
    return RegisterMap[static_cast<std::size_t>(field)];
}

// The row of sgctl's name; nullptr for a name that names nothing.
constexpr const Parameter* ParameterNamed(std::string_view name) {
    for (const Parameter& p : RegisterMap) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

// The row that holds register `reg`; nullptr past the map.
constexpr const Parameter* ParameterAt(std::size_t reg) {
    for (const Parameter& p : RegisterMap) {
        if (reg >= p.reg && reg < p.reg + p.count)
            return &p;
    }
    return nullptr;
}

// How many registers the module has: they are numbered from 0.
inline constexpr std::size_t RegisterCount = [] {
    std::size_t end = 0;
    for (const Parameter& p : RegisterMap) end = p.reg + p.count > end ? p.reg + p.count : end;
    return end;
}();

// Each register belongs to exactly one row: none is left out and none is shared.
static_assert([] {
    for (std::size_t reg = 0; reg < RegisterCount; ++reg) {
        int rows = 0;
        for (const Parameter& p : RegisterMap) rows += reg >= p.reg && reg < p.reg + p.count;
        if (rows != 1)
            return false;
    }
    return true;
}());

inline constexpr std::size_t BaudRegister = ParameterNamed("baud")->reg;
inline constexpr std::size_t OutputRegister = ParameterNamed("output")->reg;

// The set-all request writes one run from register 0 up to the output's, which is written on its own (it
// is the switch, and a parameter write must not flip it): so the output's register must be the last.
static_assert(OutputRegister == RegisterCount - 1);
inline constexpr std::size_t SetAllCount = OutputRegister;

// sgctl's names in the rows' order; every result is printed in this order.
inline constexpr auto ParameterNames = [] {
    std::array<std::string_view, RegisterMap.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = RegisterMap[i].name;
    return names;
}();

// Maximum input lengths of Text3 … Text13; 0 means no limit (Text13).
inline constexpr auto MaxInputLength = [] {
    std::array<int, FieldCount> lengths{};
    for (std::size_t i = 0; i < FieldCount; ++i) lengths[i] = RegisterMap[i].maxInputLength;
    return lengths;
}();

}  // namespace sgpanel
