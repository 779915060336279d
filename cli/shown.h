#pragma once

// Text from outside (an argument, a parameter file, a device name) as it may go to a terminal: control
// characters are shown escaped, so that none of them reaches the terminal raw (an escape sequence could
// rewrite the screen or the title, a carriage return hide what came before it).

#include <string>
#include <string_view>

#include <QString>

namespace sgctl {

// C0 controls, DEL and the C1 controls (U+0080 … U+009F) escaped: \n, \r, \t, \e and \xNN, \u0085; a
// backslash stays as it is. Bytes that are not UTF-8 are shown as \xNN.
std::string Shown(std::string_view text);
QString Shown(const QString& text);

}  // namespace sgctl
