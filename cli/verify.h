#pragma once

// A module compared with the values it should hold: sgctl verify, and the read-back after set --verify
// and output --verify. The few whole-module exchanges the comparison and the production station make are
// here too, each one request and its judged reply.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "cli/commands.h"
#include "cli/parameters.h"

namespace sgctl {

// Every register as the module holds it.
using ModuleRegisters = std::array<std::uint16_t, sgpanel::RegisterCount>;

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

// After a good reply to a write: the module read back at `addr` and each written register compared
// with what was written (no value: not written); the differences go to standard output. A new device
// baud among them is followed first. ExitGood, ExitDiffers, or ExitBadReply when the read failed.
using WrittenRegisters = std::array<std::optional<std::uint16_t>, sgpanel::RegisterCount>;
int VerifyWrite(Session& session, const Options& options, std::uint8_t addr, const WrittenRegisters& written);

// The registers of a good read (ModuleRead::registers holds all of them).
ModuleRegisters RegistersOfRead(const ModuleRead& read);

// Registers 0 … 13 read at `addr`; no value, with `outcome` saying why, for any reply but a good one.
std::optional<ModuleRegisters> ReadRegisters(Session& session, std::uint8_t addr,
                                             std::chrono::milliseconds silence, Outcome* outcome);
// Registers 0 … 12 written at `addr` in the one set-all request.
Outcome WriteRegisters(Session& session, std::uint8_t addr, const sgpanel::SetAllRegisterValues& regs,
                       std::chrono::milliseconds silence);
// The output switched at `addr`.
Outcome WriteOutput(Session& session, std::uint8_t addr, bool on, std::chrono::milliseconds silence);

// The rate a baud code stands for ("9600" for 3); `code` is below BaudTexts.size().
QString BaudText(std::uint16_t code);

}  // namespace sgctl
