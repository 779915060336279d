/*
 * Turns a command's name, words and options into one call of a Run function, and builds the help
 * from the same two tables. OptionTable says how an option is spelled and whether it takes a
 * value; CommandTable pairs a command with its texts, the options it takes and the function that
 * runs it. A caller finds the command with FindCommand, asks ForeignOption whether another
 * command's option was given, then calls run, as the batch does for a line. That function checks
 * its input, fills a plan and passes it on; what it rejects goes through Refuse, whose exit status
 * it returns. Both tables are built at first use and stay unchanged, so pointers into them hold
 * until the program ends.
 */
#include "cli/command_table.h"

#include <algorithm>
#include <cstdio>

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSysInfo>

#include "cli/batch.h"
#include "cli/parameters.h"
#include "cli/records.h"
#include "cli/shown.h"
#include "cli/provision.h"
#include "cli/verify.h"

namespace sgctl {

namespace {

// The names carry no dashes, as in CommandInput's options. The static tables below copy these two
// when they are first asked for, so no table may be asked for from another file's static
// initializer: that can run before these strings are constructed.
const QString From = QStringLiteral("from");
const QString Verify = QStringLiteral("verify");

// The options that belong to some commands only, grouped as their refusal names them together, in the
// order they are checked.
const std::vector<QStringList>& ForeignGroups() {
    // The first name of a group stands for the whole group: ForeignOption looks for that one alone
    // in a command's options. A command that takes one option of a group must therefore list the
    // group's first name too, and it then passes with any other name of the group. A new command
    // option has to be added here as well as to the two tables; left out here, it would be
    // accepted by commands that do not take it.
    static const std::vector<QStringList> groups = {
        {From},
        {Verify},
        {"new-address", "output", "count"},
        {"addrs", "bauds"},
        {"records", "unit-id-from", "unit-id-pattern", "station", "operator", "part-number", "revision",
         "work-order", "lot"},
        {"database"},
        {"unit-id", "since", "until", "csv", "summary", "by", "report"},
    };
    return groups;
}

// The commands that take `option`, in the table's order; none for the common options.
QStringList OwnersOf(const QString& option) {
    // Works from the commands' own option lists, so the refusals and the program's help name the
    // same owners: "from" gives set, verify, provision, and "json", which no command lists, gives
    // an empty list.
    QStringList owners;
    for (const Command& c : CommandTable()) {
        if (c.options.contains(option))
            owners << c.name;
    }
    return owners;
}

// "a, b and c".
QString Listed(const QStringList& items) {
    // Covers none and one: join gives an empty text or the item alone. It also keeps back() below
    // from being called on an empty list.
    if (items.size() < 2)
        return items.join(QString());
    // With "set", "verify" and "provision", mid(0, 2) joins to "set, verify" and the last is
    // added: "set, verify and provision". Two items give "a and b" without a comma.
    return items.mid(0, items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + items.back();
}

// --- Each command's own words and options ---

int ReadCommand(const Options& options, const CommandInput& input) {
    if (!input.args.isEmpty())
        return Refuse(options, QStringLiteral("read takes no arguments"));
    return RunRead(options);
}

// The values a set, a verify or a provision is given: the parameter file's (--from), then each
// NAME=VALUE of `args` over them. ExitGood, or the refusal's status.
int GivenValues(const Options& options, const CommandInput& input, const QStringList& args,
                Assignments* given, QByteArray* read = nullptr) {
    // The file is assigned over whatever `given` held, not merged into it, so it has to come
    // before the arguments, which are added one by one on top. After a refusal `given` may be
    // partly filled; the callers return the status at once and do not use it.
    if (input.Has(From)) {
        const ParameterFile parsed = LoadParameterFile(input.Value(From), read);
        if (!parsed.error.empty())
            return Refuse(options,
                          QString::fromStdString(parsed.error) + QStringLiteral("; nothing written"));
        *given = parsed.values;
    }
    // The first argument refused ends the loop. With --from FILE and two NAME=VALUE words, the
    // file's values are already in place and each word is applied to them in the order typed.
    for (const QString& arg : args) {
        if (const auto refusal = AddAssignment(*given, arg.toStdString()))
            return Refuse(options, QString::fromStdString(*refusal) + QStringLiteral("; nothing written"));
    }
    return ExitGood;
}

// The values are collected in full before RunSet is called, so a mistake in the last word is
// refused before the first register is touched.
int SetCommand(const Options& options, const CommandInput& input) {
    Assignments given;
    if (const int status = GivenValues(options, input, input.args, &given); status != ExitGood)
        return status;
    // Tests the collected values rather than the words, so a --from file that names no field is
    // refused just like a bare set.
    if (given.empty())
        return Refuse(options,
                      QStringLiteral("set writes the fields it is given, and none is given (NAME=VALUE, "
                                     "or --from FILE holding some); nothing written"));
    // The options arrive const and, in a batch, are shared by the line's whole run; the copy
    // carries this command's own --verify. It keeps the session pointer and the batch mark, so a
    // set on a batch line still uses the batch's open port and answers on its result line.
    Options set = options;
    set.verify = input.Has(Verify);
    return RunSet(set, given);
}

// Takes its values through GivenValues exactly as SetCommand does, so a parameter file and the
// words over it mean the same to both. The text GivenValues adds to a refusal, "nothing written",
// holds here too.
int VerifyCommand(const Options& options, const CommandInput& input) {
    Assignments given;
    if (const int status = GivenValues(options, input, input.args, &given); status != ExitGood)
        return status;
    if (given.empty())
        return Refuse(options,
                      QStringLiteral("verify takes the values to compare: NAME=VALUE ... or --from FILE"));
    return RunVerify(options, given);
}

// The state is a plain word here, not an option; the --output of provision is a separate thing
// checked by ProvisionCommand.
int OutputCommand(const Options& options, const CommandInput& input) {
    const QStringList& args = input.args;
    // The size is tested first because args[0] on an empty list is out of range. The comparison is
    // case-sensitive: "ON" is refused.
    if (args.size() != 1 || (args[0] != QLatin1String("on") && args[0] != QLatin1String("off")))
        return Refuse(options, QStringLiteral("output takes on or off"));
    Options output = options;
    output.verify = input.Has(Verify);
    return RunOutput(output, args[0] == QLatin1String("on"));
}

// No word, two words and a word that is no address all end as an empty optional, so one refusal
// serves the three. The bound is MaxNewAddress, the limit for an address being given out, and not
// the MaxSlaveAddress that --addr and --addrs are held to.
int AddressCommand(const Options& options, const CommandInput& input) {
    const auto addr = input.args.size() == 1 ? AddressOfText(input.args[0], MaxNewAddress) : std::nullopt;
    if (!addr)
        return Refuse(options,
                      QStringLiteral("address takes the new slave address, 1-%1").arg(MaxNewAddress));
    return RunAddress(options, *addr);
}

int ScanCommand(const Options& options, const CommandInput& input) {
    if (!input.args.isEmpty())
        return Refuse(options, QStringLiteral("scan takes no arguments besides --addrs and --bauds"));
    const QString addrsOption = QStringLiteral("addrs"), baudsOption = QStringLiteral("bauds");
    // The default goes through the same parser as a typed list, so RunScan gets one kind of value
    // either way.
    const auto addrs =
        ParseAddressList(input.Has(addrsOption) ? input.Value(addrsOption) : QStringLiteral("1-247"));
    if (!addrs)
        return Refuse(options, QStringLiteral("--addrs \"%1\" is not a list of addresses 1-%2")
                                   .arg(Shown(input.Value(addrsOption)))
                                   .arg(MaxSlaveAddress));
    // Without --bauds the scan stays at the rate of --baud, which is read here as a list of one.
    // On a batch line that is the batch's rate, since a line cannot carry --baud.
    const auto bauds = ParseBaudList(input.Has(baudsOption) ? input.Value(baudsOption) : options.baud);
    if (!bauds)
        return Refuse(options, QStringLiteral("--bauds \"%1\" is not a list of the six rates, nor all")
                                   .arg(Shown(input.Value(baudsOption))));
    return RunScan(options, ScanPlan{*addrs, *bauds});
}

// Needs no address or plan; what the settings remembered is handed on in options.remembered, so
// that the list can be matched against it.
int PortsCommand(const Options& options, const CommandInput& input) {
    if (!input.args.isEmpty())
        return Refuse(options, QStringLiteral("ports takes no arguments"));
    return RunPorts(options, options.remembered);
}

// A missing word becomes "-", the name RunBatch reads as standard input, so "sgctl batch" and
// "sgctl batch -" are the same call.
int BatchCommand(const Options& options, const CommandInput& input) {
    if (input.args.size() > 1)
        return Refuse(options,
                      QStringLiteral("batch takes one file of commands, or none for standard input"));
    return RunBatch(options, input.args.value(0, QStringLiteral("-")));
}

// The database the options name: --database, else SGCTL_DATABASE; no value (and no refusal) for none.
std::optional<DatabaseUrl> DatabaseOf(const CommandInput& input, QString* refusal) {
    // There are three results to tell apart: a database, none asked for, and a text that was
    // refused. The last two both come back empty, so a caller has to look at `refusal` before it
    // takes an empty result for "no database". A given --database counts even when its value is
    // empty: it then hides SGCTL_DATABASE and yields none.
    const QString option = QStringLiteral("database");
    const QString text = input.Has(option) ? input.Value(option) : qEnvironmentVariable("SGCTL_DATABASE");
    if (text.isEmpty())
        return std::nullopt;
    return ParseDatabaseUrl(text, refusal);
}

// provision's own options, checked before the port is opened.
int ProvisionCommand(const Options& options, const CommandInput& input) {
    // The checks below run in the order their refusals should be met, and the plan goes to
    // RunProvision only when all have passed. --log has two meanings here: with --records it is
    // the traffic log, opened at once, and alone it names the record file, which is settled
    // further down.
    const QString logOption = QStringLiteral("log"), recordsOption = QStringLiteral("records"),
                  newAddressOption = QStringLiteral("new-address"), outputOption = QStringLiteral("output"),
                  countOption = QStringLiteral("count"), unitIdFromOption = QStringLiteral("unit-id-from");
    // --log without --records is the older spelling of --records, for this release.
    if (input.Has(logOption) && input.Has(recordsOption))
        Session::LogTrafficTo(input.Value(logOption), QStringLiteral("provision"));
    // Has to come before GivenValues, which would otherwise already have consumed standard input;
    // --unit-id-from - may need that input for the units' ids.
    if (input.Value(From) == QLatin1String("-"))
        return Refuse(options,
                      QStringLiteral("provision reads its file once; give a file, not standard input"));
    ProvisionPlan plan;
    // The record's SHA-256 names the bytes the values were taken from: a second read could meet a file
    // replaced in between.
    QByteArray parsed;
    // An empty word list is passed on purpose: NAME=VALUE is refused below, not applied. Without
    // --from this returns ExitGood with no values, and the next check turns that into the refusal
    // for the missing file.
    if (const int status = GivenValues(options, input, {}, &plan.given, &parsed); status != ExitGood)
        return status;
    if (!input.Has(From))
        return Refuse(options, QStringLiteral("provision takes the parameter file: --from FILE"));
    if (!input.args.isEmpty())
        return Refuse(options, QStringLiteral("provision takes no NAME=VALUE: put the values in the file"));
    // From here on `parsed` holds the file's bytes, and the hash, the part number and the revision
    // all come from them without opening the file again. The name is kept beside the hash in the
    // plan.
    plan.parameterFile = input.Value(From);
    plan.parameterSha256 =
        QString::fromLatin1(QCryptographicHash::hash(parsed, QCryptographicHash::Sha256).toHex());
    // The part the file is for, from the same bytes.
    const sgpanel::PartOfFile part = sgpanel::ReadPartOfFile(parsed.toStdString());
    // Set before the loop over --part-number and --revision further down, which replaces these two
    // when the options are given. The other way round the file would win over the command line.
    plan.partNumber = QString::fromStdString(part.partNumber);
    plan.revision = QString::fromStdString(part.revision);
    // --records wins when both are given. The warning is for --log alone, where the option still
    // stands for the record file.
    if (input.Has(recordsOption)) {
        plan.records = input.Value(recordsOption);
    } else if (input.Has(logOption)) {
        plan.records = input.Value(logOption);
        Message(
            QStringLiteral("provision --log FILE keeps the unit records in FILE for this release only: "
                           "write --records FILE (--log will be the traffic log, as for every command)"));
    }
    // An option given with an empty value is refused; an option left out is not, and the run then
    // keeps no record file.
    if (plan.records.isEmpty() && input.Has(recordsOption))
        return Refuse(options, QStringLiteral("--records needs a file"));
    QString refusal;
    // The environment counts here too: with SGCTL_DATABASE set and no --records, provision is
    // refused by the check below even though --database was not typed. The refusal text is tested
    // first, because a URL that does not parse also leaves plan.database empty.
    plan.database = DatabaseOf(input, &refusal);
    if (!refusal.isEmpty())
        return Refuse(options, refusal);
    if (plan.database && plan.records.isEmpty())
        return Refuse(
            options,
            QStringLiteral("--database needs --records FILE: each record is written there first, so a "
                           "station without its database loses none"));
    // Value gives an empty text for an option left out, so Has is what tells "--unit-id-from with
    // nothing" from "no ids are read".
    plan.unitIdFrom = input.Value(unitIdFromOption);
    if (input.Has(unitIdFromOption) && plan.unitIdFrom.isEmpty())
        return Refuse(options, QStringLiteral("--unit-id-from needs a file, or - for standard input"));
    plan.unitIdPattern = input.Value(QStringLiteral("unit-id-pattern"));
    // An empty pattern is treated as none given, leaving the default check of the ids.
    if (!plan.unitIdPattern.isEmpty()) {
        // Compiled here only to find a mistake in it before the first unit is on the line; the
        // plan carries the text, not this object. A bad pattern is told before a missing
        // --unit-id-from is.
        const QRegularExpression pattern(plan.unitIdPattern);
        if (!pattern.isValid())
            return Refuse(options, QStringLiteral("--unit-id-pattern \"%1\": %2")
                                       .arg(plan.unitIdPattern, pattern.errorString()));
        if (plan.unitIdFrom.isEmpty())
            return Refuse(
                options, QStringLiteral("--unit-id-pattern checks the ids of --unit-id-from; give that too"));
    }
    // The host name stands in only when the option is absent; a station typed as an empty text is
    // taken as it is.
    plan.station = input.Has(QStringLiteral("station")) ? input.Value(QStringLiteral("station"))
                                                        : QSysInfo::machineHostName();
    plan.operatorName = input.Value(QStringLiteral("operator"));
    // The command line's part number and revision over the file's: a file kept for a family of parts.
    for (const auto& [option, into] : {std::pair{QStringLiteral("part-number"), &plan.partNumber},
                                       std::pair{QStringLiteral("revision"), &plan.revision},
                                       std::pair{QStringLiteral("work-order"), &plan.workOrder},
                                       std::pair{QStringLiteral("lot"), &plan.lot}}) {
        // Skipping an absent option is what keeps the part number and revision read from the file.
        // `into` points into the plan, so the assignment below changes the plan directly, and the
        // value is in place before it is checked; on a refusal the whole plan is dropped.
        if (!input.Has(option))
            continue;
        *into = input.Value(option);
        // The length is in UTF-16 units, so 64 is accepted and 65 is not. A character beyond
        // U+FFFF is stored as two surrogates, which isPrint rejects, so such a text is refused
        // whatever its length. An option given empty is refused, where one left out passes.
        if (into->isEmpty() || into->size() > 64 ||
            !std::all_of(into->begin(), into->end(), [](QChar c) { return c.isPrint(); }))
            return Refuse(options, QStringLiteral("--%1 \"%2\" is not 1-64 printable characters")
                                       .arg(option, Shown(input.Value(option))));
    }
    if (input.Has(newAddressOption)) {
        const QString text = input.Value(newAddressOption);
        // Held to MaxNewAddress as in AddressCommand, so the same addresses can be given out by
        // either command.
        const auto addr = AddressOfText(text, MaxNewAddress);
        if (!addr)
            return Refuse(options, QStringLiteral("--new-address \"%1\" is not a slave address 1-%2")
                                       .arg(text)
                                       .arg(MaxNewAddress));
        // The unit is found at --addr and then moved to --new-address; with both the same there
        // would be no move to confirm. "--addr 1 --new-address 1" is refused, and leaving the
        // option out does what was meant.
        if (*addr == options.addr)
            return Refuse(options,
                          QStringLiteral("--new-address is the factory address --addr: leave it out"));
        plan.newAddress = *addr;
    }
    // Left unset when the option is absent, so that an output value in the parameter file can
    // decide instead.
    if (input.Has(outputOption)) {
        const QString text = input.Value(outputOption);
        if (text != QLatin1String("on") && text != QLatin1String("off"))
            return Refuse(options, QStringLiteral("--output takes on or off"));
        plan.output = text == QLatin1String("on");
    }
    // toInt clears `ok` for a text that is no number and for one that does not fit an int, such as
    // 3000000000; zero and negative numbers are caught by the second test. Without the option the
    // plan sets no limit.
    if (input.Has(countOption)) {
        bool ok = false;
        const int count = input.Value(countOption).toInt(&ok);
        if (!ok || count < 1)
            return Refuse(
                options,
                QStringLiteral("--count \"%1\" is not a number of units").arg(input.Value(countOption)));
        plan.count = count;
    }
    // A value no set can carry (a negative duty) is refused here, not on every unit.
    const SetPlan check = PlanSet(ReadOfRegisters(ModuleRegisters{}), plan.given);
    // Planned against a blank set of registers, since no unit has been read yet. Only the refusal
    // is used; the planned registers are dropped, and nothing is written from them.
    if (!check.refusal.empty())
        return Refuse(options, QString::fromStdString(check.refusal));
    // Comes last because it needs --new-address and --output already read: a file without
    // parameters is accepted when there is still an address to give or an output to switch.
    // GivenValues does not refuse an empty file itself, since the commands differ on this.
    if (plan.given.empty() && !plan.newAddress && !plan.output)
        return Refuse(options, QStringLiteral("%1: the file names no parameter").arg(input.Value(From)));
    return RunProvision(options, plan);
}

// records' own arguments: a record file or the database, the filter, or push.
int RecordsCommand(const Options& options, const CommandInput& input) {
    // Words are checked first, then the database, then the filter, and the summary at the end,
    // because each later check reads what the earlier ones put in the plan.
    RecordsPlan plan;
    // The first word "push" is always the subcommand. A record file with that very name can still
    // be read as ./push.
    plan.push = input.args.value(0) == QLatin1String("push");
    const QStringList rest = plan.push ? input.args.mid(1) : input.args;
    // "records" alone passes here, since the database may be the source, while "records push"
    // needs its file. "records push a b" leaves two words after push and is refused.
    if (rest.size() > 1 || (plan.push && rest.isEmpty()))
        return Refuse(
            options, QStringLiteral("records takes one record file (records push takes one and --database)"));
    // Empty when no file was named; the check below then insists on a database.
    plan.file = rest.value(0);
    QString refusal;
    plan.database = DatabaseOf(input, &refusal);
    if (!refusal.isEmpty())
        return Refuse(options, refusal);
    // A push needs both file and database, a read at least one of them. A read may well arrive
    // with both, as SGCTL_DATABASE is enough to set the second; both are then left in the plan for
    // RunRecords.
    if ((plan.push || plan.file.isEmpty()) && !plan.database)
        return Refuse(options,
                      plan.push ? QStringLiteral("records push sends to the database: give --database URL")
                                : QStringLiteral("records reads a record file or --database URL; give one"));
    // A push ignores the filter, so giving one is refused rather than sending more records than
    // the operator asked for.
    if (plan.push && (input.Has(QStringLiteral("unit-id")) || input.Has(QStringLiteral("since")) ||
                      input.Has(QStringLiteral("until"))))
        return Refuse(options, QStringLiteral("records push sends every record of the file"));
    plan.filter.unitId = input.Value(QStringLiteral("unit-id"));
    // Both ends of the span go through one check; `into` is the plan's field, which stays empty
    // when its option is absent and so leaves that end open. The two are not compared with each
    // other here.
    for (const auto& [option, into] : {std::pair{QStringLiteral("since"), &plan.filter.since},
                                       std::pair{QStringLiteral("until"), &plan.filter.until}}) {
        if (!input.Has(option))
            continue;
        *into = ParseRecordTime(input.Value(option));
        // Tests whether a time was parsed. ParseRecordTime gives an empty optional for a text it
        // cannot take, so a mistyped --until is refused instead of passing for an open end.
        if (!*into)
            return Refuse(options,
                          QStringLiteral("--%1 \"%2\" is no time with its zone (2026-12-25T10:00:00Z) nor a "
                                         "date (2026-12-25)")
                              .arg(option, Shown(input.Value(option))));
    }
    plan.csv = input.Has(QStringLiteral("csv"));
    const QString summaryOption = QStringLiteral("summary"), byOption = QStringLiteral("by"),
                  reportOption = QStringLiteral("report");
    // --report alone is enough to ask for a summary, since the page is made from its figures.
    // Without either, plan.summary stays unset.
    if (input.Has(summaryOption) || input.Has(reportOption)) {
        if (plan.push)
            return Refuse(options,
                          QStringLiteral("records push sends records; --summary and --report read them"));
        SummaryPlan summary;
        // Left out, summary.by keeps its default, which is one group over all the records.
        if (input.Has(byOption)) {
            const auto by = ParseSummaryGroups(input.Value(byOption));
            if (!by)
                return Refuse(options, QStringLiteral(
                                           "--by \"%1\": the groups are station, day, hour, operator and lot")
                                           .arg(Shown(input.Value(byOption))));
            summary.by = *by;
        }
        // RunRecords is not given the Options, so --json has to travel inside the summary. It is a
        // common option that ForeignOption lets through, which is why its clash with --csv is
        // looked for here.
        summary.csv = plan.csv;
        summary.json = options.json;
        if (summary.csv && summary.json)
            return Refuse(options,
                          QStringLiteral("--csv and --json both choose the summary's form; give one"));
        summary.report = input.Value(reportOption);
        // Value is empty both for an option left out and for one with an empty value, and only the
        // second is a mistake.
        if (input.Has(reportOption) && summary.report.isEmpty())
            return Refuse(options, QStringLiteral("--report needs a file"));
        plan.summary = summary;
    } else if (input.Has(byOption)) {
        // Reached only without --summary and --report. Refused because the grouping would
        // otherwise have no effect on the records printed.
        return Refuse(options, QStringLiteral("--by groups the summary: give --summary too"));
    }
    return RunRecords(plan);
}

}  // namespace

// An entry holds the names, the value's name, the description and, for --rs485 alone, a mark that
// the value may be left out. An empty value name makes the option a plain switch: a batch line
// with --verify=x is refused by that. The order is that of the help. Descriptions of options that
// belong to commands start in lower case, because ProgramHelp puts the owners before them, as in
// "scan: the rates".
const std::vector<OptionSpec>& OptionTable() {
    static const std::vector<OptionSpec> table = {
        {{"h", "help"}, {}, "Show this help, or a command's help."},
        {{"v", "version"}, {}, "Displays version information."},
        {{"port"},
         "COMn|PATH",
         "COM1 ... COM9 (as the panel maps them, SGPANEL_COM<n> included), a tty path, usb:SERIAL for the "
         "USB adapter with that serial number, or tcp://HOST:PORT for a serial-device server. Default: "
         "com.txt's port, else COM1."},
        {{"baud"}, "RATE", "Line rate: 4800 9600 19200 38400 57600 115200. Default: com.txt's, else 9600."},
        {{"addr"}, "N", "Slave address 1-255 (1)."},
        {{"timeout"}, "MS", "How long after the request its reply may take, in ms (300)."},
        {{"trace"},
         {},
         "Print each request and reply (Send:/Rece:), a line's echo (Echo:) and bytes set aside (Aside:) on "
         "stderr."},
        {{"json"}, {}, "Print each result as one JSON object."},
        {{"rs485"},
         "MODE",
         "RS-485 on an on-board UART or add-on board whose transceiver hangs on RTS: the driver switches "
         "direction for each frame, RTS set while sending (rts-on-send, the default) or after it "
         "(rts-after-send), held delay-before=MS before and delay-after=MS after the frame (0-1000; "
         "default: the driver's own). --rs485, or --rs485=rts-on-send,delay-after=1. A USB adapter switches "
         "direction itself; a driver that refuses is said once, and the port used as it is.",
         true},
        {{"rts"}, "on|off", "Raise or drop RTS at open (a transceiver held by RTS); not with --rs485."},
        {{"dtr"}, "on|off", "Raise or drop DTR at open (a device that talks only with DTR raised)."},
        {{"from"}, "FILE", "take the fields from a parameter file."},
        {{"addrs"}, "LIST", "the addresses, e.g. 1-247 or 1,5,10-20."},
        {{"bauds"}, "LIST", "the rates, e.g. 9600,19200, or all."},
        {{"settings-dir"},
         "DIR",
         "Read com.txt (the panel's remembered port and rate) from DIR, as the panel started with "
         "--settings-dir DIR keeps it. Default: the working directory."},
        {{"xdg"},
         {},
         "Read com.txt from $XDG_CONFIG_HOME/sgpanel (~/.config/sgpanel), where the panel started from the "
         "desktop menu keeps it."},
        {{"verify"}, {}, "read the module back after the write and compare."},
        {{"new-address"}, "N", "give each unit this bus address."},
        {{"output"}, "on|off", "switch each unit's output on or off."},
        {{"count"}, "N", "stop after N units."},
        {{"log"},
         "FILE",
         "Append one JSON object a line to FILE: every exchange (sgsim --replay plays it back). provision "
         "without --records takes it as --records for this release."},
        {{"records"}, "FILE", "append each unit's record to FILE (one JSON object a line)."},
        {{"database"},
         "URL",
         "the shared record database, postgresql://USER@HOST[:PORT]/DB (default: SGCTL_DATABASE); the "
         "password from ~/.pgpass, PGPASSFILE or PGPASSWORD."},
        {{"unit-id-from"},
         "FILE",
         "read each unit's id, one line, from FILE (- : standard input; fifo:PATH : a scanner's FIFO)."},
        {{"unit-id-pattern"}, "REGEX", "a unit id must match REGEX whole."},
        {{"station"}, "NAME", "the station's name in the records (default: the host name)."},
        {{"operator"}, "NAME", "the operator in the records."},
        {{"part-number"},
         "TEXT",
         "the part number in the records (default: the parameter file's part_number)."},
        {{"revision"},
         "TEXT",
         "the part's revision in the records (default: the parameter file's revision)."},
        {{"work-order"}, "TEXT", "the work order in the records."},
        {{"lot"}, "TEXT", "the lot in the records."},
        {{"unit-id"}, "ID", "those of this unit id."},
        {{"since"}, "TIME", "those ended at TIME or later."},
        {{"until"}, "TIME", "those ended before TIME."},
        {{"summary"}, {}, "the figures per group instead of the records."},
        {{"by"},
         "GROUPS",
         "group the summary by station, day, hour, operator or lot (several: --by station,day or --by "
         "again)."},
        {{"report"}, "FILE.html", "write the summary with its charts to FILE.html, one page for a browser."},
        {{"csv"}, {}, "print CSV."},
    };
    return table;
}

// Takes the bare name, without dashes or "=VALUE", and finds an option by any of its spellings:
// "h" and "help" lead to the same entry. Null means there is no such option, and callers have to
// test for it.
const OptionSpec* FindOption(const QString& name) {
    const auto& table = OptionTable();
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const OptionSpec& o) { return o.names.contains(name); });
    return found == table.end() ? nullptr : &*found;
}

