// The files sgctl is given by name, with sgctl run by root as operators run it on a shared machine: a
// traffic log in a sticky folder anyone may write to, where the user nobody (through setpriv) has planted
// a link, a folder link or a FIFO first; and a traffic log on a disk that fills up while it is written.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "serial/qt_serial_port_io.h"
#include "sim_process.h"
#include "unprivileged_run.h"

using sgpanel::e2e::SimProcess;
using sgpanel::test::RunAsNobody;

namespace {

// Far above one read against the simulator, even on a loaded machine; a program that blocks on a FIFO
// never gets there.
constexpr int FinishMs = 30000;

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

struct Finished {
    bool inTime = false;
    int exitCode = -1;
    QString out;
    QString err;
};

Finished Run(const QString& program, const QStringList& args, const QByteArray& input = {},
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Finished finished;
    if (!process.waitForStarted(FinishMs))
        return finished;
    process.write(input);
    process.closeWriteChannel();
    finished.inTime = process.waitForFinished(FinishMs);
    if (!finished.inTime) {
        process.kill();
        process.waitForFinished(FinishMs);
    }
    finished.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    finished.out = QString::fromUtf8(process.readAllStandardOutput());
    finished.err = QString::fromUtf8(process.readAllStandardError());
    return finished;
}

}  // namespace

class TstSgctlFiles : public QObject {
    Q_OBJECT
private slots:
    void init();
    void plantedByAnotherUser_data();
    void plantedByAnotherUser();
    void recordsPlantedByAnotherUser_data();
    void recordsPlantedByAnotherUser();
    void fullDiskKeepsWholeLines();
    void firstByteInMilliseconds();
    void lockLeftByAKilledRun();
    void uucpLockOfALiveProgram();
    void readersRefusePlanted_data();
    void readersRefusePlanted();
    void unitIdsFromANamedFifo();
    void refusedSettingsFileIsSaid();
    void provisionHashesTheBytesItParsed();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString shared_;   // sticky and world-writable, root's, as /tmp
    QString private_;  // root's alone
    QString secret_;   // a file of root's in it
};

const QByteArray Secret("root's own 19 bytes");

void TstSgctlFiles::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // nobody passes through the test's folder to reach the shared one, and sees nothing else.
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0711), 0);
    shared_ = dir_->filePath(QStringLiteral("shared"));
    private_ = dir_->filePath(QStringLiteral("private"));
    secret_ = private_ + QStringLiteral("/secret");
    QVERIFY(QDir().mkdir(shared_));
    QVERIFY(QDir().mkdir(private_));
    QCOMPARE(::chmod(QFile::encodeName(shared_).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(private_).constData(), 0700), 0);
    QFile secret(secret_);
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write(Secret) == Secret.size());
}

void TstSgctlFiles::plantedByAnotherUser_data() {
    QTest::addColumn<QStringList>("planted");  // what nobody runs in the shared folder
    QTest::addColumn<QString>("log");          // the log's path below the shared folder
    QTest::addColumn<QString>("refusal");      // in sgctl's one line; empty: the log is written
    QTest::addColumn<QString>("written");      // where the log's lines end up; empty: nowhere

    QTest::newRow("nobody's link to root's file -> not appended to")
        << QStringList{"ln", "-s", "../private/secret", "traffic.jsonl"} << "traffic.jsonl"
        << "it is a symbolic link made by another user in a folder anyone may write to"
        << "";
    QTest::newRow("nobody's link to nothing in root's folder -> nothing made there")
        << QStringList{"ln", "-s", "../private/made.jsonl", "traffic.jsonl"} << "traffic.jsonl"
        << "it is a symbolic link made by another user"
        << "";
    QTest::newRow("nobody's folder link on the way to root's folder -> not followed")
        << QStringList{"ln", "-s", "../private", "logs"} << "logs/secret"
        << "the folder logs on its way is a symbolic link made by another user"
        << "";
    QTest::newRow("nobody's folder link to a new file in root's folder -> nothing made there")
        << QStringList{"ln", "-s", "../private", "logs"} << "logs/made.jsonl"
        << "the folder logs on its way is a symbolic link made by another user"
        << "";
    QTest::newRow("nobody's FIFO -> refused at once")
        << QStringList{"mkfifo", "traffic.jsonl"} << "traffic.jsonl"
        << "it is a FIFO, not a plain file"
        << "";
    QTest::newRow("nobody's plain file next to it -> the log is a new file of root's")
        << QStringList{"touch", "other.jsonl"} << "traffic.jsonl"
        << ""
        << "shared/traffic.jsonl";
}

