// The files sgctl is given by name, with sgctl run by root as operators run it on a shared machine: a
// traffic log in a sticky folder anyone may write to, where the user nobody (through setpriv) has planted
// a link, a folder link or a FIFO first; and a traffic log on a disk that fills up while it is written.

#include <sys/stat.h>
#include <unistd.h>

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

Finished Run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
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

QTEST_GUILESS_MAIN(TstSgctlFiles)
#include "tst_sgctl_files.moc"
