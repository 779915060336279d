#pragma once

// The production station: a module compared with the values it should hold (verify, and the check after
// set --verify and output --verify), and units given their parameters one after another with a record
// of each (provision). Built on the Session and the panel's codec; the station adds the comparison, the
// loop and the record, never a judgement of its own of the bytes on the line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/records.h"

namespace sgctl {

// Registers 0 … 13 as the module holds them.
using ModuleRegisters = std::array<std::uint16_t, 14>;

// The module's values as the panel shows them.
ModuleValues ValuesOfRegisters(const ModuleRegisters& regs);

// A module's registers as a read of them: its values as the panel shows them, and the registers.
ModuleRead ReadOfRegisters(const ModuleRegisters& regs);

// What the module holds after `plan` is written: registers 0 … 12 as the plan has them when it writes
// them, the output when it names it, every other register as the module has it.
ModuleRegisters WantedBy(const ModuleRegisters& module, const SetPlan& plan);

// The names of `given`, in parameter order.
std::vector<std::string> NamesOf(const Assignments& given);

// A parameter whose registers hold something else than wanted, with both as the panel shows them.
struct Difference {
    std::string name;
    std::string module;
    std::string wanted;
};
// The differences among `names`, in parameter order.
std::vector<Difference> Differences(const ModuleRegisters& module, const ModuleRegisters& wanted,
                                    const std::vector<std::string>& names);
// "pwm-volt: the module holds 10.0, wanted 12.5" lines, each ended by a newline.
std::string DifferenceLines(const std::vector<Difference>& differences);
// {"pwm-volt":{"module":"10.0","wanted":"12.5"}}, no newline; {} when there are none.
std::string DifferenceJson(const std::vector<Difference>& differences);

// Exit 0 when the module holds what a set of `given` would write, ExitDiffers when not.
int RunVerify(const Options& options, const Assignments& given);

struct ProvisionPlan {
    Assignments given;  // from the parameter file, checked by RefuseValue
    std::optional<std::uint8_t> newAddress;
    std::optional<bool> output;
    std::optional<int> count;  // units to provision; without it, until Ctrl+C
    QString records;           // the record file; empty: none
    QString parameterFile;     // the parameter file's name as given, and the SHA-256 of its bytes
    QString parameterSha256;
    QString unitIdFrom;     // one unit id a line from this file ("-": standard input); empty: no ids
    QString unitIdPattern;  // what a unit id must match whole; empty: 1 … 64 printable characters
    QString station;        // the station's name in every record
    QString operatorName;   // empty: none recorded
    std::optional<DatabaseUrl> database;  // each record also inserted there
};
int RunProvision(const Options& options, const ProvisionPlan& plan);

// After a good reply to a write: the module read back at `addr` and each written register compared
// with what was written (no value: not written); the differences go to standard output. A new device
// baud among them is followed first. ExitGood, ExitDiffers, or ExitBadReply when the read failed.
using WrittenRegisters = std::array<std::optional<std::uint16_t>, 14>;
int VerifyWrite(Session& session, const Options& options, std::uint8_t addr, const WrittenRegisters& written);

}  // namespace sgctl
