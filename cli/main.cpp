// sgctl: the module from the command line, on the panel's own protocol and link code.

#include <algorithm>
#include <array>
#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include "cli/batch.h"
#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/records.h"
#include "cli/shown.h"
#include "cli/station.h"
#include "protocol/requests.h"
#include "serial/port_settings_file.h"
#include "serial/settings_folder.h"

namespace {

using namespace sgctl;

// Longest --timeout taken: a module that has not answered in a minute will not.
constexpr int MaxTimeoutMs = 60'000;

struct CommandHelp {
    const char* name;
    const char* synopsis;
    const char* text;
};

constexpr CommandHelp Commands[] = {
    {"read", "read",
     "Reads registers 0-13 and prints the eleven fields, the device baud and the output state, as the panel\n"
     "shows them: one NAME=VALUE line each, or one JSON object with --json."},
    {"set", "set NAME=VALUE ... | --from FILE [NAME=VALUE ...] [--verify]",
     "Writes the given fields; every other register is written back exactly as read (read first). A set\n"
     "that names no field is refused. --from FILE takes the fields from a parameter file (the JSON object\n"
     "that read --json prints, numbers as well as texts, \"$schema\" and \"comment\" besides the names; -\n"
     "for standard input); NAME=VALUE after it overrides the file. --verify reads the module back after\n"
     "the write and exits 4, printing each difference, when it holds something else than was written (a\n"
     "module that acknowledges but keeps its old values). The values are normalised as the panel\n"
     "normalises them (empty\n"
     "-> default, clamps, masks); each value that changes is told on standard error (pwm-volt=30 -> 24.0),\n"
     "and every field is printed as written. A value that holds no number is refused before anything is\n"
     "written. A value just as the module shows it is written back as the module holds it, so a module\n"
     "takes its own read --json unchanged. output=on|off is switched last, once the fields are written\n"
     "and read back; when they fail the output is left off (switched off if it was on), and said so.\n"
     "Names: pwm-volt pwm-freq pwm-duty pulse-dt pulse-ht pulse-lt pulse-num volt-source curr-source\n"
     "work-mode sine-freq baud output. baud takes code:N for a code the panel's list does not hold, as\n"
     "read shows it."},
    {"output", "output on|off [--verify]",
     "Switches the module's output (register 13). Its reply is an exact copy of the request, as the echo of\n"
     "a 2-wire adapter would be, so a read of register 13 tells the two apart. --verify reads register 13\n"
     "back and exits 4 when the module holds something else."},
    {"address", "address NEW",
     "Gives the module the bus address NEW (1-254, as the panel's address box) with the broadcast\n"
     "address change, then reads at NEW to confirm it answers. Every module on the line takes the\n"
     "broadcast: connect one module only."},
    {"verify", "verify NAME=VALUE ... | --from FILE [NAME=VALUE ...]",
     "Reads the module and compares it with the given values, each tidied as set would write it; writes\n"
     "nothing. Prints each difference (name, the module's value, the wanted value; --json: one object);\n"
     "exit 0 when the module holds exactly what a set of these values would write, 4 when not."},
    {"provision",
     "provision --from FILE [--new-address N] [--output on|off] [--count N] [--records FILE] [--database "
     "URL]\n"
     "          [--unit-id-from FILE|-] [--unit-id-pattern REGEX] [--station NAME] [--operator NAME]",
     "The production station. At --port, --baud and --addr (a unit's factory state), again and again:\n"
     "with --unit-id-from, reads the unit's id (one line: a barcode scanner's, or a file's; checked by\n"
     "--unit-id-pattern, by default 1-64 printable characters; a refused line is said and read again);\n"
     "waits until a unit answers at --addr; writes the file's values into it (the fields the file does\n"
     "not name stay as the unit has them), reads it back and compares; with --new-address gives it the\n"
     "address N by broadcast and confirms it answers there; switches its output last (--output, else the\n"
     "file's output) and confirms; on a failure before that the output is left off, or as the unit had\n"
     "it when nothing names it. The record of the unit is appended to --records whole and synced, and\n"
     "only then is its line printed (PASS, FAIL, ERROR with the reason); with --database (or\n"
     "SGCTL_DATABASE) it is then inserted there too; a database that cannot be reached is said once, and\n"
     "the records go in when it answers again. Then it waits until the unit no longer answers (taken off\n"
     "the line). A failed unit is not tried again. Ends after --count units, or at Ctrl+C or SIGTERM (the\n"
     "unit in hand is finished and recorded first; a second one stops at once), with the number passed\n"
     "and failed: exit 0 when all passed, 4 when any failed. --log FILE without --records is taken as\n"
     "--records for this release (with a warning); with --records, --log is the traffic log."},
    {"records",
     "records [FILE | --database URL] [--unit-id ID] [--since TIME] [--until TIME] [--csv] | "
     "records push FILE --database URL",
     "Prints the production records a record file or the database holds, one JSON object a line, or CSV\n"
     "with --csv: all of them, or those of one unit id, or those that ended from --since (included) to\n"
     "--until (not included), times as 2026-12-25T10:00:00Z or a date. records push sends the records of\n"
     "FILE to the database; those it holds already (the same record_id) are left as they are there."},
    {"scan", "scan [--addrs 1-247] [--bauds RATE,...|all]",
     "Reads at every address (1-255; default 1-247) at every baud rate asked (default: the --baud rate;\n"
     "all = the six rates) and prints each module that answers once, with its address, the rates it\n"
     "answered at and its fields. A module begins its reply within its turnaround (30 ms) after the\n"
     "request: an address where nothing has come by the request's line time plus 30 ms is silent (39 ms\n"
     "at 9600 baud). A reply once begun is waited for until the line has been silent for the line time\n"
     "of the request and the longest reply plus 30 ms. On a serial-device server, and with --timeout\n"
     "(which sets it), the wait is that silence alone. Ends with the number of modules found and the\n"
     "time taken."},
    {"ports", "ports",
     "Lists COM1 ... COM9 as the panel maps them: the device each opens now, what is known of it (USB\n"
     "ids, serial number, built-in UART) and what chose it (SGPANEL_COM<n>, com.txt's choice). One line\n"
     "each, or one JSON object each with --json. A USB adapter shows its serial number as usb:SERIAL, which\n"
     "pins a COM number to it; where its latency timer is above 1 ms, the lines below say so and give the\n"
     "udev rule that sets 1 ms for good."},
    {"batch", "batch [FILE]",
     "Runs the commands of FILE (standard input without it, or -), one per line, as it reads them: read,\n"
     "set NAME=VALUE ..., verify NAME=VALUE ... and output on|off, each as on the command line, with\n"
     "--verify on a set or output line, and --addr N on a line for a module at another address than\n"
     "--addr's. The options before batch hold for every line. The port is opened once, at the first\n"
     "command, and stays open (after it is lost, the next line opens it again).\n"
     "Each command line gets one line of standard output as soon as it is done: the result as the command\n"
     "prints it, on one line (one JSON object with --json), or \"error: WHY\" ({\"error\":WHY,\"status\":N}\n"
     "with --json, N the exit status the command would have had); the next line runs all the same. Blank\n"
     "lines and lines starting with # are skipped. Exit status: the highest of the lines' (0 for none)."},
};

const CommandHelp* FindCommand(const QString& name) {
    for (const CommandHelp& c : Commands) {
        if (name == QLatin1String(c.name))
            return &c;
    }
    return nullptr;
}

int Usage(const QString& text) {
    std::fprintf(stderr, "sgctl: %s\nTry 'sgctl --help'.\n", Shown(text).toUtf8().constData());
    return ExitUsage;
}

void Print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
}

