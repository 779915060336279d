// sgstation: the production station's window. Started with a station file (--config FILE, else the one
// in the user's config folder, as the desktop menu starts it).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QInputDialog>
#include <QSocketNotifier>
#include <QStandardPaths>

#include "stationwin/station_config.h"
#include "stationwin/station_window.h"

namespace {

// SIGTERM (a session's end, a service manager) is a close of the window: written to a pipe here, taken
// by the window's own loop, where Qt may be called.
int signalPipe[2] = {-1, -1};

void OnTerminate(int) {
    const char c = 'T';
    // write() is among the few calls allowed in a signal handler. Its result can be dropped: when
    // the pipe is full, bytes that will close the window are already waiting in it.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

void Say(const QString& text) {
    std::fprintf(stderr, "sgstation: %s\n", text.toUtf8().constData());
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("sgstation"));
    QApplication::setApplicationVersion(QStringLiteral(SGPANEL_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The production station's window: units provisioned and recorded, several sockets at once."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption config(QStringLiteral("config"), QStringLiteral("The station file (JSON)."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption operatorName(
        QStringLiteral("operator"),
        QStringLiteral("The operator's name on every record (else the file's, else asked)."),
        QStringLiteral("NAME"));
    const QCommandLineOption lang(QStringLiteral("lang"), QStringLiteral("zh (the default) or en."),
                                  QStringLiteral("LANG"));
    parser.addOptions({config, operatorName, lang});
    // Ends the program itself for --help, --version and an unknown option, so what follows sees
    // only options it knows.
    parser.process(app);

    const QString path = parser.isSet(config)
                             ? parser.value(config)
                             : QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                                   .filePath(QStringLiteral("sgpanel/station.json"));
    QString why;
    std::optional<sgstation::StationConfig> station = sgstation::ReadStationConfig(path, &why);
    if (!station) {
        Say(why);
        return 2;
    }
    sgstation::Words words;
    // The option wins over the file's key. ReadStationConfig has already refused a wrong language
    // in the file, so a refusal here is always about --lang. An empty language passes and leaves
    // `english` false, which is the zh default.
    const QString language = parser.isSet(lang) ? parser.value(lang) : station->language;
    if (!language.isEmpty() && language != QLatin1String("zh") && language != QLatin1String("en")) {
        Say(QStringLiteral("--lang takes zh or en"));
        return 2;
    }
    words.english = language == QLatin1String("en");
    if (parser.isSet(operatorName))
        station->plan.operatorName = parser.value(operatorName);
    // A name of blanks only, from the file, the option or the dialog, counts as none and is asked
    // for again; cancelling the dialog ends the program before a window or a worker exists.
    while (station->plan.operatorName.trimmed().isEmpty()) {
        bool ok = false;
        const QString name = QInputDialog::getText(nullptr, words.Title(station->plan.station),
                                                   words.OperatorQuestion(), QLineEdit::Normal, {}, &ok);
        if (!ok)
            return 2;
        station->plan.operatorName = name.trimmed();
    }

    sgstation::StationWindow window(*station, words);
    // Non-blocking on both ends: the handler must never wait on a full pipe, and the read loop
    // below ends when the pipe is empty. Without a pipe the handler is not installed, and SIGTERM
    // keeps its default action of ending the process.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Each byte is one close, so a second SIGTERM acts as the second close in
        // StationWindow::closeEvent and ends the process at once while units are still running.
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char c;
            while (::read(signalPipe[0], &c, 1) > 0) window.close();
        });
        struct sigaction action {};
        action.sa_handler = OnTerminate;
        sigemptyset(&action.sa_mask);
        // Lets a system call that the signal interrupts go on where the system can restart it,
        // instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    window.resize(1100, 720);
    window.show();
    // What the workers emit from here on waits in the window's event queue until exec() takes it.
    window.Start();
    return app.exec();
}
