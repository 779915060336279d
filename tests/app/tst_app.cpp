// The executable as an operator starts it: the command line, where com.txt is kept, a com.txt that is not
// the panel's, and a termination signal that closes the window the ordinary way, so the remembered port and
// baud rate are written back.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "sim_process.h"
#include "unprivileged_run.h"

namespace {

// For a panel to start, or to end: its exit waits for its look at the ports, which runs niced and on a
// machine whose cores are all busy may take seconds. Every wait ends as soon as it can.
constexpr int ProcessBoundMs = 120000;

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Everything below `root`, as relative paths: what a run left behind.
QStringList Tree(const QString& root) {
    QStringList paths;
    const QDir dir(root);
    for (const QFileInfo& entry :
         dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        paths << entry.fileName();
        if (entry.isDir() && !entry.isSymLink()) {
            for (const QString& below : Tree(entry.filePath()))
                paths << entry.fileName() + QLatin1Char('/') + below;
        }
    }
    paths.sort();
    return paths;
}

// The arguments of the installed desktop entry's Exec line, after the program.
QStringList DesktopEntryArguments() {
    QFile file(QStringLiteral(SGPANEL_DESKTOP_FILE));
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no desktop entry>")};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5)).split(QLatin1Char(' '), Qt::SkipEmptyParts).mid(1);
    }
    return {QStringLiteral("<no Exec line>")};
}

// True once the process has a handler for `signalNumber` (its SigCgt mask in /proc): from then on the
// signal no longer kills it outright.
bool Catches(qint64 pid, int signalNumber) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:"))
            continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask & (1ull << (signalNumber - 1)));
    }
    return false;
}

QProcessEnvironment PanelEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

}  // namespace

class TstApp : public QObject {
    Q_OBJECT
private slots:
    void optionsThatEndAtOnce_data();
    void optionsThatEndAtOnce();
    void settingsFolder_data();
    void settingsFolder();
    void settingsFolderThatCannotBeMade();
    void settingsFolderBehindAPlantedLink();
    void trafficLogOption();
    void noDisplay_data();
    void noDisplay();
    void foreignSettingsFileIsKept_data();
    void foreignSettingsFileIsKept();
    void plantedLinkIsNotWrittenThrough_data();
    void plantedLinkIsNotWrittenThrough();
    void signalClosesAndRemembers_data();
    void signalClosesAndRemembers();
    void comPinReachesTheModule_data();
    void comPinReachesTheModule();
    void lineControlRefusedOnAPty();

private:
    // Runs the panel until it has started, then closes it with SIGTERM and checks that it ended cleanly;
    // `err` gets its stderr.
    void RunAndClose(const QString& workingDir, const QStringList& arguments, const QProcessEnvironment& env,
                     QByteArray* err, const std::function<void()>& whileRunning = {});
};

void TstApp::RunAndClose(const QString& workingDir, const QStringList& arguments,
                         const QProcessEnvironment& env, QByteArray* err,
                         const std::function<void()>& whileRunning) {
    QProcess panel;
    panel.setWorkingDirectory(workingDir);
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), arguments);
    QVERIFY(panel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Catches(panel.processId(), SIGTERM) || panel.state() == QProcess::NotRunning,
                             ProcessBoundMs);
    if (panel.state() != QProcess::Running)
        QFAIL(panel.readAllStandardError().constData());
    if (whileRunning)
        whileRunning();
    ::kill(static_cast<pid_t>(panel.processId()), SIGTERM);
    QVERIFY(panel.waitForFinished(ProcessBoundMs));
    *err = panel.readAllStandardError();
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QVERIFY2(panel.exitCode() == 0, err->constData());
}