void TstSgctlFiles::plantedByAnotherUser() {
    QFETCH(QStringList, planted);
    QFETCH(QString, log);
    QFETCH(QString, refusal);
    QFETCH(QString, written);
    const QString program = QStandardPaths::findExecutable(planted.takeFirst());
    QVERIFY(!program.isEmpty());
    for (QString& arg : planted)
        if (!arg.startsWith(QLatin1Char('-')) && !arg.startsWith(QLatin1String("..")))
            arg = shared_ + QLatin1Char('/') + arg;
        else if (arg.startsWith(QLatin1String("..")))
            arg = dir_->path() + arg.mid(2);
    const auto plant = RunAsNobody(program, planted);
    if (plant.skipped)
        QSKIP(qPrintable(plant.output));
    QVERIFY2(plant.passed, qPrintable(plant.output));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString path = shared_ + QLatin1Char('/') + log;

    const Finished run =
        Run(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "--timeout", "5000", "--log", path, "read"});

    QVERIFY2(run.inTime, "sgctl did not finish");
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains(QLatin1String("pwm-volt=")), qPrintable(run.out));
    QCOMPARE(ReadBytes(secret_), Secret);
    QVERIFY(!QFileInfo::exists(private_ + QStringLiteral("/made.jsonl")));
    if (refusal.isEmpty()) {
        QCOMPARE(run.err, QString());
        QCOMPARE(ReadBytes(dir_->filePath(written)).count('\n'), 1);
        return;
    }
    QCOMPARE(run.err,
             QStringLiteral("sgctl: the traffic log %1 cannot be written (%2); going on without it\n")
                 .arg(path, run.err.section(QLatin1Char('('), 1).section(QLatin1Char(')'), 0, 0)));
    QVERIFY2(run.err.contains(refusal), qPrintable(run.err));
}

// provision's records go through the same opening rule as the traffic log: a station run by root on a
// shared folder neither appends a unit's record to root's own file nor makes one in root's folder.
void TstSgctlFiles::recordsPlantedByAnotherUser_data() {
    QTest::addColumn<QString>("target");   // where nobody's link points, below the test's folder
    QTest::addColumn<QString>("link");     // the link's name in the shared folder
    QTest::addColumn<QString>("records");  // the record file's path below the shared folder
    QTest::addColumn<QString>("refusal");  // in sgctl's one line

    QTest::newRow("nobody's link to root's file -> not appended to")
        << "private/secret"
        << "units.jsonl"
        << "units.jsonl"
        << "it is a symbolic link made by another user in a folder anyone may write to";
    QTest::newRow("nobody's link to nothing in root's folder -> nothing made there")
        << "private/made.jsonl"
        << "units.jsonl"
        << "units.jsonl"
        << "it is a symbolic link made by another user";
    QTest::newRow("nobody's folder link to root's folder -> no record made there")
        << "private"
        << "logs"
        << "logs/made.jsonl"
        << "the folder logs on its way is a symbolic link made by another user";
}

