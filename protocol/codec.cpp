#include "protocol/codec.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace sgpanel {

namespace {

// The fields in field order.
constexpr auto AllFields = [] {
    std::array<Field, FieldCount> fields{};
    for (std::size_t i = 0; i < FieldCount; ++i) fields[i] = static_cast<Field>(i);
    return fields;
}();

const Parameter& RuleOf(Field f) {
    return ParameterOf(f);
}

// The factor of a staged real: the field's value times 10^places is the register value.
double ScaleOf(Field f) {
    double scale = 1;
    for (int i = 0; i < RuleOf(f).places; ++i) scale *= 10;
    return scale;
}

int Places(Mask mask) {
    switch (mask) {
        case Mask::Units:
            return 0;
        case Mask::Tenths:
            return 1;
        case Mask::Hundredths:
            return 2;
        case Mask::Thousandths:
            return 3;
    }
    return 0;
}

bool IsZero(const Decimal& x) {
    return std::all_of(x.digits.begin(), x.digits.end(), [](char c) { return c == '0'; });
}

Decimal FromInteger(std::int64_t v, int scale = 0) {
    Decimal d;
    d.negative = v < 0;
    // Through unsigned so that the most negative value has a magnitude too.
    const std::uint64_t mag = d.negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    d.digits = std::to_string(mag);
    d.scale = scale;
    return d;
}

// The magnitude's digits at `scale` places, without leading zeros ("" for zero).
std::string Aligned(const Decimal& x, int scale) {
    std::string s = x.digits;
    s.append(static_cast<std::size_t>(scale - x.scale), '0');
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? std::string{} : s.substr(first);
}

// Exact comparison by decimal digits: negative, zero or positive as a < b, a = b, a > b.
int Compare(const Decimal& a, const Decimal& b) {
    const bool aZero = IsZero(a), bZero = IsZero(b);
    const int aSign = aZero ? 0 : (a.negative ? -1 : 1);
    const int bSign = bZero ? 0 : (b.negative ? -1 : 1);
    if (aSign != bSign) {
        return aSign < bSign ? -1 : 1;
    }
    if (aSign == 0) {
        return 0;
    }
    const int scale = std::max(a.scale, b.scale);
    const std::string am = Aligned(a, scale), bm = Aligned(b, scale);
    int mag = 0;
    if (am.size() != bm.size()) {
        mag = am.size() < bm.size() ? -1 : 1;
    } else {
        mag = am.compare(bm) < 0 ? -1 : (am == bm ? 0 : 1);
    }
    return aSign * mag;
}

// A masked text as a real. Only the duty has no lower clamp, so a pasted run of hundreds of digits can
// reach here; beyond the range of a double the value is the infinity of its sign, as IEEE rounding to
// nearest gives it, so that it is staged and then refused like any duty outside a register. (A masked
// text has at most three decimals: out of range is never an underflow.)
std::optional<double> ToDouble(std::string_view text) {
    // from_chars is locale-independent: the panel's "." must not depend on the desktop's number format.
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (end != text.data() + text.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        const double inf = std::numeric_limits<double>::infinity();
        return text.front() == '-' ? -inf : inf;
    }
    if (ec != std::errc{}) {
        return std::nullopt;
    }
    return v;
}

template <typename Int>
std::optional<Int> ToWhole(std::string_view text) {
    Int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

// ReadNumber of FormatMask of the field, as a real: the staged reals are taken from the rounded text.
std::optional<double> MaskedReal(const PanelFields& fields, Field f, Mask mask) {
    const auto text = FormatMask(fields[f], mask);
    return text ? ToDouble(*text) : std::nullopt;
}

template <typename Int>
std::optional<Int> MaskedWhole(const PanelFields& fields, Field f) {
    const auto text = FormatMask(fields[f], Mask::Units);
    return text ? ToWhole<Int>(*text) : std::nullopt;
}

}  // namespace

std::string_view FieldName(Field field) {
    return RuleOf(field).control;
}

std::optional<Decimal> ReadNumber(std::string_view text) {
    Decimal x;
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        x.negative = true;
        ++i;
    }
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            x.digits.push_back(c);
            if (point) {
                ++x.scale;
            }
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (x.digits.empty()) {
        return std::nullopt;
    }
    return x;
}

std::string FormatMask(const Decimal& x, Mask mask) {
    const int d = Places(mask);
    std::string digits = x.digits.empty() ? std::string{"0"} : x.digits;
    int scale = x.scale;
    if (scale < d) {
        digits.append(static_cast<std::size_t>(d - scale), '0');
        scale = d;
    }
    if (scale > d) {
        const auto drop = static_cast<std::size_t>(scale - d);
        if (digits.size() <= drop) {
            digits.insert(0, drop + 1 - digits.size(), '0');
        }
        const bool up = digits[digits.size() - drop] >= '5';  // an exact half goes away from zero
        digits = digits.substr(0, digits.size() - drop);
        if (up) {
            std::size_t k = digits.size();
            while (k > 0 && digits[k - 1] == '9') {
                digits[--k] = '0';
            }
            if (k == 0) {
                digits.insert(digits.begin(), '1');
            } else {
                ++digits[k - 1];
            }
        }
    }
    // `digits` now holds the result times 10^d; keep exactly one digit before the point when below 1.
    const auto first = digits.find_first_not_of('0');
    const bool zero = first == std::string::npos;
    const std::size_t keepFrom = zero ? digits.size() : first;
    std::string mag = digits.substr(std::min(keepFrom, digits.size()));
    if (mag.size() < static_cast<std::size_t>(d) + 1) {
        mag.insert(0, static_cast<std::size_t>(d) + 1 - mag.size(), '0');
    }
    std::string out;
    if (x.negative && !zero) {
        out.push_back('-');
    }
    out.append(mag, 0, mag.size() - static_cast<std::size_t>(d));
    if (d > 0) {
        out.push_back('.');
        out.append(mag, mag.size() - static_cast<std::size_t>(d), std::string::npos);
    }
    return out;
}