void TstApp::optionsThatEndAtOnce_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("says");  // on stdout for 0, on stderr otherwise

    const QStringList usage{"Usage: sgpanel [options]", "--settings-dir <DIR>", "--xdg", "--com <N=PATH>"};
    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage;
    QTest::newRow("-h") << QStringList{"-h"} << 0 << usage;
    QTest::newRow("--help-all names Qt's options too")
        << QStringList{"--help-all"} << 0 << QStringList{"Usage: sgpanel", "-platform <value>"};
    QTest::newRow("--version") << QStringList{"--version"} << 0
                               << QStringList{"sgpanel " SGPANEL_VERSION "\n"};
    QTest::newRow("--help with good options beside it: nothing made")
        << QStringList{"--settings-dir", "made", "--com", "1=/dev/null", "--help"} << 0 << usage;
    QTest::newRow("--version with --xdg: nothing made")
        << QStringList{"--xdg", "--version"} << 0 << QStringList{"sgpanel " SGPANEL_VERSION};

    const auto refused = [&usage](const QString& why) { return QStringList{why} + usage; };
    QTest::newRow("unknown option -> 2")
        << QStringList{"--bogus"} << 2 << refused("sgpanel: Unknown option 'bogus'.");
    QTest::newRow("unknown option beside --help -> 2")
        << QStringList{"--help", "--bogus"} << 2 << refused("Unknown option 'bogus'.");
    QTest::newRow("unknown option after --xdg -> 2, no folder")
        << QStringList{"--xdg", "-x"} << 2 << refused("Unknown option 'x'.");
    QTest::newRow("a stray argument -> 2")
        << QStringList{"com.txt"} << 2 << refused("sgpanel: unexpected argument 'com.txt'.");
    QTest::newRow("--settings-dir without its folder -> 2")
        << QStringList{"--settings-dir"} << 2 << refused("Missing value after '--settings-dir'.");
    QTest::newRow("--settings-dir empty -> 2")
        << QStringList{"--settings-dir", ""} << 2 << refused("--settings-dir needs a folder.");
    QTest::newRow("--settings-dir and --xdg -> 2")
        << QStringList{"--settings-dir", "made", "--xdg"} << 2 << refused("give one.");
    QTest::newRow("--com 0=… -> 2") << QStringList{"--com", "0=/dev/null"} << 2
                                    << refused("sgpanel: --com 0=/dev/null: give N=PATH");
    QTest::newRow("--com without = -> 2")
        << QStringList{"--com", "/dev/ttyUSB0"} << 2 << refused("--com /dev/ttyUSB0: give N=PATH");
    QTest::newRow("a bad --com after a good one -> 2, nothing made")
        << QStringList{"--settings-dir", "made", "--com", "1=/dev/null", "--com", "2="} << 2
        << refused("--com 2=: give N=PATH");
    QTest::newRow("--help names the lines' options")
        << QStringList{"--help"} << 0 << QStringList{"--rs485[=MODE]", "--rts <on|off>", "--dtr <on|off>"};
    QTest::newRow("--rs485=sideways -> 2")
        << QStringList{"--rs485=sideways"} << 2
        << refused("sgpanel: --rs485=sideways: give rts-on-send or rts-after-send");
    QTest::newRow("--rs485 with --rts -> 2")
        << QStringList{"--rs485", "--rts", "on"} << 2 << refused("sgpanel: --rts and --rs485 both drive RTS");
    QTest::newRow("--dtr yes -> 2") << QStringList{"--dtr", "yes"} << 2
                                    << refused("sgpanel: --dtr yes: give on or off.");
    QTest::newRow("--help names --reply-window") << QStringList{"--help"} << 0
                                                 << QStringList{"--reply-window <MS>"};
    // The window may be widened for a slow module, never narrowed below the 160 ms every verdict keeps.
    QTest::newRow("--reply-window 100 -> 2")
        << QStringList{"--reply-window", "100"} << 2
        << refused("sgpanel: --reply-window 100: give milliseconds from 160 to 60000.");
    QTest::newRow("--reply-window soon -> 2")
        << QStringList{"--reply-window", "soon"} << 2
        << refused("sgpanel: --reply-window soon: give milliseconds from 160 to 60000.");
    QTest::newRow("--reply-window 60001 -> 2")
        << QStringList{"--reply-window=60001"} << 2
        << refused("sgpanel: --reply-window 60001: give milliseconds from 160 to 60000.");
}