void TstSgctlFiles::recordsPlantedByAnotherUser() {
    QFETCH(QString, target);
    QFETCH(QString, link);
    QFETCH(QString, records);
    QFETCH(QString, refusal);
    records = shared_ + QLatin1Char('/') + records;
    const auto plant = RunAsNobody(QStandardPaths::findExecutable(QStringLiteral("ln")),
                                   {"-s", dir_->filePath(target), shared_ + QLatin1Char('/') + link});
    if (plant.skipped)
        QSKIP(qPrintable(plant.output));
    QVERIFY2(plant.passed, qPrintable(plant.output));
    QFile recipe(dir_->filePath(QStringLiteral("unit.json")));
    QVERIFY(recipe.open(QIODevice::WriteOnly) && recipe.write(R"({"pwm-volt": 12})") > 0);
    recipe.close();
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Finished run = Run(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "provision", "--from",
                                                          dir_->filePath(QStringLiteral("unit.json")),
                                                          "--count", "1", "--records", records});

    QVERIFY2(run.inTime, "sgctl did not finish");
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(records + QStringLiteral(": ") + refusal), qPrintable(run.err));
    QVERIFY2(!run.out.contains(QLatin1String("PASS")), qPrintable(run.out));
    QCOMPARE(ReadBytes(secret_), Secret);
    QVERIFY(!QFileInfo::exists(private_ + QStringLiteral("/made.jsonl")));
}

// A disk that fills up while the log is written: a tmpfs of two pages, mounted in a mount namespace of the
// run's own. The line that no longer fits is cut away again, so the log holds whole lines only, and the
// reason said is the system's own.
void TstSgctlFiles::fullDiskKeepsWholeLines() {
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (::geteuid() != 0 || unshare.isEmpty())
        QSKIP("needs root and unshare, to mount a small disk of its own");
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString disk = dir_->filePath(QStringLiteral("disk"));
    const QString copy = dir_->filePath(QStringLiteral("traffic.jsonl"));
    QVERIFY(QDir().mkdir(disk));
    // Each line is about 330 bytes: 8 KiB holds some twenty-five of the forty.
    QByteArray batch;
    for (int i = 0; i < 40; ++i) batch += "read\n";
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=8k tmpfs \"$1\" || exit 99; \"$2\" --port \"$3\" --timeout 5000 --log "
        "\"$1/traffic.jsonl\" batch -; status=$?; cp \"$1/traffic.jsonl\" \"$4\"; exit $status");

    const Finished run =
        Run(unshare, {"-m", "sh", "-c", script, "sh", disk, SGCTL_PATH, sim.Link(), copy}, batch);

    if (run.exitCode == 99)
        QSKIP(qPrintable(QStringLiteral("no tmpfs could be mounted here: ") + run.err));
    QVERIFY2(run.inTime, "sgctl did not finish");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out.count(QLatin1Char('\n')), 40);
    QCOMPARE(run.err,
             QStringLiteral("sgctl: the traffic log %1/traffic.jsonl cannot be written (No space left "
                            "on device); going on without it\n")
                 .arg(disk));
    const QByteArray logged = ReadBytes(copy);
    QVERIFY2(logged.endsWith('\n'), logged.right(80).constData());
    const QList<QByteArray> lines = logged.chopped(1).split('\n');
    QVERIFY2(lines.size() > 5 && lines.size() < 40, qPrintable(QString::number(lines.size())));
    for (const QByteArray& line : lines) {
        QJsonParseError error{};
        QVERIFY2(QJsonDocument::fromJson(line, &error).isObject(), line.constData());
    }
}