namespace {

// The parameters' names as the help lists them: in the register map's order, one blank between them.
QString NameList() {
    // Runs while CommandTable's static table is still being built, for the help of set. It must
    // not call CommandTable, directly or through OwnersOf or CommandNames: entering a static's
    // initialization again from within it is undefined. The size is passed along because a
    // string_view need not end in a zero byte.
    QStringList names;
    for (const std::string_view name : ParameterNames)
        names << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return names.join(QLatin1Char(' '));
}

}  // namespace

// A command's options entry decides three things: what ForeignOption lets through, what a batch
// line accepts, and whom the help names as an option's owners. notInBatch does double duty: when
// it is not empty the command is barred from a batch, and the text is the refusal the batch
// prints. The initializers must stay in the order in which Command declares its members, or the
// table does not compile. The order of the commands is the one users see in the help and in
// refusals.
const std::vector<Command>& CommandTable() {
    static const std::vector<Command> table = {
        {.name = "read",
         .synopsis = "read",
         .help = QStringLiteral(
                     "Reads registers 0-%1 and prints the eleven fields, the device baud and the output "
                     "state, as the panel shows them: one NAME=VALUE line each, or one JSON object "
                     "with --json.")
                     .arg(sgpanel::RegisterCount - 1),
         .run = ReadCommand},
        {.name = "set",
         .synopsis = "set NAME=VALUE ... | --from FILE [NAME=VALUE ...] [--verify]",
         .help =
             "Writes the given fields; every other register is written back exactly as read (read first). A "
             "set that names no field is refused. --from FILE takes the fields from a parameter file (the "
             "JSON object that read --json prints, numbers as well as texts, \"$schema\" and \"comment\" "
             "besides the names; - for standard input); NAME=VALUE after it overrides the file. --verify "
             "reads the module back after the write and exits 4, printing each difference, when it holds "
             "something else than was written (a module that acknowledges but keeps its old values). The "
             "values are normalised as the panel normalises them (empty -> default, clamps, masks); each "
             "value that changes is told on standard error (pwm-volt=30 -> 24.0), and every field is printed "
             "as written. A value that holds no number is refused before anything is written. A value just "
             "as the module shows it is written back as the module holds it, so a module takes its own read "
             "--json unchanged. output=on|off is switched last, once the fields are written and read back; "
             "when they fail the output is left off (switched off if it was on), and said so.\n"
             "Names: " +
             NameList() + ". baud takes code:N for a code the panel's list does not hold, as read shows it.",
         .options = {From, Verify},
         .run = SetCommand},
        {.name = "verify",
         .synopsis = "verify NAME=VALUE ... | --from FILE [NAME=VALUE ...]",
         .help = "Reads the module and compares it with the given values, each tidied as set would write it; "
                 "writes nothing. Prints each difference (name, the module's value, the wanted value; "
                 "--json: one object); exit 0 when the module holds exactly what a set of these values would "
                 "write, 4 when not.",
         .options = {From},
         .run = VerifyCommand},
        {.name = "output",
         .synopsis = "output on|off [--verify]",
         .help = QStringLiteral(
                     "Switches the module's output (register %1). Its reply is an exact copy of the request, "
                     "as the echo of a 2-wire adapter would be, so a read of register %1 tells the two "
                     "apart. --verify reads register %1 back and exits 4 when the module holds something "
                     "else.")
                     .arg(sgpanel::OutputRegister),
         .options = {Verify},
         .run = OutputCommand},
        {.name = "address",
         .synopsis = "address NEW",
         .help =
             "Gives the module the bus address NEW (1-254, as the panel's address box) with the broadcast "
             "address change, then reads at NEW to confirm it answers. Every module on the line takes the "
             "broadcast: connect one module only.",
         .run = AddressCommand},
        {.name = "scan",
         .synopsis = "scan [--addrs 1-247] [--bauds RATE,...|all]",
         .help =
             "Reads at every address (1-255; default 1-247) at every baud rate asked (default: the --baud "
             "rate; all = the six rates) and prints each module that answers once, with its address, the "
             "rates it answered at and its fields. A module begins its reply within its turnaround (30 ms) "
             "after the request: an address where nothing has come by the request's line time plus 30 ms is "
             "silent (39 ms at 9600 baud). A reply once begun is waited for until the line has been silent "
             "for the line time of the request and the longest reply plus 30 ms. On a serial-device server, "
             "and with --timeout (which sets it), the wait is that silence alone. Ends with the number of "
             "modules found and the time taken.",
         .options = {"addrs", "bauds"},
         .run = ScanCommand},
        {.name = "ports",
         .synopsis = "ports",
         .help = "Lists COM1 ... COM9 as the panel maps them: the device each opens now, what is known of it "
                 "(USB ids, serial number, built-in UART) and what chose it (SGPANEL_COM<n>, com.txt's "
                 "choice). One line each, or one JSON object each with --json. A USB adapter shows its "
                 "serial number as usb:SERIAL, which pins a COM number to it; where its latency timer is "
                 "above 1 ms, the lines below say so and give the udev rule that sets 1 ms for good.",
         .port = PortUse::SettingsOnly,
         .notInBatch = "ports lists the system's serial ports, nine lines, and talks to no module: run sgctl "
                       "ports on its own",
         .run = PortsCommand},
        {.name = "provision",
         .synopsis =
             "provision --from FILE [--new-address N] [--output on|off] [--count N] [--records FILE] "
             "[--database URL] [--unit-id-from FILE|-] [--unit-id-pattern REGEX] [--station NAME] "
             "[--operator NAME] [--part-number TEXT] [--revision TEXT] [--work-order TEXT] [--lot TEXT]",
         .help =
             "The production station. At --port, --baud and --addr (a unit's factory state), again and "
             "again: with --unit-id-from, reads the unit's id (one line: a barcode scanner's, or a file's; "
             "checked by --unit-id-pattern, by default 1-64 printable characters; a refused line is said and "
             "read again); waits until a unit answers at --addr; writes the file's values into it (the "
             "fields the file does not name stay as the unit has them), reads it back and compares; with "
             "--new-address gives it the address N by broadcast and confirms it answers there; switches its "
             "output last (--output, else the file's output) and confirms; on a failure before that the "
             "output is left off, or as the unit had it when nothing names it. The record of the unit is "
             "appended to --records whole and synced, and only then is its line printed (PASS, FAIL, ERROR "
             "with the reason); with --database (or SGCTL_DATABASE) it is then inserted there too; a "
             "database that cannot be reached is said once, and the records go in when it answers again. "
             "Then it waits until the unit no longer answers (taken off the line). A failed unit is not "
             "tried again. Ends after --count units, or at Ctrl+C or SIGTERM (the unit in hand is finished "
             "and recorded first; a second one stops at once), with the number passed and failed: exit 0 "
             "when all passed, 4 when any failed. --log FILE without --records is taken as --records for "
             "this release (with a warning); with --records, --log is the traffic log.\n"
             "Every record carries the part number and revision (--part-number and --revision, else the "
             "parameter file's part_number and revision), the work order and lot (--work-order, --lot), "
             "and for a unit that did not pass an error code beside the reason: no-reply, damaged-reply, "
             "exception-NN, other-values, address-not-confirmed, output-not-confirmed, not-recorded, "
             "aborted, port-lost or value-refused.",
         .options = {From, "new-address", "output", "count", "records", "database", "unit-id-from",
                     "unit-id-pattern", "station", "operator", "part-number", "revision", "work-order",
                     "lot"},
         .notInBatch =
             "provision is a station of its own that runs unit after unit until it is stopped: run sgctl "
             "provision on its own",
         .ownsLog = true,
         .run = ProvisionCommand},
        {.name = "records",
         .synopsis =
             "records [FILE | --database URL] [--unit-id ID] [--since TIME] [--until TIME] [--csv] | records "
             "[FILE | --database URL] --summary [--by GROUPS] [--since TIME] [--until TIME] [--csv] "
             "[--report FILE.html] | records push FILE --database URL",
         .help = "Prints the production records a record file or the database holds, one JSON object a line, "
                 "or CSV with --csv: all of them, or those of one unit id, or those that ended from --since "
                 "(included) to --until (not included), times as 2026-12-25T10:00:00Z or a date. records "
                 "push sends the records of FILE to the database; those it holds already (the same "
                 "record_id) are left as they are there.\n"
                 "With --summary, the figures of those records instead, one line per group of --by (station, "
                 "day, hour, operator, lot; days and hours in UTC), or one for all: units, records, passed, "
                 "failed, errors, aborted, first-pass yield (the units whose first record passed), final "
                 "yield (the units whose last record passed), retests (records after a unit's first) and "
                 "the three failed steps seen most; a unit's first and last records are those of its group. "
                 "As a table, as CSV with --csv, or one JSON object a group with --json (yields as "
                 "fractions 0-1). --report FILE.html also writes them as one page with its charts, which "
                 "needs nothing from the network.",
         .options = {"database", "unit-id", "since", "until", "csv", "summary", "by", "report"},
         .port = PortUse::None,
         .notInBatch =
             "records reads a record file or the database, many lines, and talks to no module: run sgctl "
             "records on its own",
         .run = RecordsCommand},
        {.name = "batch",
         .synopsis = "batch [FILE]",
         .help =
             "Runs the commands of FILE (standard input without it, or -), one per line, as it reads them: "
             "read, set, verify, output, address and scan, each with its words and its own options as on the "
             "command line (set --from FILE, set or output with --verify, scan --addrs and --bauds), and "
             "--addr N on a line for a module at another address than --addr's. The options before batch "
             "hold for every line. The port is opened once, at the first command, and stays open (after it "
             "is lost, the next line opens it again; a scan at other rates opens it again at the batch's "
             "rate when it is done).\n"
             "Each command line gets one line of standard output as soon as it is done: the result as the "
             "command prints it, on one line (one JSON object with --json; a scan's modules and its count "
             "joined by \"; \", with --json {\"modules\":[...]} and the count on standard error), or "
             "\"error: WHY\" ({\"error\":WHY,\"status\":N} with --json, N the exit status the command would "
             "have had); the next line runs all the same. Blank lines and lines starting with # are skipped. "
             "Exit status: the highest of the lines' (0 for none).",
         .notInBatch =
             "a batch line is one command; a batch in a batch would read its own commands in the middle of "
             "these: put its lines here",
         .run = BatchCommand},
    };
    return table;
}

