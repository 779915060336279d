#pragma once

// The simulator's command line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sgsim {

inline constexpr int RegisterCount = 14;
using Registers = std::array<std::uint16_t, RegisterCount>;

// What the panel's start defaults stage, with the output off.
inline constexpr Registers StartRegisters{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};

struct Options {
    std::string ptyLink;  // --pty LINK
    std::string device;   // --device PATH
    int baud = 9600;
    bool baudGiven = false;
    int addr = 1;
    Registers regs = StartRegisters;
    bool regsGiven = false;
    bool strict = false;
    bool echoBroadcast = false;
    bool silent = false;
    bool corrupt = false;
    bool quiet = false;
    int delayMs = 0;
    std::optional<int> splitMs;
    std::optional<int> exception;
    bool keepValues = false;
    bool control = false;
    bool lineEcho = false;       // the line hands every request back, as a 2-wire adapter does
    bool gaps = false;           // trace the silence in front of each request
    std::optional<int> burstMs;  // the line delivers the module's bytes only every N ms
    std::string replayFile;      // answer from a traffic log instead of the registers
};

struct ParseError {
    std::string text;
};

struct HelpRequested {};

struct VersionRequested {};

std::variant<Options, ParseError, HelpRequested, VersionRequested> ParseOptions(
    const std::vector<std::string_view>& args);

// The options of one unit put on the line by the "on" command of --control: `base` (the command line's)
// with `args` laid over it. Options of the line itself (--pty, --device, --baud, --quiet, --control) are
// refused.
std::variant<Options, ParseError> ParseUnitOptions(const std::vector<std::string_view>& args, Options base);

std::string_view UsageText();

// "100,0,1000" -> registers 0, 1, 2; the rest keep their start values. No value for a malformed list.
std::optional<Registers> ParseRegisterList(std::string_view text);

}  // namespace sgsim
