#pragma once

// The module's parameters as sgctl takes and prints them: NAME=VALUE texts on the command line, parameter
// files read from disk or standard input, and the values printed as lines or as one JSON object. The
// names and the file's reader are the panel's too (protocol/parameter_file.h).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "protocol/codec.h"
#include "protocol/outside_text.h"
#include "protocol/parameter_file.h"

namespace sgctl {

using sgpanel::Assignments;
using sgpanel::BaudCodeOfText;
using sgpanel::FieldOfName;
using sgpanel::JsonString;
using sgpanel::MaxParameterFileBytes;
using sgpanel::ParameterFile;
using sgpanel::ParameterNames;
using sgpanel::ReadParameterFile;
using sgpanel::RefuseValue;
using sgpanel::SameNumber;

// Adds NAME=VALUE to `into` (a later value for the same name replaces the earlier one: a file's value can
// be overridden on the command line). Returns the refusal, if any.
std::optional<std::string> AddAssignment(Assignments& into, std::string_view nameEqualsValue);

// Reads the file at `path` ("-": standard input) by the programs' one opening rule and takes it as
// ReadParameterFile does. `read`, when given, gets the bytes that were taken, so that what is said of the
// file (provision's SHA-256) is of the bytes applied, not of a second read.
ParameterFile LoadParameterFile(const QString& path, QByteArray* read = nullptr);

// What the module holds, as the panel shows it. A baud code the panel's list does not hold (Combo6 empty)
// is shown as "code:N", so that a parameter file read from such a module writes it back as it was.
struct ModuleValues {
    sgpanel::PanelFields fields;
    std::int16_t OutState = 0;
    std::uint16_t baudCode = 0;  // the baud register as read
};

std::string ValueText(const ModuleValues& values, std::string_view name);
// "pwm-volt=10.0" lines, one per parameter, each ended by a newline.
std::string ValueLines(const ModuleValues& values);
// "pwm-volt=10.0 pwm-freq=1000 …" on one line, no newline.
std::string ValueLine(const ModuleValues& values);
// {"pwm-volt":"10.0",…} in parameter order, no newline.
std::string ValueJson(const ModuleValues& values);

}  // namespace sgctl