// The database the options name: --database, else SGCTL_DATABASE; no value (and no refusal) for none.
std::optional<DatabaseUrl> DatabaseOf(const QCommandLineParser& parser, QString* refusal) {
    const QString text = parser.isSet(QStringLiteral("database")) ? parser.value(QStringLiteral("database"))
                                                                  : qEnvironmentVariable("SGCTL_DATABASE");
    if (text.isEmpty())
        return std::nullopt;
    return ParseDatabaseUrl(text, refusal);
}

// provision's own options, checked before the port is opened.
int Provision(const QCommandLineParser& parser, const Options& options, const Assignments& given,
              const QStringList& args) {
    const QString newAddressOption = QStringLiteral("new-address"), outputOption = QStringLiteral("output"),
                  countOption = QStringLiteral("count");
    if (!parser.isSet(QStringLiteral("from")))
        return Usage(QStringLiteral("provision takes the parameter file: --from FILE"));
    if (!args.isEmpty())
        return Usage(QStringLiteral("provision takes no NAME=VALUE: put the values in the file"));
    ProvisionPlan plan;
    plan.given = given;
    plan.parameterFile = parser.value(QStringLiteral("from"));
    {
        QFile file(plan.parameterFile);
        if (!file.open(QIODevice::ReadOnly))
            return Usage(QStringLiteral("%1: %2").arg(plan.parameterFile, file.errorString()));
        plan.parameterSha256 = QString::fromLatin1(
            QCryptographicHash::hash(file.read(MaxParameterFileBytes + 1), QCryptographicHash::Sha256)
                .toHex());
    }
    if (parser.isSet(QStringLiteral("records"))) {
        plan.records = parser.value(QStringLiteral("records"));
    } else if (parser.isSet(QStringLiteral("log"))) {
        plan.records = parser.value(QStringLiteral("log"));
        Message(
            QStringLiteral("provision --log FILE keeps the unit records in FILE for this release only: "
                           "write --records FILE (--log will be the traffic log, as for every command)"));
    }
    if (plan.records.isEmpty() && parser.isSet(QStringLiteral("records")))
        return Usage(QStringLiteral("--records needs a file"));
    QString refusal;
    plan.database = DatabaseOf(parser, &refusal);
    if (!refusal.isEmpty())
        return Usage(refusal);
    if (plan.database && plan.records.isEmpty())
        return Usage(
            QStringLiteral("--database needs --records FILE: each record is written there first, so a "
                           "station without its database loses none"));
    plan.unitIdFrom = parser.value(QStringLiteral("unit-id-from"));
    if (parser.isSet(QStringLiteral("unit-id-from")) && plan.unitIdFrom.isEmpty())
        return Usage(QStringLiteral("--unit-id-from needs a file, or - for standard input"));
    plan.unitIdPattern = parser.value(QStringLiteral("unit-id-pattern"));
    if (!plan.unitIdPattern.isEmpty()) {
        const QRegularExpression pattern(plan.unitIdPattern);
        if (!pattern.isValid())
            return Usage(QStringLiteral("--unit-id-pattern \"%1\": %2")
                             .arg(plan.unitIdPattern, pattern.errorString()));
        if (plan.unitIdFrom.isEmpty())
            return Usage(QStringLiteral("--unit-id-pattern checks the ids of --unit-id-from; give that too"));
    }
    plan.station = parser.isSet(QStringLiteral("station")) ? parser.value(QStringLiteral("station"))
                                                           : QSysInfo::machineHostName();
    plan.operatorName = parser.value(QStringLiteral("operator"));
    if (parser.isSet(newAddressOption)) {
        const QString text = parser.value(newAddressOption);
        const auto addr = AddressOfText(text, MaxNewAddress);
        if (!addr)
            return Usage(QStringLiteral("--new-address \"%1\" is not a slave address 1-%2")
                             .arg(text)
                             .arg(MaxNewAddress));
        if (*addr == options.addr)
            return Usage(QStringLiteral("--new-address is the factory address --addr: leave it out"));
        plan.newAddress = *addr;
    }
    if (parser.isSet(outputOption)) {
        const QString text = parser.value(outputOption);
        if (text != QLatin1String("on") && text != QLatin1String("off"))
            return Usage(QStringLiteral("--output takes on or off"));
        plan.output = text == QLatin1String("on");
    }
    if (parser.isSet(countOption)) {
        bool ok = false;
        const int count = parser.value(countOption).toInt(&ok);
        if (!ok || count < 1)
            return Usage(
                QStringLiteral("--count \"%1\" is not a number of units").arg(parser.value(countOption)));
        plan.count = count;
    }
    // A value no set can carry (a negative duty) is refused here, not on every unit.
    const SetPlan check = PlanSet(ReadOfRegisters(ModuleRegisters{}), plan.given);
    if (!check.refusal.empty())
        return Usage(QString::fromStdString(check.refusal));
    if (plan.given.empty() && !plan.newAddress && !plan.output)
        return Usage(
            QStringLiteral("%1: the file names no parameter").arg(parser.value(QStringLiteral("from"))));
    return RunProvision(options, plan);
}

