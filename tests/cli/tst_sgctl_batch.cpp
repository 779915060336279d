// sgctl batch as a script drives it: commands one per line on standard input or in a file, against a
// libmodbus slave and sgsim on pseudo-terminals. Each request is compared with the frame libmodbus's own
// master lays out; the port's opens are counted by the kernel (inotify on the terminal's device).

#include <sys/inotify.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "sim_process.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

// Generous for a loaded machine; every wait ends as soon as its condition holds.
constexpr int ProcessTimeoutMs = 60000;

// Counts the opens of a file from now on, by the kernel's own notices.
class OpenCounter {
public:
    explicit OpenCounter(const QString& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0)
            // The closes too: the kernel folds a notice into the one before it when the two are alike.
            watch_ = inotify_add_watch(fd_, path.toLocal8Bit().constData(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    bool Ok() const { return fd_ >= 0 && watch_ >= 0; }
    // The opens since the last call; the process that opened has ended, so every notice is queued.
    int Take() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                opens += (event->mask & IN_OPEN) != 0;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int fd_;
    int watch_ = -1;
};

QStringList Lines(const QString& out) {
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QJsonObject Object(const QString& line) {
    QJsonParseError error{};
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8(), &error).object();
    return error.error == QJsonParseError::NoError ? object : QJsonObject{{"not json", line}};
}

}  // namespace

class TstSgctlBatch : public QObject {
    Q_OBJECT
private slots:
    void eachLineAnsweredInTurnOnOneOpen();
    void jsonOneObjectPerLine();
    void verifyOnItsLine();
    void statusIsTheWorstLine_data();
    void statusIsTheWorstLine();
    void eachResultBeforeTheNextLineIsRead();

private:
    QTemporaryDir work_;
};

// Good lines, a silent address, a line no command and a refused value between them: every command line
// gets its own line of output in turn, each good one writes what the command alone would, and all of
// them go through the one open the single command makes.
void TstSgctlBatch::eachLineAnsweredInTurnOnOneOpen() {
    LibmodbusPeer peer(1, StartRegisters);
    QVERIFY(peer.Ok());
    OpenCounter opens(peer.Path());
    QVERIFY(opens.Ok());
    QVERIFY(Sgctl({"--port", peer.Path(), "read"}, work_.path()).exitCode == 0);
    const int opensOfOneCommand = opens.Take();
    QVERIFY(opensOfOneCommand >= 1);

    const QByteArray input =
        "read\n"
        "\n"
        "# a comment, and a blank line: skipped\n"
        "set pwm-volt=12.5\n"
        "bogus\n"
        "  --addr 2 read\n"
        "set pwm-duty=abc\n"
        "output on\r\n"
        "read --addr=1\n";
    const Run run =
        Sgctl({"--port", peer.Path(), "--timeout", "1000", "--trace", "batch"}, work_.path(), input);
    peer.Stop();

    QCOMPARE(run.exitCode, 2);
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 7);
    QVERIFY2(lines[0].startsWith("pwm-volt=10.0 pwm-freq=1000 ") && lines[0].endsWith(" output=off"),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("pwm-volt=12.5 pwm-freq=1000 "), qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith("error: \"bogus\" is no command of a batch"), qPrintable(lines[2]));
    // The good reply before it was taken in whole: nothing of it is set aside as a late reply.
    QVERIFY2(lines[3].startsWith("error: read at address 2 on " + peer.Path() + ": no reply") &&
                 !lines[3].contains("set aside"),
             qPrintable(lines[3]));
    QVERIFY2(lines[4].startsWith("error: pwm-duty: \"abc\""), qPrintable(lines[4]));
    QCOMPARE(lines[5], QStringLiteral("output=on"));
    QVERIFY2(lines[6].startsWith("pwm-volt=12.5 ") && lines[6].endsWith(" output=on"), qPrintable(lines[6]));

    QList<int> set = StartRegisters.mid(0, 13);
    set[0] = 125;
    const QStringList frames{ReadAllRequest(1), ReadAllRequest(1),   SetAllRequest(1, set),
                             ReadAllRequest(2), OutputRequest(1, 1), ReadAllRequest(1)};
    QCOMPARE(run.Sent(), frames);
    // The peer takes its own unit's requests only, after the single read's.
    QStringList toUnit1 = frames;
    toUnit1.removeAll(ReadAllRequest(2));
    QCOMPARE(peer.Requests().mid(1), toUnit1);
    QCOMPARE(opens.Take(), opensOfOneCommand);
}

