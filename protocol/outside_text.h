#pragma once

// Text from outside (an argument, a parameter file, a device name) made safe for where it goes: a JSON
// document, or a terminal and a message box, where a control character must never arrive raw (an escape
// sequence could rewrite the screen or the title, a carriage return hide what came before it).

#include <string>
#include <string_view>

namespace sgpanel {

// `text` as a JSON string, quotes included: quote, backslash and control characters escaped, every other
// byte as it is (the texts are UTF-8 already). A whole object is built with JsonObject
// (protocol/json_object.h), which escapes its keys and texts by this rule.
std::string JsonString(std::string_view text);

// C0 controls, DEL and the C1 controls (U+0080 … U+009F) escaped: \n, \r, \t, \e and \xNN, \u0085; a
// backslash stays as it is. Bytes that begin no valid UTF-8 sequence (an overlong form, a surrogate, a
// code past U+10FFFF, a lone continuation byte) are shown as \xNN.
std::string ShownText(std::string_view text);

}  // namespace sgpanel