void TstApp::optionsThatEndAtOnce() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, says);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("work")));
    const QString work = dir.filePath(QStringLiteral("work"));
    // LF line ends: a panel that had run would have written the file back with CR LF.
    const QByteArray remembered("3\n19200\n");
    QVERIFY(WriteBytes(work + QStringLiteral("/com.txt"), remembered));

    QProcess panel;
    panel.setWorkingDirectory(work);
    // No display and the X11 platform: had the toolkit started, it would have aborted the program, so a
    // clean exit shows that no window was ever tried.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), arguments);
    QVERIFY(panel.waitForFinished(ProcessBoundMs));

    const QString out = QString::fromLocal8Bit(panel.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(panel.readAllStandardError());
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QVERIFY2(panel.exitCode() == exitCode,
             qPrintable(QStringLiteral("exit %1: %2").arg(panel.exitCode()).arg(err)));
    const QString& said = exitCode == 0 ? out : err;
    for (const QString& text : says) QVERIFY2(said.contains(text), qPrintable(said));
    QVERIFY2((exitCode == 0 ? err : out).isEmpty(), qPrintable(exitCode == 0 ? err : out));
    // com.txt untouched, nothing made anywhere (no settings folder, no ~/.config).
    QCOMPARE(ReadBytes(work + QStringLiteral("/com.txt")), remembered);
    QCOMPARE(Tree(dir.path()), (QStringList{"work", "work/com.txt"}));
}

void TstApp::settingsFolder_data() {
    QTest::addColumn<QStringList>("arguments");  // ROOT stands for the test's own folder
    QTest::addColumn<QString>("xdgConfigHome");  // "unset": no such variable
    QTest::addColumn<QString>("settingsFile");   // relative to ROOT
    QTest::addColumn<bool>("privateFolder");     // made with mode 0700

    QTest::newRow("no option: the working directory") << QStringList{} << "ROOT/config"
                                                      << "work/com.txt" << false;
    QTest::newRow("--settings-dir: made when missing, two levels")
        << QStringList{"--settings-dir", "ROOT/bench/one"} << "ROOT/config"
        << "bench/one/com.txt" << false;
    QTest::newRow("--settings-dir relative to the working directory")
        << QStringList{"--settings-dir", "here"} << "ROOT/config"
        << "work/here/com.txt" << false;
    QTest::newRow("--settings-dir=DIR") << QStringList{"--settings-dir=ROOT/bench"} << "ROOT/config"
                                        << "bench/com.txt" << false;
    QTest::newRow("--settings-dir ROOT/a/../bench/c with no a: bench/c")
        << QStringList{"--settings-dir", "ROOT/a/../bench/c"} << "ROOT/config"
        << "bench/c/com.txt" << false;
    QTest::newRow("--settings-dir a/../here relative, with no a: here")
        << QStringList{"--settings-dir", "a/../here"} << "ROOT/config"
        << "work/here/com.txt" << false;
    QTest::newRow("--xdg: $XDG_CONFIG_HOME/sgpanel, made when missing")
        << QStringList{"--xdg"} << "ROOT/config"
        << "config/sgpanel/com.txt" << true;
    QTest::newRow("--xdg without XDG_CONFIG_HOME: ~/.config/sgpanel")
        << QStringList{"--xdg"} << "unset"
        << "home/.config/sgpanel/com.txt" << true;
    QTest::newRow("--xdg with an empty XDG_CONFIG_HOME: ~/.config/sgpanel")
        << QStringList{"--xdg"} << ""
        << "home/.config/sgpanel/com.txt" << true;
    QTest::newRow("--xdg with a relative XDG_CONFIG_HOME (invalid): ~/.config/sgpanel")
        << QStringList{"--xdg"} << "config"
        << "home/.config/sgpanel/com.txt" << true;
    QTest::newRow("the desktop entry's Exec line: ~/.config/sgpanel, not the home folder")
        << DesktopEntryArguments() << "unset"
        << "home/.config/sgpanel/com.txt" << true;
}

