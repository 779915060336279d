// sgctl batch as a script drives it: commands one per line on standard input or in a file, against a
// libmodbus slave and sgsim on pseudo-terminals. Each request is compared with the frame libmodbus's own
// master lays out; the port's opens are counted by the kernel (inotify on the terminal's device).

#include <sys/inotify.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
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
    void commandLineCommandsOnALine();
    void scanAtOtherRatesLeavesTheBatchRate();
    void refusedOnALine_data();
    void refusedOnALine();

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

// set --from, scan and address, each on a line as on the command line: one result line each, through
// the batch's one open port at its rate; the address change then followed by a line at the new address.
void TstSgctlBatch::commandLineCommandsOnALine() {
    LibmodbusPeer peer(1, StartRegisters);
    QVERIFY(peer.Ok());
    OpenCounter opens(peer.Path());
    QVERIFY(opens.Ok());
    QVERIFY(Sgctl({"--port", peer.Path(), "read"}, work_.path()).exitCode == 0);
    const int opensOfOneCommand = opens.Take();
    QFile unit(work_.filePath("unit.json"));
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write(R"({"pwm-volt": 12.5, "pwm-duty": "30"})");
    unit.close();

    const Run run = Sgctl({"--port", peer.Path(), "--timeout", "1000", "--trace", "batch"}, work_.path(),
                          "set --from unit.json pwm-duty=40\n"
                          "scan --addrs=1-3\n"
                          "address 9\n"
                          "--addr 9 read\n");
    peer.Stop();

    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].startsWith("pwm-volt=12.5 pwm-freq=1000 pwm-duty=40 "), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("address 1 at 9600 baud: pwm-volt=12.5 ") &&
                 lines[1].contains(" output=off; 1 module found in ") &&
                 lines[1].endsWith(" s (3 addresses at 9600 baud)"),
             qPrintable(lines[1]));
    QCOMPARE(lines[2], QStringLiteral("address=9"));
    QVERIFY2(lines[3].startsWith("pwm-volt=12.5 pwm-freq=1000 pwm-duty=40 "), qPrintable(lines[3]));
    QList<int> set = StartRegisters.mid(0, 13);
    set[0] = 125;
    set[3] = 40;
    QCOMPARE(run.Sent(),
             (QStringList{ReadAllRequest(1), SetAllRequest(1, set), ReadAllRequest(1), ReadAllRequest(2),
                          ReadAllRequest(3), AddressChangeRequest(9), ReadAllRequest(9), ReadAllRequest(9)}));
    QCOMPARE(opens.Take(), opensOfOneCommand);
}

// A scan at other rates than the batch's leaves the port at the batch's rate for the next line: on a bus
// that hands bytes only to the modules at the rate the port is set to, the module at 9600 answers the
// read after the scan ended at 19200.
void TstSgctlBatch::scanAtOtherRatesLeavesTheBatchRate() {
    SimProcess sim({"--addr", "4"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    Bus bus({{sim.Link(), 9600}});
    QVERIFY(bus.Ok());

    const Run run =
        Sgctl({"--port", bus.Path(), "--baud", "9600", "--addr", "4", "--timeout", "1000", "--json", "batch"},
              work_.path(), "scan --addrs 3-4 --bauds 9600,19200\nread\nscan --addrs 4 --bauds 19200\n");

    QCOMPARE(run.exitCode, 1);
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 3);
    const QJsonArray modules = Object(lines[0]).value("modules").toArray();
    QCOMPARE(modules.size(), 1);
    QCOMPARE(modules[0].toObject().value("address").toInt(), 4);
    QCOMPARE(modules[0].toObject().value("line-bauds").toArray(), (QJsonArray{"9600"}));
    QCOMPARE(Object(lines[1]).value("pwm-volt").toString(), QStringLiteral("10.0"));
    QCOMPARE(Object(lines[2]), (QJsonObject{{"modules", QJsonArray{}}}));
    QVERIFY2(run.err.contains("0 modules found in "), qPrintable(run.err));
}

void TstSgctlBatch::refusedOnALine_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("ports: the system's ports, no module")
        << QByteArray("ports") << "error: ports lists the system's";
    QTest::newRow("records: the record file's lines")
        << QByteArray("records units.jsonl") << "error: records reads a record file";
    QTest::newRow("provision: a station of its own")
        << QByteArray("provision --from unit.json") << "error: provision is a station of its own";
    QTest::newRow("batch: its own lines")
        << QByteArray("batch more.txt") << "error: a batch line is one command";
    QTest::newRow("--from - on the batch's standard input")
        << QByteArray("set --from -") << "error: --from - would read standard input";
    QTest::newRow("an option of another command, as on the command line")
        << QByteArray("read --from unit.json") << "error: --from belongs to set, verify and provision";
    QTest::newRow("scan's --bauds on a set")
        << QByteArray("set pwm-volt=5 --bauds all") << "error: --addrs and --bauds belong to scan";
    QTest::newRow("a switch with a value")
        << QByteArray("set pwm-volt=5 --verify=yes") << "error: --verify takes no value";
    QTest::newRow("a set of nothing, in the command line's words")
        << QByteArray("set") << "error: set writes the fields it is given, and none is given";
    QTest::newRow("an unknown command: the batch's commands listed")
        << QByteArray("bogus")
        << "error: \"bogus\" is no command of a batch (read, set, verify, output, address, scan)";
}

// Each refused line gets its refusal, sends nothing, and the next line runs.
void TstSgctlBatch::refusedOnALine() {
    QFETCH(QByteArray, line);
    QFETCH(QString, refusal);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run =
        Sgctl({"--port", sim.Link(), "--timeout", "1000", "batch"}, work_.path(), line + "\nread\n");

    QCOMPARE(run.exitCode, 2);
    const QStringList lines = Lines(run.out);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(refusal), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("pwm-volt="), qPrintable(lines[1]));
    QCOMPARE(SimRequests(sim, 1), QStringList{ReadAllRequest(1)});
}

QTEST_GUILESS_MAIN(TstSgctlBatch)
#include "tst_sgctl_batch.moc"