// A module that answers 300 ms after the request: the log's first_byte_ms is that figure in milliseconds,
// neither in microseconds nor in seconds, with room above it for a loaded machine.
void TstSgctlFiles::firstByteInMilliseconds() {
    SimProcess sim({"--delay", "300"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString log = dir_->filePath(QStringLiteral("delayed.jsonl"));

    const Finished run =
        Run(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "--timeout", "5000", "--log", log, "read"});

    QCOMPARE(run.exitCode, 0);
    const QJsonDocument line = QJsonDocument::fromJson(ReadBytes(log));
    QVERIFY(line.isObject());
    const double ms = line.object().value(QStringLiteral("first_byte_ms")).toDouble(-1);
    QVERIFY2(ms >= 300 && ms < 5000, qPrintable(QString::number(ms)));
}

// Another run on the machine was killed while it removed a stale lock of the pty number the simulator
// has now: its lock names a process that has ended, and its ".rmlock" is empty. sgctl takes the port over
// at once, and the lock is its own while it runs and gone after.
void TstSgctlFiles::lockLeftByAKilledRun() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString lock = sgpanel::QtSerialPortIo::LockFilePath(QFileInfo(sim.Link()).canonicalFilePath());
    if (lock.isEmpty() || !QFileInfo(QFileInfo(lock).absolutePath()).isWritable())
        QSKIP("no lock folder this user may write to");
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock));
    QProcess ended;
    ended.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    QVERIFY(ended.waitForStarted());
    const qint64 pid = ended.processId();
    QVERIFY(ended.waitForFinished());
    {
        QFile left(lock);
        QVERIFY(left.open(QIODevice::WriteOnly));
        left.write(QStringLiteral("%1\nsgctl\n%2\n").arg(pid).arg(QSysInfo::machineHostName()).toUtf8());
        QFile remover(lock + QStringLiteral(".rmlock"));
        QVERIFY(remover.open(QIODevice::WriteOnly));
    }

    const Finished run = Run(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "--timeout", "5000", "read"});

    const bool cleared = !QFileInfo::exists(lock) && !QFileInfo::exists(lock + QStringLiteral(".rmlock"));
    QFile::remove(lock);
    QFile::remove(lock + QStringLiteral(".rmlock"));
    QVERIFY2(run.inTime && run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(!run.err.contains(QString::number(pid)), qPrintable(run.err));
    QVERIFY(cleared);
}

// A terminal program of the UUCP kind holds the simulator's pty: its lock file is in the UUCP form
// ("%10d\n", no flock), an hour old. sgctl leaves the port to it, naming the process, and the lock file
// stays as it was.
void TstSgctlFiles::uucpLockOfALiveProgram() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString lock = sgpanel::QtSerialPortIo::LockFilePath(QFileInfo(sim.Link()).canonicalFilePath());
    if (lock.isEmpty() || !QFileInfo(QFileInfo(lock).absolutePath()).isWritable())
        QSKIP("no lock folder this user may write to");
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock));
    QProcess holder;
    holder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(holder.waitForStarted());
    const qint64 pid = holder.processId();
    const QByteArray content = QStringLiteral("%1\n").arg(pid, 10).toLatin1();
    {
        QFile file(lock);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(lock).constData(), hourAgo, 0), 0);

    const Finished run = Run(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "--timeout", "5000", "read"});

    const QByteArray left = ReadBytes(lock);
    holder.kill();
    holder.waitForFinished();
    QFile::remove(lock);
    QVERIFY2(run.inTime, "sgctl did not finish");
    QVERIFY2(run.exitCode != 0, qPrintable(run.out));
    QVERIFY2(run.err.contains(QStringLiteral("held by process %1").arg(pid)), qPrintable(run.err));
    QVERIFY2(!run.out.contains(QLatin1String("pwm-volt")), qPrintable(run.out));
    QCOMPARE(left, content);
}