void TstApp::settingsFolder() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, xdgConfigHome);
    QFETCH(QString, settingsFile);
    QFETCH(bool, privateFolder);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.path();
    QVERIFY(QDir(root).mkpath(QStringLiteral("work")));
    QVERIFY(QDir(root).mkpath(QStringLiteral("home")));
    // The working directory holds a com.txt of its own (LF line ends): read and written back with CR LF
    // only when it is the settings file; otherwise left as it is, and the new file has the start values.
    const QString workFile = root + QStringLiteral("/work/com.txt");
    QVERIFY(WriteBytes(workFile, "3\n19200\n"));
    for (QString& argument : arguments) argument.replace(QStringLiteral("ROOT"), root);
    QProcessEnvironment env = PanelEnvironment();
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    if (xdgConfigHome == QLatin1String("unset"))
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    else
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   QString(xdgConfigHome).replace(QStringLiteral("ROOT"), root));

    QByteArray err;
    RunAndClose(root + QStringLiteral("/work"), arguments, env, &err);
    if (QTest::currentTestFailed())
        return;

    const QString file = root + QLatin1Char('/') + settingsFile;
    if (file == workFile) {
        QCOMPARE(ReadBytes(file), QByteArray("3\r\n19200\r\n"));
    } else {
        QCOMPARE(ReadBytes(file), QByteArray("1\r\n9600\r\n"));
        QCOMPARE(ReadBytes(workFile), QByteArray("3\n19200\n"));
    }
    QVERIFY2(!Tree(root + QStringLiteral("/home")).contains(QStringLiteral("com.txt")),
             "com.txt in the home folder");
    if (privateFolder) {
        struct stat folder {};
        QCOMPARE(::stat(QFile::encodeName(QFileInfo(file).path()).constData(), &folder), 0);
        QCOMPARE(folder.st_mode & 0777, mode_t{0700});
    }
}

void TstApp::settingsFolderThatCannotBeMade() {
    // A file where the folder should be: the panel still runs, says why it remembers nothing, and leaves
    // the file and the working directory alone.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteBytes(dir.filePath(QStringLiteral("bench")), "my notes\n"));
    QByteArray err;
    RunAndClose(dir.path(), {QStringLiteral("--settings-dir"), dir.filePath(QStringLiteral("bench/one"))},
                PanelEnvironment(), &err);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(err.contains("sgpanel: cannot make the settings folder " + QFile::encodeName(dir.path()) +
                          "/bench/one (Not a directory)"),
             err.constData());
    QCOMPARE(ReadBytes(dir.filePath(QStringLiteral("bench"))), QByteArray("my notes\n"));
    QCOMPARE(Tree(dir.path()), QStringList{"bench"});
}

// --settings-dir names a folder to be made inside a shared sticky one, where the user nobody has put a
// link to root's own folder at the first name on the way: the folders are made one at a time by the
// file rule's walk, so the link is not followed and nothing is made behind it, and the refusal is said.
void TstApp::settingsFolderBehindAPlantedLink() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString mine = dir.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(shared) && QDir().mkdir(mine));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
    const auto plant = sgpanel::test::RunAsNobody(QStandardPaths::findExecutable(QStringLiteral("ln")),
                                                  {"-s", mine, shared + QStringLiteral("/settings")});
    if (plant.skipped)
        QSKIP(qPrintable(plant.output));
    QVERIFY2(plant.passed, qPrintable(plant.output));
    QByteArray err;
    RunAndClose(dir.path(), {QStringLiteral("--settings-dir"), shared + QStringLiteral("/settings/bench")},
                PanelEnvironment(), &err);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(err.contains("sgpanel: cannot make the settings folder " + QFile::encodeName(shared) +
                          "/settings/bench (the folder settings on its way is a symbolic link made by "
                          "another user in a folder anyone may write to)"),
             err.constData());
    QCOMPARE(Tree(mine), QStringList{});
}

