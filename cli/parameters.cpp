#include "cli/parameters.h"

#include "cli/shown.h"

#include <algorithm>
#include <cstdio>

namespace sgctl {

using sgpanel::Field;

namespace {

constexpr std::array<Field, sgpanel::FieldCount> FieldOrder{
    Field::Text3, Field::Text4,  Field::Text5,  Field::Text6,  Field::Text7, Field::Text8,
    Field::Text9, Field::Text10, Field::Text11, Field::Text12, Field::Text13};

// A decimal reduced to one spelling per value: no leading or trailing zeros, no "-0".
std::optional<sgpanel::Decimal> Canonical(std::string_view text) {
    std::optional<sgpanel::Decimal> d = sgpanel::ReadNumber(text);
    if (!d)
        return std::nullopt;
    while (d->scale > 0 && !d->digits.empty() && d->digits.back() == '0') {
        d->digits.pop_back();
        --d->scale;
    }
    const auto first = d->digits.find_first_not_of('0');
    d->digits = first == std::string::npos ? std::string() : d->digits.substr(first);
    if (d->digits.empty()) {
        d->negative = false;
        d->scale = 0;
    }
    return d;
}

}  // namespace

std::optional<Field> FieldOfName(std::string_view name) {
    const auto it = std::find(ParameterNames.begin(), ParameterNames.end(), name);
    const auto index = static_cast<std::size_t>(it - ParameterNames.begin());
    if (index >= FieldOrder.size())
        return std::nullopt;
    return FieldOrder[index];
}

bool IsParameterName(std::string_view name) {
    return std::find(ParameterNames.begin(), ParameterNames.end(), name) != ParameterNames.end();
}

namespace {

// Built by appending: GCC 12 at -O3 takes `"\"" + std::string(...)` for an overlapping copy (-Wrestrict).
std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    // Shown escaped: the text may come from a file or an argument and holds anything.
    quoted.append(1, '"').append(Shown(text)).append(1, '"');
    return quoted;
}

}  // namespace

std::optional<std::string> RefuseValue(std::string_view name, std::string_view value) {
    const std::string quoted = Quoted(value);
    if (name == "baud") {
        if (std::find(sgpanel::BaudTexts.begin(), sgpanel::BaudTexts.end(), value) !=
                sgpanel::BaudTexts.end() ||
            BaudCodeOfText(value))
            return std::nullopt;
        return "baud: " + quoted +
               " is not one of the module's rates 4800, 9600, 19200, 38400, 57600, 115200 (nor code:N, a "
               "code as read)";
    }
    if (name == "output") {
        if (value == "on" || value == "off")
            return std::nullopt;
        return "output: " + quoted + " is neither on nor off";
    }
    if (!FieldOfName(name))
        return "unknown parameter " + Quoted(name) +
               " (the names are pwm-volt, pwm-freq, pwm-duty, "
               "pulse-dt, pulse-ht, pulse-lt, pulse-num, volt-source, curr-source, work-mode, sine-freq, "
               "baud, output)";
    if (value.empty() || sgpanel::ReadNumber(value))
        return std::nullopt;
    return std::string(name) + ": " + quoted + " holds no number";
}

std::optional<std::string> AddAssignment(Assignments& into, std::string_view nameEqualsValue) {
    const auto eq = nameEqualsValue.find('=');
    if (eq == std::string_view::npos)
        return Quoted(nameEqualsValue) + " is not NAME=VALUE";
    const std::string_view name = nameEqualsValue.substr(0, eq);
    const std::string_view value = nameEqualsValue.substr(eq + 1);
    if (auto refusal = RefuseValue(name, value))
        return refusal;
    const auto same = std::find_if(into.begin(), into.end(), [&](const auto& a) { return a.first == name; });
    if (same != into.end())
        same->second = std::string(value);
    else
        into.emplace_back(std::string(name), std::string(value));
    return std::nullopt;
}

std::optional<std::uint16_t> BaudCodeOfText(std::string_view text) {
    constexpr std::string_view prefix = "code:";
    if (!text.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = text.substr(prefix.size());
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string ValueText(const ModuleValues& values, std::string_view name) {
    if (name == "baud")
        return values.fields.Combo6.empty() ? "code:" + std::to_string(values.baudCode)
                                            : values.fields.Combo6;
    if (name == "output")
        return values.OutState == 1 ? "on" : "off";
    if (const auto field = FieldOfName(name))
        return values.fields[*field];
    return {};
}

std::string ValueLines(const ModuleValues& values) {
    std::string out;
    for (const std::string_view name : ParameterNames)
        out += std::string(name) + "=" + ValueText(values, name) + "\n";
    return out;
}

std::string ValueLine(const ModuleValues& values) {
    std::string out;
    for (const std::string_view name : ParameterNames) {
        if (!out.empty())
            out += ' ';
        out += std::string(name) + "=" + ValueText(values, name);
    }
    return out;
}

std::string ValueJson(const ModuleValues& values) {
    std::string out = "{";
    for (const std::string_view name : ParameterNames) {
        if (out.size() > 1)
            out += ',';
        out += JsonString(name) + ":" + JsonString(ValueText(values, name));
    }
    return out + "}";
}

bool SameNumber(std::string_view a, std::string_view b) {
    const auto x = Canonical(a);
    const auto y = Canonical(b);
    if (!x || !y)
        return a == b;
    return x->negative == y->negative && x->digits == y->digits && x->scale == y->scale;
}

}  // namespace sgctl
