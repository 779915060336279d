// sgsim against an independent Modbus master: mbpoll reads and writes it over a pseudo-terminal.
// mbpoll counts registers from 1 (its -r 1 is register 0).

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "sim_process.h"

using sgpanel::e2e::SimProcess;

namespace {

// Runs the simulator and mbpoll as two separate processes joined by the simulator's
// pseudo-terminal, so a check passes only if both agree on the bytes. Each test row starts a fresh
// simulator, waits until it is ready, and then has one helper run mbpoll and hand back its exit
// code and text. Reads are judged on the values parsed from that text, writes also on the
// registers in the simulator's trace, and refusals on mbpoll's error message.
struct Poll {
    int exitCode = -1;
    QString output;
};

// One mbpoll exchange: read `count` registers from `first` (0-based), or write `values` there.
Poll Mbpoll(const QString& link, int unit, int first, int count, const QStringList& values = {}) {
    // "-0" makes mbpoll number registers from 0, so `first` is passed on unchanged; "-1" polls
    // once, since mbpoll otherwise repeats until stopped. "-t 4" selects holding registers, and
    // "-o 2" gives up on an answer after two seconds.
    QStringList args{"-m", "rtu",
                     "-b", "9600",
                     "-P", "none",
                     "-t", "4",
                     "-0", "-1",
                     "-o", "2",
                     "-a", QString::number(unit),
                     "-r", QString::number(first)};
    // mbpoll writes when values follow the device and reads otherwise, so `count` is ignored for a
    // write and callers pass 0.
    if (values.isEmpty()) {
        args << "-c" << QString::number(count);
    }
    args << link << values;
    QProcess mbpoll;
    mbpoll.start(QStringLiteral(MBPOLL_PATH), args);
    // Far longer than mbpoll's own two-second timeout, so a silent simulator is reported by mbpoll
    // itself.
    mbpoll.waitForFinished(20000);
    // Both streams are joined so that callers can search one text for values and error messages
    // alike.
    return {mbpoll.exitCode(),
            QString::fromUtf8(mbpoll.readAllStandardOutput() + mbpoll.readAllStandardError())};
}

// mbpoll's "[n]: value" lines as values, in order; values above 32767 carry a signed reading after them.
QList<int> Values(const QString& output) {
    QList<int> values;
    // The multiline option lets ^ match at each line; without it only the very start of the output
    // could match. Only the first number is captured, so 60000 stays 60000 although its signed
    // reading is -5536.
    static const QRegularExpression line(R"(^\[\d+\]:\s+(\d+))", QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        values << it.next().captured(1).toInt();
    }
    return values;
}

}  // namespace

class tst_sim_mbpoll : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void reads_data();
    void reads();
    void writesReadBack_data();
    void writesReadBack();
    void refusals_data();
    void refusals();
};

void tst_sim_mbpoll::initTestCase() {
    // CMake's find_program leaves a path ending in NOTFOUND when it finds nothing. A skip here
    // skips every test of the class.
    if (QStringLiteral(MBPOLL_PATH).endsWith("NOTFOUND")) {
        QSKIP("mbpoll is not installed (Debian package mbpoll)");
    }
}

void tst_sim_mbpoll::reads_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("first");
    QTest::addColumn<QList<int>>("values");

    QTest::newRow("start registers 0 to 13")
        << QStringList{} << 1 << 0 << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
    QTest::newRow("--regs, registers 0 to 3")
        << QStringList{"--regs", "240,2,18928,7"} << 1 << 0 << QList<int>{240, 2, 18928, 7};
    QTest::newRow("--regs keeps the rest at start values, register 13")
        << QStringList{"--regs", "240"} << 1 << 13 << QList<int>{0};
    // Registers 8 and 9 hold 500 and 400 at start, as in the first row; only the unit differs.
    QTest::newRow("--addr 17") << QStringList{"--addr", "17"} << 17 << 8 << QList<int>{500, 400};
}