void TstApp::trafficLogOption() {
    // A log that can be written is there from the start; one that cannot is said once, and the panel runs.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QByteArray err;
    const QString unwritable = dir.filePath(QStringLiteral("no-such-folder/traffic.jsonl"));
    RunAndClose(dir.path(), {QStringLiteral("--log"), unwritable}, PanelEnvironment(), &err);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(err.count("sgpanel: the traffic log " + QFile::encodeName(unwritable) + " cannot be written"),
             1);

    const QString log = dir.filePath(QStringLiteral("traffic.jsonl"));
    RunAndClose(dir.path(), {QStringLiteral("--log"), log}, PanelEnvironment(), &err);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(!err.contains("traffic log"), err.constData());
    QVERIFY(QFileInfo(log).isFile());
}

// Without a display the panel says so in one line and ends with 1, before the toolkit aborts it; com.txt
// is left alone.
void TstApp::noDisplay_data() {
    QTest::addColumn<QString>("platform");  // QT_QPA_PLATFORM; empty: unset
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no DISPLAY, no WAYLAND_DISPLAY, no platform") << QString() << QStringList{};
    QTest::newRow("the X11 platform named, no DISPLAY") << QStringLiteral("xcb") << QStringList{};
    QTest::newRow("-platform xcb, no DISPLAY") << QString() << QStringList{"-platform", "xcb"};
}

void TstApp::noDisplay() {
    QFETCH(QString, platform);
    QFETCH(QStringList, arguments);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteBytes(dir.filePath(QStringLiteral("com.txt")), "3\n19200\n"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), arguments);
    QVERIFY(panel.waitForFinished(20000));

    const QByteArray err = panel.readAllStandardError();
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QVERIFY2(panel.exitCode() == 1, qPrintable(QStringLiteral("exit %1: %2").arg(panel.exitCode()).arg(err)));
    QVERIFY2(err.startsWith("sgpanel: no display found") && err.contains("xvfb-run sgpanel"),
             err.constData());
    QCOMPARE(err.count('\n'), 1);
    QCOMPARE(ReadBytes(dir.filePath(QStringLiteral("com.txt"))), QByteArray("3\n19200\n"));
}

void TstApp::foreignSettingsFileIsKept_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("putWhileRunning");
    QTest::addColumn<QByteArray>("after");  // empty: the content, byte for byte
    QTest::addColumn<bool>("noticed");

    QTest::newRow("someone's notes, five lines")
        << QByteArray("1\r\n9600\r\nCOM1 is the USB stick\r\ncall the supplier\r\nbuy milk\r\n") << false
        << QByteArray() << true;
    QTest::newRow("two lines of words") << QByteArray("shopping\nbread\n") << false << QByteArray() << true;
    QTest::newRow("a binary (PNG header)")
        << QByteArray::fromHex("89504E470D0A1A0A0000000D49484452") << false << QByteArray() << true;
    QTest::newRow("notes put there while the panel runs")
        << QByteArray("shopping\nbread\n") << true << QByteArray() << true;
    // The mark is read past, and the file, being the panel's, is written back without it.
    QTest::newRow("byte-order mark, 3 / 19200: COM3 and 19200, written back plain")
        << QByteArray(
               "\xEF\xBB\xBF"
               "3\r\n19200\r\n")
        << false << QByteArray("3\r\n19200\r\n") << false;
}

void TstApp::foreignSettingsFileIsKept() {
    QFETCH(QByteArray, content);
    QFETCH(bool, putWhileRunning);
    QFETCH(QByteArray, after);
    QFETCH(bool, noticed);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("com.txt"));
    if (!putWhileRunning)
        QVERIFY(WriteBytes(file, content));

    QByteArray err;
    RunAndClose(dir.path(), {}, PanelEnvironment(), &err, [&] {
        if (putWhileRunning)
            QVERIFY(WriteBytes(file, content));
    });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(ReadBytes(file), after.isEmpty() ? content : after);
    QCOMPARE(Tree(dir.path()), QStringList{"com.txt"});
    const QByteArray notice = "sgpanel: " + QFile::encodeName(file) + " is not the panel's settings file";
    QVERIFY2(err.contains(notice) == noticed, err.constData());
    // Said once, however often the file is looked at.
    QVERIFY2(err.count(notice) <= 1, err.constData());
}

