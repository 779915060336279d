#pragma once

// The commands that talk to the module (read, set, output, address, scan) and ports, with what they
// share. Each opens the port (or takes the batch's open one), talks to the module through a Session and
// returns the exit status; results go to standard output, messages to standard error. Their words and
// options are checked in the command table (cli/command_table.h) before they are called.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "cli/parameters.h"
#include "cli/session.h"
#include "files/port_settings_file.h"
#include "protocol/requests.h"
#include "serial/usb_adapters.h"

namespace sgctl {

enum ExitStatus : int {
    ExitGood = 0,      // the module answered and the reply was good
    ExitBadReply = 1,  // no reply, or a bad one
    ExitUsage = 2,     // a usage error or a refused value
    ExitNoPort = 3,    // the port could not be opened
    ExitDiffers = 4,   // the module answered but holds other values than wanted (verify, --verify,
                       // provision)
};

// The panel's address boxes: the slave address of a request 1 … 255, a module's new address 1 … 254.
inline constexpr int MaxSlaveAddress = 255;
inline constexpr int MaxNewAddress = 254;

// Modbus leaves a broadcast unanswered; the master gives the modules this long to carry it out before it
// sends the next request (the address command and provision's new address alike).
inline constexpr std::chrono::milliseconds BroadcastTurnaround{100};

struct Options {
    QString port;                        // COMn, a tty path or tcp://HOST:PORT
    QString settingsPath;                // the com.txt that was read (or looked for)
    sgpanel::RememberedPort remembered;  // what it holds; empty when there is none
    QString baud;
    std::uint8_t addr = 1;
    std::chrono::milliseconds timeout{300};
    bool timeoutGiven = false;
    bool trace = false;
    bool json = false;
    bool verify = false;  // set, output: read back after the write and compare
    // Set by batch: the session every line talks through, opened at the first line and kept open (again
    // after the port is lost); each result on one line of standard output, a failure included.
    Session* session = nullptr;
    bool batch = false;
};

// The session a command talks through: the batch's, or `own` made for this command alone.
Session& CommandSession(const Options& options, std::optional<Session>& own);

// Reports a command's failure and returns `status`: on standard error, or in batch as the line's result
// ("error: TEXT", or {"error":TEXT,"status":N} with --json).
int ReportFailure(const Options& options, int status, const QString& text);

// What a good reply to the read-all request says: the module's values as the panel shows them, and the
// fourteen registers as they came. No value for any other outcome, whatever bytes it holds.
struct ModuleRead {
    ModuleValues values;
    std::vector<std::uint16_t> registers;  // always RegisterCount
};
std::optional<ModuleRead> ReadOfReply(const Outcome& outcome);
// How a command that reads the module first begins: its session (the batch's or `own`) opened as the
// options say, and the module at options.addr read through it. No `module` when either failed; the
// failure is told, and `status` is how the command ends. `what` names the read in that message ("read at
// address 7").
struct FirstRead {
    Session& session;
    std::optional<ModuleRead> module;
    int status = ExitGood;
};
FirstRead OpenAndRead(const Options& options, std::optional<Session>& own, const QString& what);

// The read-all request to `addr` and what its reply says; `outcome` is the exchange. `turnaround` as for
// Session::Exchange.
std::optional<ModuleRead> ReadModule(Session& session, std::uint8_t addr, std::chrono::milliseconds silence,
                                     Outcome* outcome,
                                     std::optional<std::chrono::milliseconds> turnaround = std::nullopt);

// What a set writes: registers 0 … 12 holding the named fields as the panel normalises them and every
// other register exactly as read (values outside the fields' ranges, an unknown baud code); the output
// when it is named; the values as they will then stand; each named value the normalisation changed, as
// "pwm-volt=30 → 24.0". `given` has passed RefuseValue.
struct SetPlan {
    std::optional<sgpanel::SetAllRegisterValues> registers;  // no value when only the output is named
    std::optional<bool> output;
    ModuleValues after;
    std::vector<std::string> changes;
    std::string refusal;  // why nothing may be written; empty when the plan holds
};
SetPlan PlanSet(const ModuleRead& now, const Assignments& given);

// What the commands share: a message on standard error (control characters shown escaped), a result on
// standard output, the port opened as the options say (false, told, when it cannot be), a failed
// exchange told with the port and the device (ExitBadReply), and the port named so.
void Message(const QString& text);
void Result(const std::string& text);
bool OpenPort(Session& session, const Options& options, const QString& baud);
int Failure(const Session& session, const Options& options, const Outcome& outcome, const QString& what);
QString PortName(const Session& session, const Options& options);

int RunRead(const Options& options);
// `given`: already checked by RefuseValue.
int RunSet(const Options& options, const Assignments& given);
int RunOutput(const Options& options, bool on);
int RunAddress(const Options& options, std::uint8_t newAddress);

struct ScanPlan {
    std::vector<int> addresses;
    std::vector<QString> bauds;
};
int RunScan(const Options& options, const ScanPlan& plan);
// COM1 … COM9: the device each opens now, what is known of it, and what chose it.
// `deviceRoot`: where /sys and /dev are looked for (a test's own device tree).
int RunPorts(const Options& options, const sgpanel::RememberedPort& remembered,
             const QString& deviceRoot = QLatin1String(sgpanel::SystemDeviceRoot));

// An address as the panel's address boxes read it: blanks around it, then decimal digits ("007" is 7),
// within 1 … highest. Address 0 is the broadcast, which no module answers.
std::optional<std::uint8_t> AddressOfText(const QString& text, int highest);
// "1-247", "5", "1,3,10-20": addresses 1 … 255 in the order given, duplicates dropped.
std::optional<std::vector<int>> ParseAddressList(const QString& text);
// "4800,9600" or "all" (the six rates).
std::optional<std::vector<QString>> ParseBaudList(const QString& text);

}  // namespace sgctl
