/*
 * Both builders gather comma-separated text without the outer brackets; Text() puts those around a
 * copy, so adding can continue afterwards.
 */
#include "protocol/json_object.h"

#include <cstdio>

namespace sgpanel {

JsonObject& JsonObject::AddFixed(std::string_view key, double value, int decimals) {
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    return AddRaw(key, number);
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
    if (!members_.empty())
        members_ += ',';
    members_ += JsonString(key);
    members_ += ':';
    members_ += json;
    return *this;
}

JsonArray& JsonArray::Add(const JsonObject& object) {
    // Copies the object's present text; members added to it later stay out.
    return AddRaw(object.Text());
}

JsonArray& JsonArray::AddRaw(std::string_view json) {
    // Empty text stands for no item yet, so `json` must not be empty.
    if (!items_.empty())
        items_ += ',';
    items_ += json;
    return *this;
}

}  // namespace sgpanel