void tst_sim_mbpoll::reads() {
    QFETCH(QStringList, args);
    QFETCH(int, unit);
    QFETCH(int, first);
    QFETCH(QList<int>, values);

    SimProcess sim(args);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Poll poll = Mbpoll(sim.Link(), unit, first, static_cast<int>(values.size()));
    QVERIFY2(poll.exitCode == 0, qPrintable(poll.output));
    QCOMPARE(Values(poll.output), values);
}

void tst_sim_mbpoll::writesReadBack_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QList<int>>("registers");

    QTest::newRow("one register: output on")
        << 13 << QStringList{"1"} << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 1};
    // The frequency spans two registers, high word first: 2 * 65536 + 18928 = 150000.
    QTest::newRow("two registers: 150000 Hz")
        << 1 << QStringList{"2", "18928"}
        << QList<int>{100, 2, 18928, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
    // 60000 does not fit a signed 16-bit number, so these values also check unsigned handling.
    // Register 13 is not written and must stay 0.
    QTest::newRow("all thirteen parameters")
        << 0
        << QStringList{"240", "1", "0", "100", "60000", "1", "2", "60000", "1000", "2000", "1005", "4", "5"}
        << QList<int>{240, 1, 0, 100, 60000, 1, 2, 60000, 1000, 2000, 1005, 4, 5, 0};
}

void tst_sim_mbpoll::writesReadBack() {
    QFETCH(int, first);
    QFETCH(QStringList, written);
    QFETCH(QList<int>, registers);

    SimProcess sim({"--strict"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Poll write = Mbpoll(sim.Link(), 1, first, 0, written);
    QVERIFY2(write.exitCode == 0, qPrintable(write.output));
    // All 14 registers are read, not just the written ones, so a write that spills into a
    // neighbour fails too.
    const Poll read = Mbpoll(sim.Link(), 1, 0, 14);
    QVERIFY2(read.exitCode == 0, qPrintable(read.output));
    QCOMPARE(Values(read.output), registers);
    // The trace comes from another process, so wait for its register line before comparing its
    // content.
    QVERIFY(sim.WaitForTrace("regs ") >= 0);
    QCOMPARE(sim.LastRegisters(), registers);
}

void tst_sim_mbpoll::refusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QString>("error");

    QTest::newRow("read past register 13")
        << QStringList{} << 13 << 2 << QStringList{} << "Illegal data address";
    QTest::newRow("--strict 30.0 V") << QStringList{"--strict"} << 0 << 0 << QStringList{"300"}
                                     << "Illegal data value";
    // 400 is acceptable for register 9 but 1006 exceeds register 10's limit of 1005; one bad value
    // must refuse the whole request.
    QTest::newRow("--strict sine 1006 Hz among others")
        << QStringList{"--strict"} << 9 << 0 << QStringList{"400", "1006"} << "Illegal data value";
    QTest::newRow("--exception 6") << QStringList{"--exception", "6"} << 0 << 1 << QStringList{}
                                   << "Slave device or server is busy";
    QTest::newRow("--silent") << QStringList{"--silent"} << 0 << 1 << QStringList{} << "timed out";
    QTest::newRow("--corrupt") << QStringList{"--corrupt"} << 0 << 1 << QStringList{} << "Invalid CRC";
}

void tst_sim_mbpoll::refusals() {
    QFETCH(QStringList, args);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(QStringList, written);
    QFETCH(QString, error);

    SimProcess sim(args);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Poll poll = Mbpoll(sim.Link(), 1, first, count, written);
    // The message is checked as well as the exit code, so a failure for some other reason does not
    // pass as the expected refusal.
    QVERIFY2(poll.exitCode != 0 && poll.output.contains(error), qPrintable(poll.output));
    if (!written.isEmpty()) {
        QCOMPARE(sim.LastRegisters(), QList<int>{});  // nothing was applied
    }
}

QTEST_GUILESS_MAIN(tst_sim_mbpoll)
#include "tst_sim_mbpoll.moc"
