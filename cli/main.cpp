// sgctl: the module from the command line, on the panel's own protocol and link code. main reads the
// options common to every command, looks the command up in the command table and calls its handler.

#include <cstdio>
#include <optional>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/session.h"
#include "cli/shown.h"
#include "files/port_settings_file.h"
#include "files/settings_folder.h"
#include "serial/line_control.h"

namespace {

using namespace sgctl;

// Longest --timeout taken: a module that has not answered in a minute will not.
constexpr int MaxTimeoutMs = 60'000;

// Written as UTF-8 whatever the locale, and with no newline added: the caller's text brings its
// own.
void Print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
}

// The common options into `options`, as `use` needs them: ExitGood, or the refusal's status.
int ReadCommonOptions(const QCommandLineParser& parser, PortUse use, Options* options) {
    const Options usage;
    options->trace = parser.isSet(QStringLiteral("trace"));
    options->json = parser.isSet(QStringLiteral("json"));
    if (use == PortUse::None)
        return ExitGood;
    // The panel's remembered port and rate, read only (the panel alone writes that file), with the
    // panel's own reader: "2.5" is COM3 there, so it is here.
    const QString settingsDir = QStringLiteral("settings-dir"), xdg = QStringLiteral("xdg");
    if (parser.isSet(settingsDir) && parser.isSet(xdg))
        return Refuse(usage,
                      QStringLiteral("--settings-dir and --xdg both choose where com.txt is; give one"));
    QString settingsPath = sgpanel::PortSettingsFileName;
    if (parser.isSet(settingsDir)) {
        if (parser.value(settingsDir).isEmpty())
            return Refuse(usage, QStringLiteral("--settings-dir needs a folder"));
        // Cleaned as the panel cleans it, so both name the same file ("a/../b" with no "a" is no path).
        settingsPath =
            QDir(QDir::cleanPath(parser.value(settingsDir))).filePath(sgpanel::PortSettingsFileName);
    } else if (parser.isSet(xdg)) {
        settingsPath = QDir(sgpanel::XdgSettingsFolder()).filePath(sgpanel::PortSettingsFileName);
    }
    // A file the opening rule refuses (a FIFO, a link another user planted) gives the defaults, as a
    // missing one does, but not without a word: the port the command goes to is not the one remembered.
    const sgpanel::RememberedPort file = sgpanel::ReadPortSettingsFile(settingsPath);
    if (file.unread)
        Message(
            QStringLiteral("%1 is not read (%2); COM%3 and %4 are taken unless --port and --baud are given")
                .arg(settingsPath, file.foreignReason)
                .arg(file.portIndex + 1)
                .arg(file.line2));
    options->settingsPath = settingsPath;
    options->remembered = file;

    const QString port = QStringLiteral("port"), baud = QStringLiteral("baud"), addr = QStringLiteral("addr"),
                  timeout = QStringLiteral("timeout");
    if (parser.isSet(port)) {
        options->port = parser.value(port);
    } else if (file.portIndex >= 0) {
        options->port = QStringLiteral("COM%1").arg(file.portIndex + 1);
    } else if (use == PortUse::Required) {
        return Refuse(usage, QStringLiteral("%1 selects no COM port (line 1: \"%2\"); give --port")
                                 .arg(Shown(settingsPath), Shown(file.line1)));
    }
    options->baud = parser.isSet(baud) ? parser.value(baud) : file.line2;
    if (!ParseBaudList(options->baud) || options->baud.contains(QLatin1Char(',')) ||
        options->baud == QLatin1String("all"))
        return Refuse(usage,
                      QStringLiteral("%1baud rate \"%2\" is not one of 4800 9600 19200 38400 57600 115200")
                          .arg(parser.isSet(baud) ? QString() : Shown(settingsPath) + QStringLiteral(": "),
                               Shown(options->baud)));
    if (options->port.isEmpty() && use == PortUse::Required)
        return Refuse(usage, QStringLiteral("--port is empty"));
    if (const auto com = ComNumber(options->port); com && (*com < 1 || *com > 9))
        return Refuse(
            usage, QStringLiteral("%1: the COM numbers are COM1 ... COM9, as in the panel. Give the device "
                                  "itself (--port /dev/ttyUSB3), or pin it to one of them "
                                  "(SGPANEL_COM2=/dev/ttyUSB3 sgctl --port COM2 ...)")
                       .arg(Shown(options->port)));
    if (parser.isSet(addr)) {
        const auto value = AddressOfText(parser.value(addr), MaxSlaveAddress);
        if (!value)
            return Refuse(usage, QStringLiteral("--addr \"%1\" is not a slave address 1-%2")
                                     .arg(Shown(parser.value(addr)))
                                     .arg(MaxSlaveAddress));
        options->addr = *value;
    }
    if (parser.isSet(timeout)) {
        bool ok = false;
        const int ms = parser.value(timeout).toInt(&ok);
        if (!ok || ms < 1 || ms > MaxTimeoutMs)
            return Refuse(usage, QStringLiteral("--timeout \"%1\" is not 1 ... %2 ms")
                                     .arg(Shown(parser.value(timeout)))
                                     .arg(MaxTimeoutMs));
        options->timeout = std::chrono::milliseconds(ms);
        options->timeoutGiven = true;
    }
    return ExitGood;
}