// records' own arguments: a record file or the database, the filter, or push.
int Records(const QCommandLineParser& parser, const QStringList& args) {
    RecordsPlan plan;
    plan.push = args.value(0) == QLatin1String("push");
    const QStringList rest = plan.push ? args.mid(1) : args;
    if (rest.size() > 1 || (plan.push && rest.isEmpty()))
        return Usage(QStringLiteral("records takes one record file (records push takes one and --database)"));
    plan.file = rest.value(0);
    QString refusal;
    plan.database = DatabaseOf(parser, &refusal);
    if (!refusal.isEmpty())
        return Usage(refusal);
    if ((plan.push || plan.file.isEmpty()) && !plan.database)
        return Usage(plan.push ? QStringLiteral("records push sends to the database: give --database URL")
                               : QStringLiteral("records reads a record file or --database URL; give one"));
    if (plan.push && (parser.isSet(QStringLiteral("unit-id")) || parser.isSet(QStringLiteral("since")) ||
                      parser.isSet(QStringLiteral("until"))))
        return Usage(QStringLiteral("records push sends every record of the file"));
    plan.filter.unitId = parser.value(QStringLiteral("unit-id"));
    for (const auto& [option, into] : {std::pair{QStringLiteral("since"), &plan.filter.since},
                                       std::pair{QStringLiteral("until"), &plan.filter.until}}) {
        if (!parser.isSet(option))
            continue;
        *into = ParseRecordTime(parser.value(option));
        if (!*into)
            return Usage(QStringLiteral("--%1 \"%2\" is no time with its zone (2026-12-25T10:00:00Z) nor a "
                                        "date (2026-12-25)")
                             .arg(option, Shown(parser.value(option))));
    }
    plan.csv = parser.isSet(QStringLiteral("csv"));
    return RunRecords(plan);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sgctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SGPANEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Talks to the signal-generator module as the panel does: reads, sets, switches the output, changes\n"
        "the bus address, scans the line for modules, and runs commands from a file or a pipe on one open\n"
        "port."));
    const QCommandLineOption helpOption(QStringList{"h", "help"},
                                        QStringLiteral("Show this help, or a command's help."));
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption(
        "port",
        QStringLiteral("COM1 ... COM9 (as the panel maps them, SGPANEL_COM<n> included), a tty path, "
                       "usb:SERIAL for the USB adapter with that serial number, or tcp://HOST:PORT for a "
                       "serial-device server. Default: com.txt's port, else COM1."),
        QStringLiteral("COMn|PATH"));
    const QCommandLineOption baudOption(
        "baud",
        QStringLiteral("Line rate: 4800 9600 19200 38400 57600 115200. Default: com.txt's, else 9600."),
        QStringLiteral("RATE"));
    const QCommandLineOption addrOption("addr", QStringLiteral("Slave address 1-255 (1)."),
                                        QStringLiteral("N"));
    const QCommandLineOption settingsDirOption(
        "settings-dir",
        QStringLiteral("Read com.txt (the panel's remembered port and rate) from DIR, as the panel started "
                       "with --settings-dir DIR keeps it. Default: the working directory."),
        QStringLiteral("DIR"));
    const QCommandLineOption xdgOption(
        "xdg", QStringLiteral("Read com.txt from $XDG_CONFIG_HOME/sgpanel (~/.config/sgpanel), where the "
                              "panel started from the desktop menu keeps it."));
    const QCommandLineOption timeoutOption(
        "timeout", QStringLiteral("Silence on the line after which a reply is judged, in ms (300)."),
        QStringLiteral("MS"));
    const QCommandLineOption traceOption(
        "trace",
        QStringLiteral("Print each request and reply (Send:/Rece:), a line's echo (Echo:) and bytes set "
                       "aside (Aside:) on stderr."));
    const QCommandLineOption jsonOption("json", QStringLiteral("Print each result as one JSON object."));
    const QCommandLineOption fromOption(
        "from", QStringLiteral("set, verify, provision: take the fields from a parameter file."),
        QStringLiteral("FILE"));
    const QCommandLineOption verifyOption(
        "verify", QStringLiteral("set, output: read the module back after the write and compare."));
    const QCommandLineOption newAddressOption(
        "new-address", QStringLiteral("provision: give each unit this bus address."), QStringLiteral("N"));
    const QCommandLineOption outputOption("output",
                                          QStringLiteral("provision: switch each unit's output on or off."),
                                          QStringLiteral("on|off"));
    const QCommandLineOption countOption("count", QStringLiteral("provision: stop after N units."),
                                         QStringLiteral("N"));
    const QCommandLineOption logOption(
        "log",
        QStringLiteral(
            "Append one JSON object a line to FILE: every exchange (sgsim --replay plays it back). "
            "provision without --records takes it as --records for this release."),
        QStringLiteral("FILE"));
    const QCommandLineOption recordsOption(
        "records", QStringLiteral("provision: append each unit's record to FILE (one JSON object a line)."),
        QStringLiteral("FILE"));
    const QCommandLineOption databaseOption(
        "database",
        QStringLiteral("provision, records: the shared record database, postgresql://USER@HOST[:PORT]/DB "
                       "(default: SGCTL_DATABASE); the password from ~/.pgpass, PGPASSFILE or PGPASSWORD."),
        QStringLiteral("URL"));
    const QCommandLineOption unitIdFromOption(
        "unit-id-from",
        QStringLiteral("provision: read each unit's id, one line, from FILE (- : standard input)."),
        QStringLiteral("FILE"));
    const QCommandLineOption unitIdPatternOption(
        "unit-id-pattern", QStringLiteral("provision: a unit id must match REGEX whole."),
        QStringLiteral("REGEX"));
    const QCommandLineOption stationOption(
        "station", QStringLiteral("provision: the station's name in the records (default: the host name)."),
        QStringLiteral("NAME"));
    const QCommandLineOption operatorOption(
        "operator", QStringLiteral("provision: the operator in the records."), QStringLiteral("NAME"));
    const QCommandLineOption unitIdOption("unit-id", QStringLiteral("records: those of this unit id."),
                                          QStringLiteral("ID"));
    const QCommandLineOption sinceOption("since", QStringLiteral("records: those ended at TIME or later."),
                                         QStringLiteral("TIME"));
    const QCommandLineOption untilOption("until", QStringLiteral("records: those ended before TIME."),
                                         QStringLiteral("TIME"));
    const QCommandLineOption csvOption("csv", QStringLiteral("records: print CSV."));
    const QCommandLineOption addrsOption(
        "addrs", QStringLiteral("scan: the addresses, e.g. 1-247 or 1,5,10-20."), QStringLiteral("LIST"));
    const QCommandLineOption baudsOption("bauds", QStringLiteral("scan: the rates, e.g. 9600,19200, or all."),
                                         QStringLiteral("LIST"));
    parser.addOptions({helpOption,          portOption,    baudOption,     addrOption,       timeoutOption,
                       traceOption,         jsonOption,    fromOption,     addrsOption,      baudsOption,
                       settingsDirOption,   xdgOption,     verifyOption,   newAddressOption, outputOption,
                       countOption,         logOption,     recordsOption,  databaseOption,   unitIdFromOption,
                       unitIdPatternOption, stationOption, operatorOption, unitIdOption,     sinceOption,
                       untilOption,         csvOption});
    parser.addPositionalArgument(QStringLiteral("COMMAND"),
                                 QStringLiteral("read | set | verify | output | address | scan | ports | "
                                                "provision | records | batch (sgctl COMMAND "
                                                "--help)"));

    if (!parser.parse(QCoreApplication::arguments()))
        return Usage(parser.errorText());
    if (parser.isSet(versionOption)) {
        Print(QStringLiteral("sgctl %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitGood;
    }
    const QStringList positional = parser.positionalArguments();
    const CommandHelp* command = positional.isEmpty() ? nullptr : FindCommand(positional.front());
    if (parser.isSet(helpOption)) {
        if (command) {
            Print(QStringLiteral(
                      "Usage: sgctl [--port COMn|PATH] [--baud RATE] [--addr N] [--timeout MS] [--trace] "
                      "[--json] %1\n\n%2\n\nThe common options: sgctl --help.\n")
                      .arg(QLatin1String(command->synopsis), QString::fromUtf8(command->text)));
        } else {
            // Qt names the program by the path it was started with; the help reads the same however
            // it was started.
            QString help = parser.helpText();
            help.replace(QCoreApplication::arguments().constFirst(), QStringLiteral("sgctl"));
            help += QStringLiteral("\nCommands:\n");
            for (const CommandHelp& c : Commands)
                help += QStringLiteral("  %1\n").arg(QLatin1String(c.synopsis));
            help += QStringLiteral(
                "\nExit status: 0 the module answered and the reply was good; 1 no reply or a bad one; 2 a "
                "usage\n"
                "error or a refused value; 3 the port could not be opened; 4 the module answered but holds "
                "other\n"
                "values than wanted (verify, set --verify, output --verify), or a unit failed "
                "(provision).\n");
            Print(help);
        }
        return ExitGood;
    }
    if (positional.isEmpty())
        return Usage(QStringLiteral(
            "no command given (read, set, output, address, scan, ports, provision, records, batch)"));
    if (!command)
        return Usage(QStringLiteral("unknown command \"%1\"").arg(Shown(positional.front())));
    const QString name = positional.front();
    const QStringList args = positional.mid(1);

    const bool takesFile =
        name == QLatin1String("set") || name == QLatin1String("verify") || name == QLatin1String("provision");
    if (parser.isSet(fromOption) && !takesFile)
        return Usage(QStringLiteral("--from belongs to set, verify and provision"));
    if (parser.isSet(verifyOption) && name != QLatin1String("set") && name != QLatin1String("output"))
        return Usage(QStringLiteral("--verify belongs to set and output"));
    if ((parser.isSet(newAddressOption) || parser.isSet(outputOption) || parser.isSet(countOption)) &&
        name != QLatin1String("provision"))
        return Usage(QStringLiteral("--new-address, --output and --count belong to provision"));
    if ((parser.isSet(addrsOption) || parser.isSet(baudsOption)) && name != QLatin1String("scan"))
        return Usage(QStringLiteral("--addrs and --bauds belong to scan"));

    const bool provision = name == QLatin1String("provision"), records = name == QLatin1String("records");
    if ((parser.isSet(recordsOption) || parser.isSet(unitIdFromOption) || parser.isSet(unitIdPatternOption) ||
         parser.isSet(stationOption) || parser.isSet(operatorOption)) &&
        !provision)
        return Usage(QStringLiteral(
            "--records, --unit-id-from, --unit-id-pattern, --station and --operator belong to provision"));
    if (parser.isSet(databaseOption) && !provision && !records)
        return Usage(QStringLiteral("--database belongs to provision and records"));
    if ((parser.isSet(unitIdOption) || parser.isSet(sinceOption) || parser.isSet(untilOption) ||
         parser.isSet(csvOption)) &&
        !records)
        return Usage(QStringLiteral("--unit-id, --since, --until and --csv belong to records"));
    if (records)
        return Records(parser, args);

    // The panel's remembered port and rate, read only (the panel alone writes that file), with the
    // panel's own reader: "2.5" is COM3 there, so it is here.
    if (parser.isSet(settingsDirOption) && parser.isSet(xdgOption))
        return Usage(QStringLiteral("--settings-dir and --xdg both choose where com.txt is; give one"));
    QString settingsPath = sgpanel::PortSettingsFileName;
    if (parser.isSet(settingsDirOption)) {
        if (parser.value(settingsDirOption).isEmpty())
            return Usage(QStringLiteral("--settings-dir needs a folder"));
        // Cleaned as the panel cleans it, so both name the same file ("a/../b" with no "a" is no path).
        settingsPath =
            QDir(QDir::cleanPath(parser.value(settingsDirOption))).filePath(sgpanel::PortSettingsFileName);
    } else if (parser.isSet(xdgOption)) {
        settingsPath = QDir(sgpanel::XdgSettingsFolder()).filePath(sgpanel::PortSettingsFileName);
    }
    const bool remembered = QFileInfo(settingsPath).isFile();
    const sgpanel::RememberedPort file =
        remembered ? sgpanel::ReadPortSettingsFile(settingsPath) : sgpanel::RememberedPort{};

    Options options;
    options.settingsPath = settingsPath;
    if (parser.isSet(portOption)) {
        options.port = parser.value(portOption);
    } else if (file.portIndex >= 0) {
        options.port = QStringLiteral("COM%1").arg(file.portIndex + 1);
    } else if (name != QLatin1String("ports")) {
        return Usage(QStringLiteral("%1 selects no COM port (line 1: \"%2\"); give --port")
                         .arg(Shown(settingsPath), Shown(file.line1)));
    }
    options.baud = parser.isSet(baudOption) ? parser.value(baudOption) : file.line2;
    if (!ParseBaudList(options.baud) || options.baud.contains(QLatin1Char(',')) ||
        options.baud == QLatin1String("all"))
        return Usage(
            QStringLiteral("%1baud rate \"%2\" is not one of 4800 9600 19200 38400 57600 115200")
                .arg(parser.isSet(baudOption) ? QString() : Shown(settingsPath) + QStringLiteral(": "),
                     Shown(options.baud)));
    if (options.port.isEmpty() && name != QLatin1String("ports"))
        return Usage(QStringLiteral("--port is empty"));
    if (const auto com = ComNumber(options.port); com && (*com < 1 || *com > 9))
        return Usage(QStringLiteral("%1: the COM numbers are COM1 ... COM9, as in the panel. Give the device "
                                    "itself (--port /dev/ttyUSB3), or pin it to one of them "
                                    "(SGPANEL_COM2=/dev/ttyUSB3 sgctl --port COM2 ...)")
                         .arg(Shown(options.port)));
    if (parser.isSet(addrOption)) {
        const auto addr = AddressOfText(parser.value(addrOption), MaxSlaveAddress);
        if (!addr)
            return Usage(QStringLiteral("--addr \"%1\" is not a slave address 1-%2")
                             .arg(Shown(parser.value(addrOption)))
                             .arg(MaxSlaveAddress));
        options.addr = *addr;
    }
    if (parser.isSet(timeoutOption)) {
        bool ok = false;
        const int ms = parser.value(timeoutOption).toInt(&ok);
        if (!ok || ms < 1 || ms > MaxTimeoutMs)
            return Usage(QStringLiteral("--timeout \"%1\" is not 1 ... %2 ms")
                             .arg(Shown(parser.value(timeoutOption)))
                             .arg(MaxTimeoutMs));
        options.timeout = std::chrono::milliseconds(ms);
        options.timeoutGiven = true;
    }
    options.trace = parser.isSet(traceOption);
    options.json = parser.isSet(jsonOption);
    options.verify = parser.isSet(verifyOption);
    // provision --log without --records is the older spelling of --records, for this release.
    if (parser.isSet(logOption) && (!provision || parser.isSet(recordsOption)))
        Session::LogTrafficTo(parser.value(logOption), name);

    if (name == QLatin1String("read")) {
        if (!args.isEmpty())
            return Usage(QStringLiteral("read takes no arguments"));
        return RunRead(options);
    }
    if (takesFile) {
        if (name == QLatin1String("provision") && parser.value(fromOption) == QLatin1String("-"))
            return Usage(QStringLiteral("provision reads its file once; give a file, not standard input"));
        Assignments given;
        if (parser.isSet(fromOption)) {
            const ParameterFile parsed = LoadParameterFile(parser.value(fromOption));
            if (!parsed.error.empty())
                return Usage(QString::fromStdString(parsed.error) + QStringLiteral("; nothing written"));
            given = parsed.values;
        }
        if (name == QLatin1String("provision"))
            return Provision(parser, options, given, args);
        for (const QString& arg : args) {
            if (const auto refusal = AddAssignment(given, arg.toStdString()))
                return Usage(QString::fromStdString(*refusal) + QStringLiteral("; nothing written"));
        }
        if (name == QLatin1String("verify")) {
            if (given.empty())
                return Usage(
                    QStringLiteral("verify takes the values to compare: NAME=VALUE ... or --from FILE"));
            return RunVerify(options, given);
        }
        if (given.empty())
            return Usage(
                QStringLiteral("set writes the fields it is given, and none is given (NAME=VALUE, or "
                               "--from FILE holding some); nothing written"));
        return RunSet(options, given);
    }
    if (name == QLatin1String("output")) {
        if (args.size() != 1 || (args[0] != QLatin1String("on") && args[0] != QLatin1String("off")))
            return Usage(QStringLiteral("output takes on or off"));
        return RunOutput(options, args[0] == QLatin1String("on"));
    }
    if (name == QLatin1String("address")) {
        const auto addr = args.size() == 1 ? AddressOfText(args[0], MaxNewAddress) : std::nullopt;
        if (!addr)
            return Usage(QStringLiteral("address takes the new slave address, 1-%1").arg(MaxNewAddress));
        return RunAddress(options, *addr);
    }
    if (name == QLatin1String("ports")) {
        if (!args.isEmpty())
            return Usage(QStringLiteral("ports takes no arguments"));
        return RunPorts(options, file);
    }
    if (name == QLatin1String("batch")) {
        if (args.size() > 1)
            return Usage(QStringLiteral("batch takes one file of commands, or none for standard input"));
        return RunBatch(options, args.value(0, QStringLiteral("-")));
    }
    // scan
    if (!args.isEmpty())
        return Usage(QStringLiteral("scan takes no arguments besides --addrs and --bauds"));
    ScanPlan plan;
    const auto addrs =
        ParseAddressList(parser.isSet(addrsOption) ? parser.value(addrsOption) : QStringLiteral("1-247"));
    if (!addrs)
        return Usage(QStringLiteral("--addrs \"%1\" is not a list of addresses 1-%2")
                         .arg(Shown(parser.value(addrsOption)))
                         .arg(MaxSlaveAddress));
    const auto bauds = ParseBaudList(parser.isSet(baudsOption) ? parser.value(baudsOption) : options.baud);
    if (!bauds)
        return Usage(QStringLiteral("--bauds \"%1\" is not a list of the six rates, nor all")
                         .arg(Shown(parser.value(baudsOption))));
    plan.addresses = *addrs;
    plan.bauds = *bauds;
    return RunScan(options, plan);
}
