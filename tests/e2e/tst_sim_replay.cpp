// sgsim's traffic-log playback and its stop: a log line that is damaged or cut short is refused with its
// line number instead of being played, the pty appears only once the whole log has been read, and SIGTERM
// ends the simulator even while the master leaves a large answer unread.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "sim_process.h"
#include "unprivileged_run.h"

using sgpanel::e2e::SimProcess;

namespace {

// The read-all request to unit 1, with the checksum of the panel's worked figure.
const QByteArray ReadAll = QByteArray::fromHex("01030000000EC40E");
const QByteArray Good =
    R"({"time":"2026-12-22T11:35:11.272392+00:00","port":"/dev/ttyUSB0","command":"read","sent":"01 03 00 00 00 0E C4 0E","received":"01 83 02 C0 F1","echo":null,"first_byte_ms":3.412,"verdict":"exception","why":""})";

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace

class TstSimReplay : public QObject {
    Q_OBJECT
private slots:
    void refusedLine_data();
    void refusedLine();
    void stopWhileAnAnswerIsUnread();
    void plantedLogRefused_data();
    void plantedLogRefused();
};

void TstSimReplay::refusedLine_data() {
    QTest::addColumn<QByteArray>("second");  // the log's second line, after a good one
    QTest::addColumn<int>("before");         // good lines in front of the first, to make a log slow to read
    QTest::addColumn<bool>("played");

    QByteArray cut = Good;
    cut.truncate(cut.indexOf("C0 F1"));
    QTest::newRow("received cut short inside its text -> refused") << cut << 0 << false;
    QTest::newRow("cut after received, the object never closed -> refused")
        << Good.left(Good.indexOf(",\"echo\"")) << 0 << false;
    QByteArray damaged = Good;
    damaged.replace(",\"echo\"", ",echo\"");
    QTest::newRow("a key's quote lost -> refused") << damaged << 0 << false;
    QTest::newRow("two records run together on one line -> refused") << Good + Good << 0 << false;
    QByteArray missing = Good;
    missing.replace("\"received\":\"01 83 02 C0 F1\",", "");
    QTest::newRow("no received at all -> refused") << missing << 0 << false;
    QByteArray silent = Good;
    silent.replace("\"01 83 02 C0 F1\"", "null");
    QTest::newRow("received null -> played as silence") << silent << 0 << true;
    // Some 27 MB to read: the pty must not appear while they are read.
    QTest::newRow("damaged after 120,000 good lines -> refused, no pty meanwhile") << cut << 120000 << false;
}

void TstSimReplay::refusedLine() {
    QFETCH(QByteArray, second);
    QFETCH(int, before);
    QFETCH(bool, played);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("field.jsonl"));
    const QString link = dir.filePath(QStringLiteral("link"));
    QByteArray content;
    content.reserve((before + 2) * (Good.size() + 1));
    for (int i = 0; i < before + 1; ++i) content += Good + '\n';
    content += second + '\n';
    QVERIFY(WriteFile(log, content));

    QProcess sim;
    sim.start(QStringLiteral(SGSIM_PATH), {"--pty", link, "--replay", log});
    QVERIFY(sim.waitForStarted());
    // Looked at as often as the machine allows while the log is read: a pty that appears before the log
    // is known to be playable is seen.
    bool seen = false;
    QElapsedTimer running;
    running.start();
    while (!seen && sim.state() != QProcess::NotRunning && running.elapsed() < 60000) {
        seen = QFileInfo(link).isSymLink();
        if (!seen)
            sim.waitForFinished(1);
    }
    if (played) {
        QVERIFY(seen);
        ::kill(static_cast<pid_t>(sim.processId()), SIGTERM);
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 0);
        return;
    }
    QVERIFY2(!seen, "the pty appeared before the log was refused");
    QVERIFY(sim.state() == QProcess::NotRunning || sim.waitForFinished(60000));
    QCOMPARE(sim.exitCode(), 1);
    const QString err = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(err.startsWith(
                 QStringLiteral("sgsim: %1:%2: not an exchange of a traffic log").arg(log).arg(before + 2)),
             qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
}