// The name has to match exactly, case included. Null is returned for an unknown name and for an
// empty one, so a caller that wants to tell the two apart looks at the name itself, as the batch
// does.
const Command* FindCommand(const QString& name) {
    const auto& table = CommandTable();
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    return found == table.end() ? nullptr : &*found;
}

// Gives the refusal's text, or nothing when the command may have all it was given. It is asked
// before run, and the command functions rely on that: ReadCommand, for one, does not look at its
// options at all. Only the first offending group is told, in the order of ForeignGroups.
std::optional<QString> ForeignOption(const Command& command, const CommandInput& given) {
    for (const QStringList& group : ForeignGroups()) {
        const bool set =
            std::any_of(group.begin(), group.end(), [&](const QString& o) { return given.Has(o); });
        // For "read --bauds all" the group is addrs and bauds; read does not list addrs, so the
        // text becomes "--addrs and --bauds belong to scan". The whole group is named although
        // only one of its options was typed.
        if (!set || command.options.contains(group.front()))
            continue;
        QStringList options;
        for (const QString& o : group) options << QStringLiteral("--") + o;
        // "belongs" goes with a group of one: "read --from FILE" gives "--from belongs to set,
        // verify and provision". The owners are looked up by the group's first name, the same one
        // that was tested above.
        return QStringLiteral("%1 %2 to %3")
            .arg(Listed(options), group.size() == 1 ? QStringLiteral("belongs") : QStringLiteral("belong"),
                 Listed(OwnersOf(group.front())));
    }
    return std::nullopt;
}