void TstSgctlBatch::jsonOneObjectPerLine() {
    SimProcess sim({"--addr", "7", "--regs", "55"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl({"--port", sim.Link(), "--addr", "7", "--timeout", "1000", "--json", "batch"},
                          work_.path(), "read\n--addr 8 read\nset pwm-duty=-5\noutput off\n");

    QCOMPARE(run.exitCode, 2);
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 4);
    const QJsonObject read = Object(lines[0]);
    QCOMPARE(read.value("pwm-volt").toString(), QStringLiteral("5.5"));
    QCOMPARE(read.value("output").toString(), QStringLiteral("off"));
    const QJsonObject silent = Object(lines[1]);
    QCOMPARE(silent.value("status").toInt(), 1);
    QVERIFY2(silent.value("error").toString().startsWith("read at address 8 on " + sim.Link() + ": no reply"),
             qPrintable(lines[1]));
    const QJsonObject refused = Object(lines[2]);
    QCOMPARE(refused.value("status").toInt(), 2);
    QVERIFY2(refused.value("error").toString().contains("nothing written"), qPrintable(lines[2]));
    QCOMPARE(Object(lines[3]), (QJsonObject{{"output", "off"}}));
    // The refused set wrote nothing: the line carried the reads at 7 and 8, the set's own read, the output.
    QCOMPARE(SimRequests(sim, 4),
             (QStringList{ReadAllRequest(7), ReadAllRequest(8), ReadAllRequest(7), OutputRequest(7, 0)}));
}

// verify and --verify against a unit that acknowledges every write and keeps its old values: each
// comparison on its own one line, the differences of several fields together on it.
void TstSgctlBatch::verifyOnItsLine() {
    SimProcess sim({"--keep-values"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl({"--port", sim.Link(), "--timeout", "1000", "batch"}, work_.path(),
                          "verify pwm-volt=10\n"
                          "verify pwm-volt=12.5\n"
                          "set --verify pwm-volt=12.5 pwm-duty=30\n"
                          "read --verify\n"
                          "read\n");

    QCOMPARE(run.exitCode, 4);
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines[0], QStringLiteral("the module holds the given values"));
    QCOMPARE(lines[1], QStringLiteral("pwm-volt: the module holds 10.0, wanted 12.5"));
    QCOMPARE(lines[2],
             QStringLiteral("pwm-volt: the module holds 10.0, wanted 12.5; pwm-duty: the module holds "
                            "50, wanted 30"));
    QCOMPARE(lines[3], QStringLiteral("error: --verify belongs to set and output"));
    QVERIFY2(lines[4].startsWith("pwm-volt=10.0 "), qPrintable(lines[4]));
}

void TstSgctlBatch::statusIsTheWorstLine_data() {
    QTest::addColumn<bool>("portThere");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("all good: 0") << true << QStringList{"batch"} << QByteArray("read\nread\n") << 2 << 0;
    QTest::newRow("the last line without its end still runs: 0")
        << true << QStringList{"batch"} << QByteArray("output off\nread") << 2 << 0;
    QTest::newRow("a silent address among good reads: 1")
        << true << QStringList{"batch"} << QByteArray("read\n--addr 9 read\nread\n") << 3 << 1;
    QTest::newRow("a usage error before a silent address: 2")
        << true << QStringList{"batch"} << QByteArray("output maybe\n--addr 9 read\n") << 2 << 2;
    QTest::newRow("an option of the batch's on a line: 2")
        << true << QStringList{"batch"} << QByteArray("read --json\nread\n") << 2 << 2;
    QTest::newRow("a read padded to 100000 bytes is refused, the next runs: 2")
        << true << QStringList{"batch"} << QByteArray("read" + QByteArray(100000, ' ') + "\nread\n") << 2
        << 2;
    QTest::newRow("nothing to run: 0") << true << QStringList{"batch"} << QByteArray("# none\n\n") << 0 << 0;
    QTest::newRow("no port: each line says so, 3")
        << false << QStringList{"batch"} << QByteArray("read\noutput on\n") << 2 << 3;
    QTest::newRow("the commands from a file, - for standard input: 0")
        << true << QStringList{"batch", "-"} << QByteArray("read\n") << 1 << 0;
    QTest::newRow("a file that is not there: 2, no line")
        << true << QStringList{"batch", "no-such-file"} << QByteArray("read\n") << 0 << 2;
    QTest::newRow("two files: 2, no line")
        << true << QStringList{"batch", "a", "b"} << QByteArray() << 0 << 2;
}

void TstSgctlBatch::statusIsTheWorstLine() {
    QFETCH(bool, portThere);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(int, lines);
    QFETCH(int, exitCode);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString port = portThere ? sim.Link() : work_.filePath("no-such-port");

    const Run run = Sgctl(QStringList{"--port", port, "--timeout", "1000"} + args, work_.path(), input);

    QCOMPARE(run.exitCode, exitCode);
    const QStringList out = Lines(run.out);
    QCOMPARE(out.size(), lines);
    for (const QString& line : out) {
        if (!portThere)
            QVERIFY2(line.startsWith("error: cannot open the port "), qPrintable(line));
    }
}

// A script talking to sgctl through a pipe writes a command and waits for its answer before the next.
void TstSgctlBatch::eachResultBeforeTheNextLineIsRead() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QProcess sgctl;
    sgctl.setProgram(QStringLiteral(SGCTL_PATH));
    sgctl.setArguments({"--port", sim.Link(), "--timeout", "5000", "batch"});
    sgctl.setWorkingDirectory(work_.path());
    sgctl.start();
    QVERIFY(sgctl.waitForStarted(ProcessTimeoutMs));
    for (const char* command : {"read\n", "output on\n", "read\n"}) {
        sgctl.write(command);
        QVERIFY(sgctl.waitForBytesWritten(ProcessTimeoutMs));
        while (!sgctl.canReadLine()) QVERIFY2(sgctl.waitForReadyRead(ProcessTimeoutMs), command);
        const QString line = QString::fromUtf8(sgctl.readLine());
        QVERIFY2(!line.startsWith("error"), qPrintable(line));
    }
    sgctl.closeWriteChannel();
    QVERIFY(sgctl.waitForFinished(ProcessTimeoutMs));
    QCOMPARE(sgctl.exitCode(), 0);
    QCOMPARE(sgctl.readAllStandardOutput(), QByteArray());
}

QTEST_GUILESS_MAIN(TstSgctlBatch)
#include "tst_sgctl_batch.moc"
