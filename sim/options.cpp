/*
 * Turns a list of arguments into an Options value or a text saying why it is refused, for the
 * whole command line as well as for one unit put on the line later. Both entry points run the same
 * left-to-right loop over their own copy of the settings; the first bad argument ends it and
 * nothing taken so far is handed out. Numbers go through one strict parser and are range-checked
 * before they are stored. Rules that span several options are checked after the loop, for the
 * command line only, so they hold in whatever order the options come.
 */
#include "options.h"

#include <charconv>

namespace sgsim {

namespace {

// Takes a decimal number only if it fills the whole text: "12x" stops at the x and is refused, as
// are "", " 5" and "+5", and a number too large for long. "-5" does parse, so callers must check
// the lower bound themselves.
std::optional<long> ParseWhole(std::string_view text) {
    long value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// The rates a module's register 12 can name, and a line can be opened at.
bool IsLineRate(long baud) {
    // The refusal text of --baud and the usage text spell out the same six rates by hand; a change
    // here must be made there too.
    for (long rate : {4800L, 9600L, 19200L, 38400L, 57600L, 115200L}) {
        if (rate == baud) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. The defaults in
// parentheses are typed text, not taken from Options or StartRegisters, and must be kept in step
// with them.
std::string_view UsageText() {
    return "usage: sgsim (--pty LINK | --device PATH [--baud N]) [options]\n"
           "  --pty LINK         make a pseudo-terminal; LINK becomes a symbolic link to the panel's end\n"
           "  --device PATH      serve a real serial device instead\n"
           "  --baud N           line rate of --device: 4800 9600 19200 38400 57600 115200 (9600)\n"
           "  --addr N           slave address 1 ... 247 (1)\n"
           "  --regs a,b,...     start values of registers 0, 1, ... "
           "(100,0,1000,50,0,10,10,50,500,400,50,1,1,0)\n"
           "  --strict           refuse a write outside the panel's ranges with exception 03\n"
           "  --echo-broadcast   answer the broadcast address change with an echo\n"
           "  --silent           never answer (writes are still carried out)\n"
           "  --delay MS         answer MS milliseconds late\n"
           "  --split MS         deliver each answer in two parts MS milliseconds apart\n"
           "  --corrupt          damage the checksum of each answer\n"
           "  --exception CODE   answer every request with exception CODE (1 ... 11)\n"
           "  --keep-values      acknowledge every write but keep the old values\n"
           "  --control          take units off the line and put fresh ones on, by commands on standard\n"
           "                     input: \"off\", and \"on [UNIT OPTIONS]\" for a unit with the start\n"
           "                     registers, the options above laid over the command line's\n"
           "  --line-echo        hand every request back before the answer, as a 2-wire adapter does\n"
           "                     (with --silent only the echo comes)\n"
           "  --burst MS         deliver the bytes to the master only every MS milliseconds, as a USB\n"
           "                     adapter's latency timer does (1 ... 1000)\n"
           "  --replay FILE      answer each request with what the traffic log FILE (sgpanel/sgctl --log)\n"
           "                     recorded for it; a request it does not hold gets no answer\n"
           "  --gaps             trace the silence on the line in front of each request: from the end of\n"
           "                     the simulator's last write to the request's first byte (\"gap 3.912 ms\")\n"
           "  --quiet            no trace of requests and answers on standard output\n"
           "  --version          print the version and exit\n";
}

std::optional<Registers> ParseRegisterList(std::string_view text) {
    Registers regs = StartRegisters;
    std::size_t index = 0;
    while (true) {
        // Without a comma, find gives npos and substr takes the rest, which makes this the last
        // item. "5,6" sets register 0 to 5, then register 1 to 6, and returns.
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const auto value = ParseWhole(item);
        // The index is tested before the write below, so a fifteenth value is refused instead of
        // landing past the array. An empty item fails in ParseWhole, which refuses "", "1,,2" and
        // a trailing comma as in "1,2,".
        if (!value || *value < 0 || *value > 65535 || index >= regs.size()) {
            return std::nullopt;
        }
        regs[index++] = static_cast<std::uint16_t>(*value);
        if (comma == std::string_view::npos) {
            return regs;
        }
        text.remove_prefix(comma + 1);
    }
}

namespace {

using Parsed = std::variant<Options, ParseError, HelpRequested, VersionRequested>;

// Lays `args` over `options`; `unit`: only the options of one unit are taken.
Parsed TakeOptions(const std::vector<std::string_view>& args, Options options, bool unit) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Moves the loop's own index on, so the loop does not read the value again as an option.
        // Whatever comes next is taken, even with leading dashes, which lets "-5" reach the range
        // check.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        // A missing value, a malformed one and one out of range all come back empty, so each
        // option needs just one refusal text. The bounds are checked before the cast; they must
        // fit an int.
        auto wholeIn = [&](long low, long high) -> std::optional<int> {
            const auto text = value();
            if (!text) {
                return std::nullopt;
            }
            const auto number = ParseWhole(*text);
            if (!number || *number < low || *number > high) {
                return std::nullopt;
            }
            return static_cast<int>(*number);
        };
        auto bad = [&](std::string_view what) {
            return ParseError{std::string(arg) + ": " + std::string(what)};
        };

        // Must stay ahead of the branches below, which would otherwise accept these options for a
        // unit too.
        if (unit && (arg == "--help" || arg == "-h" || arg == "--version" || arg == "--pty" ||
                     arg == "--device" || arg == "--baud" || arg == "--quiet" || arg == "--control")) {
            return bad("belongs to the line, not to a unit");
        } else if (arg == "--help" || arg == "-h") {
            return HelpRequested{};
        } else if (arg == "--version") {
            return VersionRequested{};
        } else if (arg == "--pty" || arg == "--device") {
            const auto text = value();
            // An empty path is refused because ParseOptions reads an empty string as "not given".
            if (!text || text->empty()) {
                return bad("needs a path");
            }
            (arg == "--pty" ? options.ptyLink : options.device) = std::string(*text);
        } else if (arg == "--baud") {
            const auto baud = wholeIn(1, 4000000);
            if (!baud || !IsLineRate(*baud)) {
                return bad("needs one of 4800 9600 19200 38400 57600 115200");
            }
            options.baud = *baud;
            // Kept apart from the rate because "--baud 9600" equals the default, yet must still be
            // refused next to --pty.
            options.baudGiven = true;
        } else if (arg == "--addr") {
            // Modbus RTU unit addresses; 0 is the broadcast address and 248 ... 255 are reserved.
            const auto addr = wholeIn(1, 247);
            if (!addr) {
                return bad("needs an address 1 ... 247");
            }
            options.addr = *addr;
        } else if (arg == "--regs") {
            const auto text = value();
            // The list is laid over StartRegisters, not over the registers already in `options`: a
            // unit given "--regs 5" gets 5 in register 0 and start values in the rest, whatever
            // the command line set.
            const auto regs = text ? ParseRegisterList(*text) : std::nullopt;
            if (!regs) {
                return bad("needs up to 14 values 0 ... 65535 separated by commas");
            }
            options.regs = *regs;
            options.regsGiven = true;
        } else if (arg == "--delay" || arg == "--split") {
            // Zero is allowed. For --split, emplace() first makes the optional hold a value, so
            // "--split 0" remains distinct from no --split at all; it runs only when the option is
            // --split.
            const auto ms = wholeIn(0, 60000);
            if (!ms) {
                return bad("needs milliseconds 0 ... 60000");
            }
            (arg == "--delay" ? options.delayMs : options.splitMs.emplace()) = *ms;
        } else if (arg == "--burst") {
            const auto ms = wholeIn(1, 1000);
            if (!ms) {
                return bad("needs milliseconds 1 ... 1000");
            }
            options.burstMs = *ms;
        } else if (arg == "--replay") {
            const auto text = value();
            if (!text || text->empty()) {
                return bad("needs a traffic log");
            }
            options.replayFile = std::string(*text);
        } else if (arg == "--line-echo") {
            options.lineEcho = true;
        } else if (arg == "--gaps") {
            options.gaps = true;
        } else if (arg == "--exception") {
            const auto code = wholeIn(1, 11);
            if (!code) {
                return bad("needs an exception code 1 ... 11");
            }
            options.exception = *code;
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--echo-broadcast") {
            options.echoBroadcast = true;
        } else if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--corrupt") {
            options.corrupt = true;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--keep-values") {
            options.keepValues = true;
        } else if (arg == "--control") {
            options.control = true;
        } else {
            // Stray words end here as well: in "--strict 1" the flag takes no value, so the 1 is
            // reported as an unknown option.
            return ParseError{"unknown option " + std::string(arg)};
        }
    }
    // An option given twice keeps its last value.
    return options;
}

}  // namespace

// Flags can only be switched on by an option, so one set in `base` stays set for the unit; values
// such as --addr can be replaced.
std::variant<Options, ParseError> ParseUnitOptions(const std::vector<std::string_view>& args, Options base) {
    Parsed parsed = TakeOptions(args, std::move(base), true);
    if (auto* error = std::get_if<ParseError>(&parsed)) {
        return *error;
    }
    // With `unit` true, help and version requests have already become a ParseError, so only
    // Options can be left; otherwise std::get would throw.
    return std::get<Options>(parsed);
}

std::variant<Options, ParseError, HelpRequested, VersionRequested> ParseOptions(
    const std::vector<std::string_view>& args) {
    Parsed parsed = TakeOptions(args, Options{}, false);
    // Errors, help and version leave before the checks below, so "--help" works without a line
    // being named. The first to appear wins: "--help --bogus" asks for help, "--bogus --help" is
    // an error.
    if (!std::holds_alternative<Options>(parsed)) {
        return parsed;
    }
    const Options& options = std::get<Options>(parsed);
    // The two are equal when both paths are missing or both are given; either way there is not
    // exactly one line to serve.
    if (options.ptyLink.empty() == options.device.empty()) {
        return ParseError{"give exactly one of --pty LINK and --device PATH"};
    }
    if (options.baudGiven && !options.ptyLink.empty()) {
        return ParseError{"--baud: a pseudo-terminal has no line rate"};
    }
    return options;
}

}  // namespace sgsim
