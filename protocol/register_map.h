#pragma once

// The module's register map: for each of its parameters the holding registers it lives in, the panel
// control that shows it, sgctl's name for it, the staged value the set command derives for it, its
// scale, display mask and range. This table is the only place that says which register is which; the
// codec, the request builders, sgctl and the panel read it. Nothing here converts a value: that is the
// codec's (protocol/codec.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sgpanel {

// The parameter fields, in field order (the order of normalisation and of the failure report). The panel
// shows them in Text3 … Text13 (the `control` column below); the work mode comes before the sine
// frequency there.
enum class Field : std::size_t {
    PwmVolt,
    PwmFreq,
    PwmDuty,
    PulseDt,
    PulseHt,
    PulseLt,
    PulseNum,
    VoltSource,
    CurrSource,
    WorkMode,
    SineFreq
};
inline constexpr std::size_t FieldCount = 11;

// Display masks "0", "0.0", "0.00", "0.000".
enum class Mask { Units, Tenths, Hundredths, Thousandths };

// The device baud list of Combo6 (and of Combo2): entry k is baud code k.
inline constexpr std::array<std::string_view, 6> BaudTexts{"4800",  "9600",  "19200",
                                                           "38400", "57600", "115200"};

// Values derived by the set command, under the names the window knows them by; all zero when the window
// opens. PwmFreq is the working value of the frequency split and of the read-back rebuild, kept in 64 bits
// so a garbled register 1 cannot overflow it.
struct StagedValues {
    double PwmVolt = 0, PwmDuty = 0, PulseDt = 0, PulseHt = 0, PulseLt = 0, PulseNum = 0;
    double VoltSource = 0, CurrSource = 0;
    std::int64_t PwmFreq = 0;
    std::int32_t PwmFreqHigh = 0, PwmFreqLow = 0;
    std::int16_t SineFreq = 0, WorkMode = 0, BaudCode = 0;
    friend bool operator==(const StagedValues&, const StagedValues&) = default;
};

// Where a row's staged value is kept: exactly one of the three is set, none for the output (its state is
// no staged value of the set command).
struct StagedSlot {
    double StagedValues::*real = nullptr;                                 // field × 10^places, a double
    std::int16_t StagedValues::*whole = nullptr;                          // a 16-bit whole number
    std::array<std::int32_t StagedValues::*, 2> words{nullptr, nullptr};  // two registers, high word first
};
constexpr StagedSlot Real(double StagedValues::*m) {
    return {m, nullptr, {nullptr, nullptr}};
}
constexpr StagedSlot Whole(std::int16_t StagedValues::*m) {
    return {nullptr, m, {nullptr, nullptr}};
}
constexpr StagedSlot Words(std::int32_t StagedValues::*high, std::int32_t StagedValues::*low) {
    return {nullptr, nullptr, {high, low}};
}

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
    StagedSlot staged;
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
    {"pwm-volt", "Text3", Field::PwmVolt, 0, 1, 1, Mask::Tenths, 4, "10", "10", 1, 24, "1",
     Real(&StagedValues::PwmVolt)},
    {"pwm-freq", "Text4", Field::PwmFreq, 1, 2, 0, Mask::Units, 6, "1000", "1000", 1, 150000, "1",
     Words(&StagedValues::PwmFreqHigh, &StagedValues::PwmFreqLow)},
    {"pwm-duty", "Text5", Field::PwmDuty, 3, 1, 0, Mask::Units, 3, "50", "50", 0, 100, std::nullopt,
     Real(&StagedValues::PwmDuty)},
    {"pulse-dt", "Text6", Field::PulseDt, 4, 1, 3, Mask::Thousandths, 6, "0", "0", 0, 60, "0",
     Real(&StagedValues::PulseDt)},
    {"pulse-ht", "Text7", Field::PulseHt, 5, 1, 3, Mask::Thousandths, 6, "0.01", "0.01", 0, 60, "0.01",
     Real(&StagedValues::PulseHt)},
    {"pulse-lt", "Text8", Field::PulseLt, 6, 1, 3, Mask::Thousandths, 6, "0.01", "0.01", 0, 60, "0.01",
     Real(&StagedValues::PulseLt)},
    {"pulse-num", "Text9", Field::PulseNum, 7, 1, 0, Mask::Units, 6, "50", "50", 1, 60000, "1",
     Real(&StagedValues::PulseNum)},
    {"volt-source", "Text10", Field::VoltSource, 8, 1, 2, Mask::Hundredths, 6, "5", "2", 2, 10, "2",
     Real(&StagedValues::VoltSource)},
    {"curr-source", "Text11", Field::CurrSource, 9, 1, 2, Mask::Hundredths, 6, "4", "4", 4, 20, "4",
     Real(&StagedValues::CurrSource)},
    {"work-mode", "Text12", Field::WorkMode, 11, 1, 0, Mask::Units, 1, "1", "1", 0, 4, "1",
     Whole(&StagedValues::WorkMode)},
    {"sine-freq", "Text13", Field::SineFreq, 10, 1, 0, Mask::Units, 0, "50", "50", 0, 1005, "1",
     Whole(&StagedValues::SineFreq)},
    {"baud", "Combo6", std::nullopt, 12, 1, 0, Mask::Units, 0, "", "", 0, BaudTexts.size() - 1, std::nullopt,
     Whole(&StagedValues::BaudCode)},
    {"output", "Command5", std::nullopt, 13, 1, 0, Mask::Units, 0, "", "", 0, 1, std::nullopt, {}},
}};

// A field's display mask has as many decimals as its scale has zeros: the set command stages the field
// rounded by that mask, so field × 10^places is a whole register value within a double's rounding.
static_assert([] {
    for (const Parameter& p : RegisterMap) {
        if (p.field && static_cast<int>(p.mask) != p.places)
            return false;
    }
    return true;
}());

// A row of two registers keeps two words, a row of one a real or a whole number; only the output keeps none.
static_assert([] {
    for (const Parameter& p : RegisterMap) {
        const int kinds = (p.staged.real != nullptr) + (p.staged.whole != nullptr) +
                          (p.staged.words[0] != nullptr && p.staged.words[1] != nullptr);
        if (kinds != (p.name == "output" ? 0 : 1) || (p.count == 2) != (p.staged.words[0] != nullptr))
            return false;
    }
    return true;
}());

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
