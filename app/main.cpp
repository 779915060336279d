#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include "files/port_settings_file.h"
#include "files/safe_open.h"
#include "files/settings_folder.h"
#include "frmmain/frmmain.h"
#include "frmmain/language.h"
#include "serial/com_ports.h"
#include "serial/line_control.h"

namespace {

constexpr int UsageError = 2;

// Where the panel keeps com.txt and which COM entries the command line pins.
struct PanelOptions {
    QString settingsFolder;  // empty: the working directory
    bool privateFolder = false;
    QList<std::pair<int, QString>> pins;
    QString logPath;  // --log: the traffic log, empty for none
    QString language = QStringLiteral("zh");
    sgpanel::LineControl line;  // --rs485, --rts, --dtr: asked of every serial port the panel opens
    std::optional<std::chrono::milliseconds> replyWindow;  // --reply-window
};

// A window may be widened for a slow module, never narrowed below the one every module is judged by; a
// minute is past any module's answer.
constexpr std::chrono::milliseconds LongestReplyWindow{60000};

// Qt's own options, which QApplication takes out of the command line itself. They are known here only so
// that they are not refused; they stay out of the help.
struct ToolkitOption {
    const char* name;
    bool takesValue;
};
constexpr ToolkitOption ToolkitOptions[] = {
    {"platform", true},        {"platformpluginpath", true}, {"platformtheme", true}, {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},        {"qwindowtitle", true},  {"session", true},
    {"display", true},         {"geometry", true},           {"title", true},         {"icon", true},
    {"style", true},           {"stylesheet", true},         {"reverse", false},      {"widgetcount", false},
};

void Print(std::FILE* stream, const QString& text) {
    std::fputs(qPrintable(text), stream);
}

// Makes `folder` and the missing folders above it, each with `mode` (less the umask), one at a time by the
// programs' file rule, so that no folder is made behind a link another user planted. Why not, or empty.
QString MakeFolder(const QString& folder, mode_t mode) {
    return sgpanel::MakeFolders(folder, mode);
}

// Parsed before the toolkit starts, so that --help, --version and a mistyped option answer on a machine
// without a display and never reach the window or com.txt. Either the options or the exit code.
std::variant<PanelOptions, int> ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    // Qt's options are single-dash words ("-platform offscreen").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QStringLiteral("Operator panel for a Modbus RTU signal-generator module.\n"
                       "The port and baud rate are remembered in com.txt in the working directory,\n"
                       "unless --settings-dir or --xdg names another folder."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption settingsDir(
        QStringLiteral("settings-dir"),
        QStringLiteral("Keep com.txt in <DIR> instead of the working directory; <DIR> is made when missing."),
        QStringLiteral("DIR"));
    const QCommandLineOption xdg(
        QStringLiteral("xdg"),
        QStringLiteral("Keep com.txt in $XDG_CONFIG_HOME/sgpanel (default ~/.config/sgpanel), made when "
                       "missing. The desktop menu starts the panel this way."));
    const QCommandLineOption com(
        QStringLiteral("com"),
        QStringLiteral("Make COM<N> (N = 1 ... 9) the device <PATH> (a tty, tcp://HOST:PORT or usb:SERIAL), "
                       "as SGPANEL_COM<N> does; the option wins over the variable. Repeatable; the last one "
                       "for a number counts."),
        QStringLiteral("N=PATH"));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("Append every exchange to <FILE>, one JSON object a line (sgsim --replay plays it)."),
        QStringLiteral("FILE"));
    const QCommandLineOption lang(
        QStringLiteral("lang"),
        QStringLiteral(
            "The panel's language: zh (Chinese, the default whatever the locale) or en (English)."),
        QStringLiteral("zh|en"));
    const QCommandLineOption replyWindow(
        QStringLiteral("reply-window"),
        QStringLiteral("Wait <MS> milliseconds after the 100 ms pause for a reply, for a slow module "
                       "(160 to 60000; 160 unless given)."),
        QStringLiteral("MS"));
    parser.addOptions({settingsDir, xdg, com, log, lang});
    // The lines of an on-board RS-485 port, as sgctl takes them; --rs485 alone is written --rs485= before
    // the parse, since an option of the parser always takes a value.
    const QCommandLineOption rs485(
        QStringLiteral("rs485"),
        QStringLiteral("RS-485 on an on-board UART or add-on board whose transceiver hangs on RTS, for every "
                       "port the panel opens: --rs485 or --rs485=rts-on-send|rts-after-send, then "
                       ",delay-before=MS and ,delay-after=MS as needed (0-1000; default: the driver's own). "
                       "A USB adapter switches direction itself; a refusal is said once on standard error "
                       "and the port used as it is."),
        QStringLiteral("MODE"));
    const QCommandLineOption rts(QStringLiteral("rts"),
                                 QStringLiteral("Raise or drop RTS at open; not with --rs485."),
                                 QStringLiteral("on|off"));
    const QCommandLineOption dtr(QStringLiteral("dtr"), QStringLiteral("Raise or drop DTR at open."),
                                 QStringLiteral("on|off"));
    parser.addOptions({rs485, rts, dtr});
    parser.addOption(replyWindow);
    for (const ToolkitOption& option : ToolkitOptions) {
        QCommandLineOption passed(QString::fromLatin1(option.name));
        if (option.takesValue)
            passed.setValueName(QStringLiteral("value"));
        passed.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed);
    }

    // No application object exists yet, so Qt cannot name the program in the usage line.
    // --rs485 takes its value after "=" or none at all; the same width keeps the help's columns.
    const QString usage = parser.helpText()
                              .replace(QStringLiteral("<executable_name>"), QStringLiteral("sgpanel"))
                              .replace(QStringLiteral("--rs485 <MODE>"), QStringLiteral("--rs485[=MODE]"));
    const auto refuse = [&usage](const QString& why) {
        Print(stderr, QStringLiteral("sgpanel: %1\n%2").arg(why, usage));
        return UsageError;
    };
    if (!parser.parse(sgpanel::WithBareRs485(arguments)))
        return refuse(parser.errorText());
    if (parser.isSet(help)) {
        Print(stdout, usage);
        return 0;
    }
    if (parser.isSet(QStringLiteral("help-all"))) {
        QString toolkit = QStringLiteral("\nQt options, passed on to the toolkit:\n");
        for (const ToolkitOption& option : ToolkitOptions)
            toolkit += QStringLiteral("  -%1%2\n")
                           .arg(QString::fromLatin1(option.name),
                                option.takesValue ? QStringLiteral(" <value>") : QString());
        Print(stdout, usage + toolkit);
        return 0;
    }
    if (parser.isSet(version)) {
        Print(stdout, QStringLiteral("sgpanel %1\n").arg(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(
            QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));

    PanelOptions options;
    if (parser.isSet(settingsDir) && parser.isSet(xdg))
        return refuse(QStringLiteral("--settings-dir and --xdg both choose the settings folder; give one."));
    if (parser.isSet(settingsDir)) {
        // Cleaned once, so that the folder made and the file read and saved are one path: "a/../b" with
        // no "a" is no path to the system.
        options.settingsFolder = QDir::cleanPath(parser.value(settingsDir));
        if (options.settingsFolder.isEmpty())
            return refuse(QStringLiteral("--settings-dir needs a folder."));
    } else if (parser.isSet(xdg)) {
        options.settingsFolder = sgpanel::XdgSettingsFolder();
        options.privateFolder = true;
    }
    options.logPath = parser.value(log);
    if (parser.isSet(lang)) {
        options.language = parser.value(lang);
        if (!sgpanel::PanelLanguages().contains(options.language))
            return refuse(QStringLiteral("--lang %1: give zh or en.").arg(options.language));
    }
    {
        const auto given = [&parser](const QCommandLineOption& option) {
            return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
        };
        QString why;
        const auto line = sgpanel::ParseLineControl(given(rs485), given(rts), given(dtr), &why);
        if (!line)
            return refuse(why + QLatin1Char('.'));
        options.line = *line;
    }
    if (parser.isSet(replyWindow)) {
        bool number = false;
        const qlonglong ms = parser.value(replyWindow).toLongLong(&number);
        if (!number || ms < sgpanel::ReplyWindow.count() || ms > LongestReplyWindow.count())
            return refuse(QStringLiteral("--reply-window %1: give milliseconds from %2 to %3.")
                              .arg(parser.value(replyWindow))
                              .arg(sgpanel::ReplyWindow.count())
                              .arg(LongestReplyWindow.count()));
        options.replyWindow = std::chrono::milliseconds(ms);
    }
    for (const QString& value : parser.values(com)) {
        const auto pin = sgpanel::ParseComPin(value);
        if (!pin)
            return refuse(
                QStringLiteral("--com %1: give N=PATH, N from 1 to 9 and PATH the device.").arg(value));
        options.pins << *pin;
    }
    return options;
}

// Qt aborts the program, telling that a reinstall may help, when its X11 or Wayland platform finds no
// display; without one the panel says so itself. Another platform named (offscreen, vnc) needs none.
bool DisplayMissing(const QStringList& arguments) {
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if ((a == QLatin1String("-platform") || a == QLatin1String("--platform")) && i + 1 < arguments.size())
            platform = arguments.at(i + 1);
        else if (a.startsWith(QLatin1String("-platform=")) || a.startsWith(QLatin1String("--platform=")))
            platform = a.section(QLatin1Char('='), 1);
        else if (a == QLatin1String("-display") || a == QLatin1String("--display"))
            return false;
    }
    if (!platform.isEmpty() && !platform.startsWith(QLatin1String("xcb")))
        return false;
    return qEnvironmentVariableIsEmpty("DISPLAY") &&
           (!platform.isEmpty() || qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
}

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: the event loop picks the signal up from the pipe.
void OnTerminationSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Ctrl+C in the terminal, a kill or a hang-up closes the window the ordinary way, so the remembered port
// and baud rate are written just as when the operator closes it.
void CloseOnTerminationSignals(QWidget& window) {
    if (::pipe(signalPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("sgpanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SGPANEL_VERSION));
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const auto parsed = ParseCommandLine(arguments);
    if (const int* exitCode = std::get_if<int>(&parsed))
        return *exitCode;
    const PanelOptions& options = std::get<PanelOptions>(parsed);
    for (const auto& [portNumber, device] : options.pins) sgpanel::PinComPort(portNumber, device);
    sgpanel::UseLineControl(options.line);
    // The panel's window has no place for a line about the wiring; the operator who typed the option reads
    // it where it was typed, once per device for the whole run.
    sgpanel::TellLineNotesTo([](const QString& device, const QString& note) {
        Print(stderr, QStringLiteral("sgpanel: %1: %2\n").arg(device, note));
    });
    if (DisplayMissing(arguments)) {
        Print(stderr,
              QStringLiteral("sgpanel: no display found (DISPLAY and WAYLAND_DISPLAY are not set); start "
                             "it in a desktop session, or without one as: xvfb-run sgpanel\n"));
        return 1;
    }

    QApplication app(argc, argv);
    // Lets the desktop match the window to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("sgpanel"));
    if (!sgpanel::UseLanguage(options.language))
        Print(stderr, QStringLiteral("sgpanel: the %1 translation is missing; the panel speaks Chinese\n")
                          .arg(options.language));

    QString settingsPath = sgpanel::PortSettingsFileName;
    if (!options.settingsFolder.isEmpty()) {
        settingsPath = QDir(options.settingsFolder).filePath(sgpanel::PortSettingsFileName);
        // XDG folders are the user's alone; a folder named with --settings-dir follows the umask.
        const QString why = MakeFolder(options.settingsFolder, options.privateFolder ? 0700 : 0777);
        if (!why.isEmpty()) {
            Print(stderr,
                  QStringLiteral("sgpanel: cannot make the settings folder %1 (%2); the port and baud "
                                 "rate are not remembered\n")
                      .arg(QDir(options.settingsFolder).absolutePath(), why));
        }
    }
    sgpanel::frmmain window(nullptr, nullptr, settingsPath);
    if (!options.logPath.isEmpty())
        window.LogTrafficTo(options.logPath);
    if (options.replyWindow)
        window.SetReplyWindow(*options.replyWindow);
    CloseOnTerminationSignals(window);
    window.show();
    return app.exec();
}
