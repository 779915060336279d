// sgsim's traffic-log playback and its stop: a log line that is damaged or cut short is refused with its
// line number instead of being played, the pty appears only once the whole log has been read, and SIGTERM
// ends the simulator even while the master leaves a large answer unread.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "sim_process.h"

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

QTEST_GUILESS_MAIN(TstSimReplay)
#include "tst_sim_replay.moc"