// --rs485, --rts and --dtr: what every port of this run asks of its driver at open. ExitGood, or the
// refusal's status.
int ReadLineControl(const QCommandLineParser& parser) {
    const auto given = [&parser](const QString& name) {
        return parser.isSet(name) ? std::optional<QString>(parser.value(name)) : std::nullopt;
    };
    QString why;
    const std::optional<sgpanel::LineControl> control = sgpanel::ParseLineControl(
        given(QStringLiteral("rs485")), given(QStringLiteral("rts")), given(QStringLiteral("dtr")), &why);
    if (!control)
        return Refuse(Options{}, why);
    sgpanel::UseLineControl(*control);
    // A driver's refusal or change, once per device for the whole run: a scan or a batch opens again.
    sgpanel::TellLineNotesTo([](const QString& device, const QString& note) {
        std::fprintf(stderr, "sgctl: %s: %s\n", Shown(device).toUtf8().constData(),
                     Shown(note).toUtf8().constData());
    });
    return ExitGood;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sgctl"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SGPANEL_VERSION));

    // The parser only splits the arguments; the help is the command table's.
    QCommandLineParser parser;
    for (const OptionSpec& o : OptionTable())
        parser.addOption(o.valueName.isEmpty() ? QCommandLineOption(o.names, o.description)
                                               : QCommandLineOption(o.names, o.description, o.valueName));
    if (!parser.parse(sgpanel::WithBareRs485(QCoreApplication::arguments())))
        return Refuse(Options{}, parser.errorText());
    if (parser.isSet(QStringLiteral("version"))) {
        Print(QStringLiteral("sgctl %1\n").arg(QCoreApplication::applicationVersion()));
        return ExitGood;
    }
    const QStringList positional = parser.positionalArguments();
    const Command* command = positional.isEmpty() ? nullptr : FindCommand(positional.front());
    if (parser.isSet(QStringLiteral("help"))) {
        Print(command ? CommandHelp(*command) : ProgramHelp());
        return ExitGood;
    }
    if (positional.isEmpty())
        return Refuse(Options{}, QStringLiteral("no command given (%1)").arg(CommandNames(false)));
    if (!command)
        return Refuse(Options{}, QStringLiteral("unknown command \"%1\"").arg(Shown(positional.front())));

    CommandInput input;
    input.args = positional.mid(1);
    for (const QString& name : parser.optionNames()) {
        const OptionSpec* option = FindOption(name);
        // --by may be given again for each further group: the groups in the order given.
        const QString value = option->valueName.isEmpty() ? QString()
                              : option->Name() == QLatin1String("by")
                                  ? parser.values(name).join(QLatin1Char(','))
                                  : parser.value(name);
        input.options.insert(option->Name(), value);
    }
    if (const auto refusal = ForeignOption(*command, input))
        return Refuse(Options{}, *refusal);
    Options options;
    if (const int status = ReadCommonOptions(parser, command->port, &options); status != ExitGood)
        return status;
    if (const int status = ReadLineControl(parser); status != ExitGood)
        return status;
    if (input.Has(QStringLiteral("log")) && !command->ownsLog)
        Session::LogTrafficTo(input.Value(QStringLiteral("log")), command->name);
    return command->run(options, input);
}