// Run by root in a sticky folder anyone may write to, where the user nobody has made com.txt a link: the
// panel neither reads its target as its settings nor writes through it, makes no missing target, and says
// why on stderr.
void TstApp::plantedLinkIsNotWrittenThrough_data() {
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("a link to a file whose first line is a number: the file stays") << true;
    QTest::newRow("a link to nothing: nothing is made") << false;
}

void TstApp::plantedLinkIsNotWrittenThrough() {
    QFETCH(bool, targetExists);
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0 || setpriv.isEmpty())
        QSKIP("needs root, the user nobody and setpriv");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString target = dir.filePath(QStringLiteral("target"));
    if (targetExists)
        QVERIFY(WriteBytes(target, "60\n"));
    QProcess ln;
    ln.start(setpriv, {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                       QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
                       QStringLiteral("--"), QStringLiteral("ln"), QStringLiteral("-s"), target,
                       shared + QStringLiteral("/com.txt")});
    QVERIFY(ln.waitForFinished(20000));
    QVERIFY2(ln.exitCode() == 0, ln.readAllStandardError().constData());

    QByteArray err;
    RunAndClose(shared, {}, PanelEnvironment(), &err);
    if (QTest::currentTestFailed())
        return;

    if (targetExists)
        QCOMPARE(ReadBytes(target), QByteArray("60\n"));
    else
        QVERIFY(!QFileInfo::exists(target));
    QVERIFY(QFileInfo(shared + QStringLiteral("/com.txt")).isSymLink());
    QVERIFY2(err.contains("sgpanel: " + QFile::encodeName(shared) +
                          "/com.txt is not the panel's settings file (it is a "
                          "symbolic link"),
             err.constData());
}

void TstApp::signalClosesAndRemembers_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C in the terminal)") << int(SIGINT);
    QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP);
}