// With batchOnly the list is "read, set, verify, output, address, scan": the commands whose
// notInBatch is empty, the same test by which a batch line is accepted. A command added to the
// table appears here by itself.
QString CommandNames(bool batchOnly) {
    QStringList names;
    for (const Command& c : CommandTable()) {
        if (!batchOnly || c.notInBatch.isEmpty())
            names << c.name;
    }
    return names.join(QStringLiteral(", "));
}

// Lets a command function end with "return Refuse(...)" in both settings. In a batch the refusal
// has to become the line's own result, so that output lines still match command lines, and the
// hint about --help is left out there.
int Refuse(const Options& options, const QString& text) {
    if (options.batch)
        return ReportFailure(options, ExitUsage, text);
    // The UTF-8 copy is a temporary that lives until fprintf has returned, so its pointer may be
    // used in the call but not kept.
    std::fprintf(stderr, "sgctl: %s\nTry 'sgctl --help'.\n", Shown(text).toUtf8().constData());
    return ExitUsage;
}

// Fills lines up to HelpColumns: `lead` opens the first line, and later lines start with `hang`
// blanks. Each newline in `text` starts a new paragraph after an empty line. The result has no
// newline at its end; the callers add their own.
QString WrapText(const QString& lead, const QString& text, qsizetype hang) {
    const QString indent(hang, QLatin1Char(' '));
    QString out = lead;
    // Index in `out` where the current line begins, so that out.size() - lineStart is the width
    // used so far, with the lead or the indent counted in it.
    qsizetype lineStart = 0;
    // A blank lead, such as the two spaces before a synopsis, counts as an empty line: the first
    // word follows it without another space and cannot be pushed to a new line.
    bool lineEmpty = lead.trimmed().isEmpty();
    const QStringList paragraphs = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        if (p > 0) {
            out += QStringLiteral("\n\n") + indent;
            // The indent has just been added, so stepping back by `hang` puts the start at the
            // line's first column. Taken as out.size() instead, indented lines would run `hang`
            // columns too long.
            lineStart = out.size() - hang;
            lineEmpty = true;
        }
        // The words of a paragraph; a blank inside [ ] does not split, so "[--count N]" stays whole.
        QStringList words;
        QString word;
        // Starts at zero for each paragraph, so a bracket left open can hold together the rest of
        // its own paragraph at most.
        int depth = 0;
        for (const QChar c : paragraphs[p]) {
            depth += c == QLatin1Char('[') ? 1 : c == QLatin1Char(']') ? -1 : 0;
            // Brackets may nest, and only a blank outside all of them ends a word. A "]" without
            // its "[" takes the depth below zero, where blanks still split.
            if (c == QLatin1Char(' ') && depth <= 0) {
                // Several blanks in a row would otherwise give empty words; they come out as a
                // single space.
                if (!word.isEmpty())
                    words << word;
                word.clear();
            } else {
                word += c;
            }
        }
        // The last word has no blank after it and would be lost without this.
        if (!word.isEmpty())
            words << word;
        for (const QString& w : words) {
            // No space is due at the start of a line, nor after a lead that already ends in one,
            // as the padded option names do.
            const qsizetype gap = lineEmpty || out.endsWith(QLatin1Char(' ')) ? 0 : 1;
            // A line of exactly HelpColumns characters still fits.
            const bool fits = out.size() - lineStart + gap + w.size() <= HelpColumns;
            // A line is broken only when something stands on it already. A word longer than the
            // whole width thus gets a line to itself and runs over, instead of leaving empty lines
            // before it.
            if (!lineEmpty && !fits) {
                out += QLatin1Char('\n') + indent;
                lineStart = out.size() - hang;
                lineEmpty = true;
            } else if (!lineEmpty && !out.endsWith(QLatin1Char(' ')))
                out += QLatin1Char(' ');
            out += w;
            lineEmpty = false;
        }
    }
    return out;
}