// An answer far larger than a pty holds (64 KiB and more), which the master never reads: the simulator
// waits for room on the line, and SIGTERM must end that wait.
void TstSimReplay::stopWhileAnAnswerIsUnread() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString log = dir.filePath(QStringLiteral("large.jsonl"));
    QByteArray large;
    for (int i = 0; i < 256 * 1024; ++i) large += "AB ";
    large.chop(1);
    QVERIFY(WriteFile(log, "{\"sent\":\"01 03 00 00 00 0E C4 0E\",\"received\":\"" + large + "\"}\n"));
    SimProcess sim({"--replay", log});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const int master = ::open(QFile::encodeName(sim.Link()).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QCOMPARE(::write(master, ReadAll.constData(), ReadAll.size()), ReadAll.size());
    QVERIFY(sim.WaitForTrace(QStringLiteral("rx 01 03 00 00 00 0E C4 0E")) >= 0);

    const int status = sim.Stop(false, 10000);

    ::close(master);
    QCOMPARE(status, 0);
}

// The log to replay is read by the programs' one file rule, as root runs sgsim in a shared folder: a FIFO
// the user nobody put at the name is refused at once instead of holding the start, a link nobody planted
// (at the file or at a folder on the way) is not followed to root's own log, and a device (a null one
// made here) is no log. Each is said in one line, and no pty appears.
void TstSimReplay::plantedLogRefused_data() {
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("nobody's FIFO -> refused at once") << "fifo"
                                                      << "it is a FIFO, not a plain file";
    QTest::newRow("nobody's link to root's log -> not followed")
        << "link"
        << "it is a symbolic link made by another user in a folder anyone may write to";
    QTest::newRow("nobody's folder link to root's folder -> not followed")
        << "folder link"
        << "the folder dir on its way is a symbolic link made by another user in a folder anyone may write "
           "to";
    QTest::newRow("a device -> refused") << "device"
                                         << "it is a device, not a plain file";
}

void TstSimReplay::plantedLogRefused() {
    QFETCH(QString, planted);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString mine = dir.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(shared) && QDir().mkdir(mine));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
    QVERIFY(WriteFile(mine + QStringLiteral("/secret"), Good + '\n'));
    QString log = shared + QStringLiteral("/field.jsonl");
    QStringList plant;
    if (planted == QLatin1String("fifo")) {
        plant = {QStringLiteral("mkfifo"), log};
    } else if (planted == QLatin1String("link")) {
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), mine + QStringLiteral("/secret"), log};
    } else if (planted == QLatin1String("folder link")) {
        log = shared + QStringLiteral("/dir/secret");
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), mine, shared + QStringLiteral("/dir")};
    } else {
        if (::geteuid() != 0)
            QSKIP("only root makes a device");
        QCOMPARE(::mknod(QFile::encodeName(log).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    if (!plant.isEmpty()) {
        const auto run = sgpanel::test::RunAsNobody(QStandardPaths::findExecutable(plant.takeFirst()), plant);
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
    }
    const QString link = dir.filePath(QStringLiteral("link"));

    QProcess sim;
    sim.start(QStringLiteral(SGSIM_PATH), {"--pty", link, "--replay", log});
    QVERIFY(sim.waitForStarted());
    const bool ended = sim.waitForFinished(30000);
    if (!ended) {
        sim.kill();
        sim.waitForFinished();
    }

    QVERIFY2(ended, "sgsim did not end");
    QCOMPARE(sim.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(sim.readAllStandardError()),
             QStringLiteral("sgsim: %1: %2\n").arg(log, refusal));
    QVERIFY(!QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TstSimReplay)
#include "tst_sim_replay.moc"