void TstApp::signalClosesAndRemembers() {
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // LF line ends are read; the file is written back with CR LF, which shows that it was rewritten.
    {
        QFile file(dir.filePath(QStringLiteral("com.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("3\n19200\n");
    }
    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    panel.setProcessEnvironment(PanelEnvironment());
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), {});
    QVERIFY(panel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Catches(panel.processId(), signalNumber), ProcessBoundMs);

    ::kill(static_cast<pid_t>(panel.processId()), signalNumber);
    QVERIFY(panel.waitForFinished(ProcessBoundMs));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);

    QFile file(dir.filePath(QStringLiteral("com.txt")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("3\r\n19200\r\n"));
}

void TstApp::comPinReachesTheModule_data() {
    QTest::addColumn<QStringList>("arguments");  // PINNED: the pinned module's link, OTHER: the other's
    QTest::addColumn<QString>("variable");       // SGPANEL_COM1
    QTest::addColumn<QString>("answers");        // the module that is read: PINNED or OTHER

    // A --com that was parsed and never applied would open the module the variable names.
    QTest::newRow("--com 1=… wins over SGPANEL_COM1 naming another module")
        << QStringList{"--com", "1=PINNED"} << "OTHER"
        << "PINNED";
    QTest::newRow("--com 1=… with no variable") << QStringList{"--com", "1=PINNED"} << ""
                                                << "PINNED";
    QTest::newRow("the last --com for a number counts")
        << QStringList{"--com", "1=OTHER", "--com", "1=PINNED"} << "OTHER"
        << "PINNED";
    QTest::newRow("--com for another number leaves COM1 to the variable")
        << QStringList{"--com", "2=PINNED"} << "OTHER"
        << "OTHER";
}

void TstApp::comPinReachesTheModule() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, variable);
    QFETCH(QString, answers);
    // Two modules told apart by register 0: 11.1 V and 22.2 V.
    sgpanel::e2e::SimProcess pinned({"--regs", "111"});
    sgpanel::e2e::SimProcess other({"--regs", "222"});
    QVERIFY2(pinned.Ready(), qPrintable(pinned.Errors()));
    QVERIFY2(other.Ready(), qPrintable(other.Errors()));
    const auto link = [&](QString text) {
        return text.replace(QStringLiteral("PINNED"), pinned.Link())
            .replace(QStringLiteral("OTHER"), other.Link());
    };
    for (QString& argument : arguments) argument = link(argument);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteBytes(dir.filePath(QStringLiteral("com.txt")), "1\r\n9600\r\n"));
    QProcessEnvironment env = PanelEnvironment();
    env.remove(QStringLiteral("SGPANEL_COM1"));
    env.remove(QStringLiteral("SGPANEL_COM2"));
    if (!variable.isEmpty())
        env.insert(QStringLiteral("SGPANEL_COM1"), link(variable));
    // The operator's clicks come from a plugin inside the panel: open, read, then close the window.
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SGPANEL_TEST_PLUGINS));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sgpanel-operator"));

    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), arguments);
    QVERIFY(panel.waitForStarted());
    QVERIFY(panel.waitForFinished(ProcessBoundMs));
    const QByteArray err = panel.readAllStandardError();
    QVERIFY2(panel.exitStatus() == QProcess::NormalExit && panel.exitCode() == 0, err.constData());

    const QByteArray shown = answers == QLatin1String("PINNED") ? "11.1" : "22.2";
    QVERIFY2(
        err.contains("operator: " + QStringLiteral("通讯数据正常！").toUtf8() + " Text3=" + shown + "\n"),
        err.constData());
    sgpanel::e2e::SimProcess& read = answers == QLatin1String("PINNED") ? pinned : other;
    sgpanel::e2e::SimProcess& idle = answers == QLatin1String("PINNED") ? other : pinned;
    QVERIFY(read.WaitForTrace(QStringLiteral("rx 01 03 00 00 00 0E C4 0E")) >= 0);
    QVERIFY2(idle.WaitForTrace(QStringLiteral("rx "), 0, 500) < 0, qPrintable(idle.Trace().join('\n')));
}

// --rs485 and --dtr on a pseudo-terminal, whose driver has neither: each refusal said once on standard
// error, and the operator's read answered all the same.
void TstApp::lineControlRefusedOnAPty() {
    sgpanel::e2e::SimProcess sim({"--regs", "111"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(WriteBytes(dir.filePath(QStringLiteral("com.txt")), "1\r\n9600\r\n"));
    QProcessEnvironment env = PanelEnvironment();
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SGPANEL_TEST_PLUGINS));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sgpanel-operator"));

    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE),
                {"--com", "1=" + sim.Link(), "--rs485=rts-on-send,delay-after=1", "--dtr", "on"});
    QVERIFY(panel.waitForStarted());
    QVERIFY(panel.waitForFinished(ProcessBoundMs));
    const QString err = QString::fromUtf8(panel.readAllStandardError());
    QVERIFY2(panel.exitStatus() == QProcess::NormalExit && panel.exitCode() == 0, qPrintable(err));

    for (const QString& note : {QStringLiteral("this port's driver cannot switch RS-485 direction"),
                                QStringLiteral("this port's driver cannot set DTR")}) {
        const QString line = QStringLiteral("sgpanel: %1: %2\n").arg(sim.Link(), note);
        QVERIFY2(err.count(line) == 1, qPrintable(note + QStringLiteral(" in:\n") + err));
    }
    QVERIFY2(err.contains(QStringLiteral("operator: 通讯数据正常！ Text3=11.1\n")), qPrintable(err));
    QVERIFY(sim.WaitForTrace(QStringLiteral("rx 01 03 00 00 00 0E C4 0E")) >= 0);
}

QTEST_GUILESS_MAIN(TstApp)
#include "tst_app.moc"
