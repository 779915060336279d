#pragma once

// sgpanel::JsonObject: one JSON object built member by member, in the order the members are added, on one
// line with no blanks ({"a":1,"b":"x"}). Every JSON line the programs print or store (the traffic log,
// the station's records, sgctl --json) is built with it, so a key keeps its place and a text is escaped
// by the one rule of JsonString (protocol/outside_text.h). Keys are escaped the same way as texts.
// sgpanel::JsonArray is its list: values in the order added ([1,"x",{}]).

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/outside_text.h"

namespace sgpanel {

class JsonObject;

class JsonArray {
public:
    // A text, as a JSON string.
    JsonArray& Add(std::string_view text) { return AddRaw(JsonString(text)); }
    JsonArray& Add(const JsonObject& object);
    // `json` is already a JSON value and goes in as it is.
    JsonArray& AddRaw(std::string_view json);

    // The array, brackets included, without a newline.
    std::string Text() const { return "[" + items_ + "]"; }

private:
    std::string items_;
};

class JsonObject {
public:
    // A text, as a JSON string.
    JsonObject& Add(std::string_view key, std::string_view text) { return AddRaw(key, JsonString(text)); }
    // Without it a string literal would turn into the bool below rather than into a string_view.
    JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
    JsonObject& Add(std::string_view key, bool value) { return AddRaw(key, value ? "true" : "false"); }
    template <std::integral Number>
    requires(!std::same_as<Number, bool>) JsonObject& Add(std::string_view key, Number value) {
        if constexpr (std::signed_integral<Number>)
            return AddRaw(key, std::to_string(static_cast<long long>(value)));
        else
            return AddRaw(key, std::to_string(static_cast<unsigned long long>(value)));
    }
    // A nested object, and a list.
    JsonObject& Add(std::string_view key, const JsonObject& object) { return AddRaw(key, object.Text()); }
    JsonObject& Add(std::string_view key, const JsonArray& array) { return AddRaw(key, array.Text()); }
    // The value, or null when there is none.
    template <typename Value>
    JsonObject& Add(std::string_view key, const std::optional<Value>& value) {
        return value ? Add(key, *value) : AddNull(key);
    }
    // A number with a fixed count of decimals, as printf's %.Nf writes it ("12.300").
    JsonObject& AddFixed(std::string_view key, double value, int decimals);
    JsonObject& AddNull(std::string_view key) { return AddRaw(key, "null"); }
    // `json` is already a JSON value (an array, an object built elsewhere) and goes in as it is.
    JsonObject& AddRaw(std::string_view key, std::string_view json);

    // The object, braces included, without a newline.
    std::string Text() const { return "{" + members_ + "}"; }

private:
    std::string members_;
};

}  // namespace sgpanel