// Every file sgctl reads by name goes through the same rule as the files it writes: a FIFO nobody put at
// the name is refused at once instead of hanging the run, a link nobody planted (at the file or at a
// folder on the way) is not followed to root's own file, and a device is no file to read.
void TstSgctlFiles::readersRefusePlanted_data() {
    QTest::addColumn<QStringList>("args");   // FILE: the planted name; RECIPE: a parameter file of root's
    QTest::addColumn<QByteArray>("secret");  // root's own file behind the links, as the reader would take it
    QTest::addColumn<QString>("planted");    // fifo, link, folder link, device
    QTest::addColumn<QString>("refusal");

    const struct {
        const char* name;
        QStringList args;
        QByteArray secret;
    } readers[] = {
        {"set --from", {"set", "--from", "FILE"}, R"({"pwm-volt": 12.5})"},
        {"verify --from", {"verify", "--from", "FILE"}, R"({"pwm-volt": 12.5})"},
        {"provision --from", {"provision", "--from", "FILE", "--count", "1"}, R"({"pwm-volt": 12.5})"},
        {"provision --unit-id-from",
         {"provision", "--from", "RECIPE", "--count", "1", "--unit-id-from", "FILE"},
         "SECRET-UNIT-7\n"},
        {"batch", {"batch", "FILE"}, "read\n"},
    };
    const struct {
        const char* name;
        const char* refusal;
    } plants[] = {
        {"fifo", "it is a FIFO, not a plain file"},
        {"link", "it is a symbolic link made by another user in a folder anyone may write to"},
        {"folder link",
         "the folder dir on its way is a symbolic link made by another user in a folder anyone "
         "may write to"},
        {"device", "it is a device, not a plain file"},
    };
    for (const auto& reader : readers)
        for (const auto& plant : plants)
            QTest::addRow("%s, nobody's %s -> refused at once", reader.name, plant.name)
                << reader.args << reader.secret << plant.name << plant.refusal;
}

void TstSgctlFiles::readersRefusePlanted() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, secret);
    QFETCH(QString, planted);
    QFETCH(QString, refusal);
    QFile behind(secret_);
    QVERIFY(behind.open(QIODevice::WriteOnly) && behind.write(secret) == secret.size());
    behind.close();
    QString path = shared_ + QStringLiteral("/file");
    QStringList plant;
    if (planted == QLatin1String("fifo")) {
        plant = {QStringLiteral("mkfifo"), path};
    } else if (planted == QLatin1String("link")) {
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), secret_, path};
    } else if (planted == QLatin1String("folder link")) {
        path = shared_ + QStringLiteral("/dir/secret");
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), private_, shared_ + QStringLiteral("/dir")};
    } else {
        // A null device of the test's own, in its folder: root may make one there.
        if (::geteuid() != 0)
            QSKIP("only root makes a device");
        QCOMPARE(::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    if (!plant.isEmpty()) {
        const auto run = RunAsNobody(QStandardPaths::findExecutable(plant.takeFirst()), plant);
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
    }
    const QString recipe = dir_->filePath(QStringLiteral("unit.json"));
    QFile recipeFile(recipe);
    QVERIFY(recipeFile.open(QIODevice::WriteOnly) && recipeFile.write(R"({"pwm-freq": 1000})") > 0);
    recipeFile.close();
    for (QString& arg : args)
        arg = arg == QLatin1String("FILE") ? path : arg == QLatin1String("RECIPE") ? recipe : arg;
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Finished run =
        Run(QStringLiteral(SGCTL_PATH), QStringList{"--port", sim.Link(), "--timeout", "5000"} + args);

    QVERIFY2(run.inTime, "sgctl did not finish");
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(path + QStringLiteral(": ") + refusal), qPrintable(run.err));
    QVERIFY2(!run.err.contains(QLatin1String("SECRET")) && !run.out.contains(QLatin1String("SECRET")),
             qPrintable(run.err + run.out));
    QVERIFY2(!run.out.contains(QLatin1String("pwm-volt")), qPrintable(run.out));
    QCOMPARE(ReadBytes(secret_), secret);
}