// Everything about options and commands is taken from the two tables, so an entry added there
// shows up without a change here. The texts for the exit status are written out and have to be
// kept in step with the Exit constants by hand.
QString ProgramHelp() {
    QString help = QStringLiteral("Usage: sgctl [options] COMMAND\n\n");
    help += WrapText({},
                     QStringLiteral(
                         "Talks to the signal-generator module as the panel does: reads, sets, verifies, "
                         "switches the output, changes the bus address, scans the line for modules, "
                         "runs a production station, and runs commands from a file or a pipe on one "
                         "open port."),
                     0) +
            QStringLiteral("\n\nOptions:\n");
    // Each option's names, then its description in a column after the longest of them.
    const auto namesOf = [](const OptionSpec& o) {
        // One-letter names get one dash and longer ones two: "  -h, --help", "  --port
        // <COMn|PATH>", and "  --rs485[=MODE]" for a value that may be left out.
        QStringList names;
        for (const QString& n : o.names)
            names << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        QString text = QStringLiteral("  ") + names.join(QStringLiteral(", "));
        if (o.valueOptional)
            text += QStringLiteral("[=%1]").arg(o.valueName);
        else if (!o.valueName.isEmpty())
            text += QStringLiteral(" <%1>").arg(o.valueName);
        return text;
    };
    // A pass of its own, since the column has to be known before the first option is printed. The
    // longest entry, "  --unit-id-pattern <REGEX>", has 27 characters, so the descriptions start
    // after 29, and at least two blanks follow every name.
    qsizetype column = 0;
    for (const OptionSpec& o : OptionTable()) column = std::max(column, namesOf(o).size() + 2);
    // An option of some commands only is said to be theirs: "scan: the addresses, ...".
    for (const OptionSpec& o : OptionTable()) {
        // Empty for the options common to all commands, which then get no prefix. For --verify the
        // line reads "set, output: read the module back after the write and compare."
        const QStringList owners = OwnersOf(o.Name());
        const QString whose =
            owners.isEmpty() ? QString() : owners.join(QStringLiteral(", ")) + QStringLiteral(": ");
        // The same column serves as padding for the first line and as hang for the rest, so a long
        // description stays under its own beginning.
        help += WrapText(namesOf(o).leftJustified(column), whose + o.description, column) + QLatin1Char('\n');
    }
    help += QStringLiteral("\nCommands (sgctl COMMAND --help tells more of one):\n");
    // Wrapped at a hang of four, two more than the lead, so that a continued synopsis is not taken
    // for the next command. Parts in brackets stay whole at the line breaks.
    for (const Command& c : CommandTable())
        help += WrapText(QStringLiteral("  "), c.synopsis, 4) + QLatin1Char('\n');
    help += QLatin1Char('\n') +
            WrapText({},
                     QStringLiteral(
                         "Exit status: 0 the module answered and the reply was good; 1 no reply or a bad "
                         "one; 2 a usage error or a refused value; 3 the port could not be opened; 4 the "
                         "module answered but holds other values than wanted (verify, set --verify, "
                         "output --verify), or a unit failed (provision)."),
                     0) +
            QLatin1Char('\n');
    return help;
}

// The hang of 7 is the length of "Usage:" and the space that WrapText puts after it, so continued
// lines start under "sgctl". The help text is wrapped on its own without a hang, and its newlines
// become paragraphs.
QString CommandHelp(const Command& command) {
    return WrapText(
               QStringLiteral("Usage:"),
               QStringLiteral("sgctl [--port COMn|PATH] [--baud RATE] [--addr N] [--timeout MS] [--trace] "
                              "[--json] ") +
                   command.synopsis,
               7) +
           QStringLiteral("\n\n") + WrapText({}, command.help, 0) +
           QStringLiteral("\n\nThe common options: sgctl --help.\n");
}

}  // namespace sgctl
