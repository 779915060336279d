#pragma once

// The module's parameters by name, as the panel's parameter sets and sgctl give them: the eleven fields,
// the device baud and the output switch, as NAME=VALUE texts or in a parameter file (one JSON object).
// The file's text comes in and goes out as text: reading the file from disk is the caller's.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/codec.h"
#include "protocol/outside_text.h"

namespace sgpanel {

// The names are the register map's (ParameterNames, protocol/register_map.h), in its rows' order: the
// panel's fields Text3 … Text13, then the baud and the output.

// The panel field a name stands for; no value for "baud", "output" and unknown names.
std::optional<Field> FieldOfName(std::string_view name);
bool IsParameterName(std::string_view name);

// Name and value texts in the order given. A name appears at most once.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Why a value cannot be taken, naming the field; no value when it can: a field text must be empty (the
// panel's default) or hold a number, the baud one of the six rates or "code:N", the output "on" or "off".
std::optional<std::string> RefuseValue(std::string_view name, std::string_view value);

// "code:N" (N 0 … 65535, decimal): a device baud code given as it is; no value for any other text.
std::optional<std::uint16_t> BaudCodeOfText(std::string_view text);

// A parameter file: one JSON object whose members are parameter names, each with a number (12.5, taken
// by its literal text) or a text ("12.5"); besides them "$schema", "comment", and "part_number" and
// "revision" (texts: what the file makes of a unit, which the station's records carry). A name that names
// nothing, or one given twice, is refused. `source` names the file in messages, which also name the key.
// Nothing is taken from a file with any fault in it; every refused member is named, not only the first.
struct ParameterFile {
    Assignments values;      // in parameter order
    std::string error;       // empty when the file was taken
    std::string key;         // of the refused member; empty when the fault is the file's JSON
    int line = 0;            // of the refused member's key or of the damage (from 1); 0 when taken
    std::vector<int> lines;  // of each taken value's key, so a check after the reading can point at it
    // Every fault of the file, the first one (error, key, line above) included: a damaged file has one,
    // since nothing after the damage can be read; otherwise one per refused member, in the file's order.
    struct Fault {
        std::string error, key;
        int line = 0;
    };
    std::vector<Fault> faults = {};
    // With faults, the members that had none (in parameter order, each with its key's line): a check
    // after the reading names their faults too. Nothing of them is to be taken.
    Assignments unrefused = {};
    std::vector<int> unrefusedLines = {};
};
ParameterFile ReadParameterFile(std::string_view contents, std::string_view source);

// The part a file is for: its "part_number" and "revision", each empty when the file gives none (or is
// no file ReadParameterFile takes).
struct PartOfFile {
    std::string partNumber, revision;
};
PartOfFile ReadPartOfFile(std::string_view contents);

// A parameter file that ReadParameterFile takes back as `values` (names RefuseValue takes, each once):
// one JSON object, one member to a line, every value a text.
std::string WriteParameterFile(const Assignments& values);

// A parameter file is a few hundred bytes; anything far larger is not one.
inline constexpr long long MaxParameterFileBytes = 64 * 1024;

// A module's values beside a parameter file's: each named value tidied as the set command tidies it (the
// values the file leaves out taken as the module holds them), and only those that then differ from the
// module's. The output switch is no part of the set request and is passed over.
struct Difference {
    std::string name, module, file;
};
struct Comparison {
    std::vector<Difference> differ;    // in parameter order
    std::vector<std::string> leftOut;  // names of the set request the file does not give
    std::vector<std::string> agree;    // names the file gives that the module holds already
    PanelFields wanted;                // the module's fields with the file's values, tidied
};
// `file` has passed ReadParameterFile; `module` holds numbers in every field (as a read shows them).
Comparison CompareWithModule(const PanelFields& module, const Assignments& file);

// Two field texts that hold the same number ("5" and "5.0"); texts that hold none compare as texts.
bool SameNumber(std::string_view a, std::string_view b);

}  // namespace sgpanel