std::optional<std::string> FormatMask(std::string_view text, Mask mask) {
    const auto x = ReadNumber(text);
    if (!x) {
        return std::nullopt;
    }
    return FormatMask(*x, mask);
}

PanelFields ApplyStartDefaults(PanelFields fields) {
    for (const Field f : AllFields) {
        fields[f] = *FormatMask(RuleOf(f).startDefault, RuleOf(f).mask);
    }
    return fields;
}

bool WithinRange(Field field, std::string_view text) {
    if (text.empty())
        return true;
    const auto x = ReadNumber(text);
    if (!x)
        return false;
    const Parameter& rule = RuleOf(field);
    // The duty has no lower clamp, but a negative duty is no register value: 0 is its floor.
    return Compare(*x, FromInteger(rule.high)) <= 0 && Compare(*x, FromInteger(rule.low)) >= 0;
}

NormaliseResult NormaliseFields(PanelFields fields) {
    // Exactly empty only: a text of blanks is no number and must be reported, not silently defaulted.
    for (const Field f : AllFields) {
        if (fields[f].empty()) {
            fields[f] = std::string(RuleOf(f).emptyDefault);
        }
    }
    for (const Field f : AllFields) {
        const Parameter& rule = RuleOf(f);
        const auto x = ReadNumber(fields[f]);
        if (!x) {
            return {std::move(fields), f};
        }
        if (Compare(*x, FromInteger(rule.high)) > 0) {
            fields[f] = std::to_string(rule.high);
        }
        // The lower test reads what the upper step left; both replacements are numbers.
        if (rule.lowText && Compare(*ReadNumber(fields[f]), FromInteger(rule.low)) < 0) {
            fields[f] = std::string(*rule.lowText);
        }
    }
    // Text13 keeps its text: its decimals are rounded only when it is staged.
    for (const Field f : AllFields) {
        if (f != Field::SineFreq) {
            fields[f] = *FormatMask(fields[f], RuleOf(f).mask);
        }
    }
    return {std::move(fields), std::nullopt};
}

std::optional<StagedValues> StageRegisters(const PanelFields& fields, const StagedValues& previous) {
    StagedValues s = previous;
    for (const Parameter& p : RegisterMap) {
        if (!p.field) {
            continue;
        }
        const Field f = *p.field;
        const StagedSlot& slot = p.staged;
        if (slot.real) {
            const auto v = MaskedReal(fields, f, p.mask);
            if (!v) {
                return std::nullopt;
            }
            s.*slot.real = *v * ScaleOf(f);
        } else if (slot.whole) {
            const auto v = MaskedWhole<std::int16_t>(fields, f);
            if (!v) {
                return std::nullopt;
            }
            s.*slot.whole = *v;
        } else {
            const auto v = MaskedWhole<std::int32_t>(fields, f);
            if (!v) {
                return std::nullopt;
            }
            // The frequency is split over two registers as whole 65536 Hz steps and the rest; two steps
            // cover every frequency the clamp at 150000 lets through.
            s.PwmFreq = *v;
            std::int32_t high = 0;
            while (high < 2 && s.PwmFreq >= 65536) {
                s.PwmFreq -= 65536;
                ++high;
            }
            s.*slot.words[0] = high;
            s.*slot.words[1] = static_cast<std::int32_t>(s.PwmFreq);
        }
    }
    const auto baud = std::find(BaudTexts.begin(), BaudTexts.end(), fields.baud);
    if (baud != BaudTexts.end()) {
        s.*ParameterAt(BaudRegister)->staged.whole = static_cast<std::int16_t>(baud - BaudTexts.begin());
    }
    return s;
}

PanelState ApplyReadBack(PanelState state, int reg, std::uint16_t v) {
    const Parameter* p = reg < 0 ? nullptr : ParameterAt(static_cast<std::size_t>(reg));
    if (!p) {
        return state;
    }
    if (p->reg == BaudRegister) {
        if (v < BaudTexts.size()) {
            state.fields.baud = std::string(BaudTexts[v]);
        }
    } else if (p->reg == OutputRegister) {
        // The register is read as 16-bit signed: 65535 is -1, which is not "on".
        state.OutState = static_cast<std::int16_t>(v);
    } else if (p->count == 1) {
        state.fields[*p->field] = FormatMask(FromInteger(v, p->places), p->mask);
    } else if (static_cast<std::size_t>(reg) == p->reg) {
        // The frequency's high word: kept until its low word comes.
        state.staged.PwmFreq = v;
    } else {
        // 64 bits hold high word × 65536 + low word for every pair of register values; a low word
        // applied on top of an earlier rebuild instead of a fresh high word could still overflow, and
        // then changes nothing.
        std::int64_t product = 0, sum = 0;
        if (__builtin_mul_overflow(state.staged.PwmFreq, std::int64_t{65536}, &product) ||
            __builtin_add_overflow(product, std::int64_t{v}, &sum)) {
            return state;
        }
        state.staged.PwmFreq = sum;
        state.fields[*p->field] = FormatMask(FromInteger(sum), p->mask);
    }
    return state;
}

std::string_view OutputCaption(std::int16_t OutState) {
    return OutState == 1 ? "ON" : "OFF";
}

bool OutputLampOn(std::int16_t OutState) {
    return OutState == 1;
}

std::int16_t FlipOutput(std::int16_t OutState) {
    return OutputCaption(OutState) == "ON" ? 0 : 1;
}

}  // namespace sgpanel