// A scanner's FIFO named so on purpose (fifo:PATH) is read: the open waits for the scanner, and the id it
// sends is the unit's.
void TstSgctlFiles::unitIdsFromANamedFifo() {
    const QString fifo = dir_->filePath(QStringLiteral("scanner"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString recipe = dir_->filePath(QStringLiteral("unit.json"));
    QFile recipeFile(recipe);
    QVERIFY(recipeFile.open(QIODevice::WriteOnly) && recipeFile.write(R"({"pwm-freq": 1000})") > 0);
    recipeFile.close();
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // The scanner: it opens the FIFO when sgctl has opened it for reading, sends one id and goes.
    QProcess scanner;
    scanner.start(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("printf 'UNIT-9\\n' > \"$1\""), QStringLiteral("sh"), fifo});
    QVERIFY(scanner.waitForStarted());

    const Finished run = Run(QStringLiteral(SGCTL_PATH),
                             {"--port", sim.Link(), "--timeout", "5000", "provision", "--from", recipe,
                              "--count", "1", "--unit-id-from", QStringLiteral("fifo:") + fifo});

    QVERIFY(scanner.waitForFinished(FinishMs));
    QVERIFY2(run.inTime, "sgctl did not finish");
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(QLatin1String("UNIT-9")), qPrintable(run.out));
}

// A com.txt the rule refuses (a FIFO there) leaves sgctl on the defaults, and it says so in one line
// instead of going to COM1 without a word.
void TstSgctlFiles::refusedSettingsFileIsSaid() {
    const QString settings = dir_->filePath(QStringLiteral("settings"));
    QVERIFY(QDir().mkdir(settings));
    QCOMPARE(::mkfifo(QFile::encodeName(settings + QStringLiteral("/com.txt")).constData(), 0600), 0);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Finished run = Run(QStringLiteral(SGCTL_PATH),
                             {"--settings-dir", settings, "--port", sim.Link(), "--timeout", "5000", "read"});

    QVERIFY2(run.inTime, "sgctl did not finish");
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.err,
             QStringLiteral("sgctl: %1/com.txt is not read (it is a FIFO, not a plain file); COM1 and "
                            "9600 are taken unless --port and --baud are given\n")
                 .arg(settings));
}

// provision's record names the parameter file by the SHA-256 of the bytes its values came from: the file
// is opened once, so one replaced between two reads cannot give a record whose hash names bytes that were
// never applied. strace counts the opens.
void TstSgctlFiles::provisionHashesTheBytesItParsed() {
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    const QString recipe = dir_->filePath(QStringLiteral("unit.json"));
    const QByteArray content(R"({"pwm-freq": 1000})");
    QFile recipeFile(recipe);
    QVERIFY(recipeFile.open(QIODevice::WriteOnly) && recipeFile.write(content) == content.size());
    recipeFile.close();
    const QString records = dir_->filePath(QStringLiteral("units.jsonl"));
    const QString trace = dir_->filePath(QStringLiteral("trace"));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    // The sanitizer build's leak check cannot run under ptrace; the rest of the suite runs it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + ":detect_leaks=0");

    const Finished run =
        Run(strace,
            {"-f", "-e", "trace=open,openat,openat2", "-o", trace, SGCTL_PATH, "--port", sim.Link(),
             "--timeout", "5000", "provision", "--from", recipe, "--count", "1", "--records", records},
            {}, env);

    QVERIFY2(run.inTime, "sgctl did not finish");
    if (run.exitCode != 0 && !QFileInfo::exists(records))
        QSKIP(qPrintable(QStringLiteral("strace cannot trace a process here: ") + run.err));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QList<QByteArray> opens = ReadBytes(trace).split('\n');
    const qsizetype recipeOpens = std::count_if(opens.begin(), opens.end(), [&](const QByteArray& line) {
        return line.contains('"' + QFile::encodeName(recipe) + '"') || line.contains("\"unit.json\"");
    });
    QCOMPARE(recipeOpens, qsizetype(1));
    // The hash in the record, against python's.
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral(
                      "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())"),
                  recipe});
    QVERIFY(python.waitForFinished(FinishMs));
    const QByteArray expected = python.readAllStandardOutput().trimmed();
    QCOMPARE(expected.size(), 64);
    QVERIFY2(ReadBytes(records).contains("\"sha256\":\"" + expected + '"'), ReadBytes(records).constData());
}

QTEST_GUILESS_MAIN(TstSgctlFiles)
#include "tst_sgctl_files.moc"
