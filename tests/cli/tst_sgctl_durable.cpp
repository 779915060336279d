// A PASS only behind a record on the disk: the record written whole or not at all (a full disk, a file
// cut off by an older run), a unit cut off between its address change and its record found again, the
// output switched last, the station's stop signals, and the unit ids a scanner types.

#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "sim_process.h"
#include "station_support.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

// A reply frame as hex text: the body and its CRC-16/MODBUS (polynomial 0xA001 reflected, start 0xFFFF,
// low byte first), computed here from the Modbus rules.
QString WithCrc(const QByteArray& body) {
    std::uint16_t crc = 0xFFFF;
    for (const char c : body) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    QByteArray frame = body;
    frame.append(static_cast<char>(crc & 0xFF));
    frame.append(static_cast<char>(crc >> 8));
    return QString::fromLatin1(frame.toHex().toUpper());
}

QString ReadAllReply(int unit, const QList<int>& regs) {
    QByteArray body;
    body.append(static_cast<char>(unit));
    body.append('\x03');
    body.append(static_cast<char>(2 * regs.size()));
    for (const int r : regs) {
        body.append(static_cast<char>(r >> 8));
        body.append(static_cast<char>(r & 0xFF));
    }
    return WithCrc(body);
}

QString SetAllAck(int unit) {
    return WithCrc(QByteArray::fromHex(QByteArray::number(unit, 16).rightJustified(2, '0') + "100000000D"));
}

// The record schema's verdict on each line of `documents`, by an independent validator: "valid" or
// "invalid: …".
QStringList RecordVerdicts(const QByteArray& documents) {
    QProcess python;
    python.start(PYTHON3_EXECUTABLE, {SCHEMA_CHECK_SCRIPT, RECORD_SCHEMA});
    if (!python.waitForStarted(60000))
        return {"python did not start"};
    python.write(documents);
    python.closeWriteChannel();
    python.waitForFinished(60000);
    return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError())
        .split('\n', Qt::SkipEmptyParts);
}

}  // namespace

class TstSgctlDurable : public QObject {
    Q_OBJECT
private slots:
    void aFullDiskKeepsTheFileWholeAndCallsNoUnitPass();
    void aFileCutOffByAnEarlierRunGetsTheNextRecordOnALineOfItsOwn();
    void eachRecordIsOneWrite();
    void aRecordFileIsARegularFile_data();
    void aRecordFileIsARegularFile();
    void aUnitKilledAfterItsAddressChangeIsFoundAgain();
    void oneSilentRoundIsNotAUnitGone();
    void theOutputLastAndLeftOffOnARefusedWrite_data();
    void theOutputLastAndLeftOffOnARefusedWrite();
    void aModuleKeepsItsOwnValuesThroughReadJsonAndSetFrom();
    void sigtermStopsTheStationInItsOwnWords();
    void unitIdsFromAScanner();
    void aUnitIdNeverHoldsAControlCharacter();
    void oneStationARecordFile();
    void aRecordFileOfAnotherUserIsRefused_data();
    void aRecordFileOfAnotherUserIsRefused();
    void aSecondCrashStrandsNoUnit();
    void anIntentNotWrittenMovesNoUnit();
};

void TstSgctlDurable::aFullDiskKeepsTheFileWholeAndCallsNoUnitPass() {
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    // A disk of four pages; the record file fills all but 300 bytes of it, so the next record fits only
    // in part.
    if (::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", 0, "size=16k") != 0)
        QSKIP("a tmpfs cannot be mounted here (the test needs root)");
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(path.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{disk};
    const QString records = disk + "/units.jsonl";
    QByteArray old = R"({"record_id":"3f1c1a4e-2b8e-4a55-9d1e-0c7d2f5e8a10","outcome":"PASS","comment":")";
    old += QByteArray(16384 - 300 - old.size() - 3, 'x') + "\"}\n";
    QVERIFY(WriteFile(records, old));
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run full = Sgctl(
        {"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1", "--records", records},
        dir.path());

    QVERIFY2(full.exitCode == 1, qPrintable(QString::number(full.exitCode) + full.err));
    QVERIFY2(full.err.contains("No space left on device"), qPrintable(full.err));
    QVERIFY2(!full.out.contains("PASS"), qPrintable(full.out));
    QVERIFY2(full.out.contains("unit 1: NOT RECORDED"), qPrintable(full.out));
    QCOMPARE(ReadAll(records), old);

    // With room again, the next record is whole and behind the old one.
    QCOMPARE(::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", MS_REMOUNT, "size=64k"), 0);
    const Run roomy = Sgctl(
        {"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1", "--records", records},
        dir.path());
    QVERIFY2(roomy.exitCode == 0, qPrintable(roomy.err));
    QVERIFY2(roomy.out.startsWith("unit 1: PASS"), qPrintable(roomy.out));
    const QList<QJsonObject> all = FileRecords(records);
    QCOMPARE(all.size(), 2);
    QCOMPARE(all[1].value("outcome").toString(), "PASS");
}

void TstSgctlDurable::aFileCutOffByAnEarlierRunGetsTheNextRecordOnALineOfItsOwn() {
    QTemporaryDir dir;
    const QByteArray cut = R"({"record_id":"0b7e","outcome":"PA)";
    QVERIFY(WriteFile(dir.filePath("units.jsonl"), cut));
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "units.jsonl"},
                          dir.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains("ends inside a line"), qPrintable(run.err));
    const QList<QByteArray> lines = ReadAll(dir.filePath("units.jsonl")).split('\n');
    QCOMPARE(lines.size(), 3);  // the cut line, the record, and nothing after its newline
    QCOMPARE(lines[0], cut);
    QCOMPARE(FileRecords(dir.filePath("units.jsonl")).last().value("outcome").toString(), "PASS");
}

void TstSgctlDurable::eachRecordIsOneWrite() {
    // strace shows every write(2) the station makes: the record file gets whole lines only, each
    // written at once, the intent before the broadcast included.
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    if (QProcess::execute(strace, {"-o", "/dev/null", "true"}) != 0)
        QSKIP("strace cannot trace a process here (ptrace is not allowed)");
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12, "output": "on"})"));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QProcess traced;
    traced.setWorkingDirectory(dir.path());
    // The sanitizer build's leak check cannot run under ptrace; the rest of the suite runs it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
    traced.setProcessEnvironment(env);
    traced.start(strace, {"-f",
                          "-qq",
                          "-e",
                          "trace=openat,write,writev,pwrite64,close",
                          "-s",
                          "100000",
                          "-o",
                          "trace",
                          SGCTL_PATH,
                          "--timeout",
                          "5000",
                          "--port",
                          sim.Link(),
                          "provision",
                          "--from",
                          "unit.json",
                          "--new-address",
                          "9",
                          "--count",
                          "1",
                          "--records",
                          "units.jsonl"});
    QVERIFY(traced.waitForFinished(StationTimeoutMs));
    QVERIFY2(traced.exitCode() == 0, traced.readAllStandardError().constData());

    const QString trace = QString::fromUtf8(ReadAll(dir.filePath("trace")));
    // The record file is the one opened for appending; the station may read it through other descriptors
    // first, and a number closed before may be reused, so only what follows that open counts.
    const QRegularExpression opened(
        R"re(openat\((?:AT_FDCWD|\d+), "units.jsonl", [^)]*O_APPEND[^)]*\) = (\d+))re");
    const auto open = opened.match(trace);
    QVERIFY2(open.hasMatch(), qPrintable(trace.left(2000)));
    const QString fd = open.captured(1);
    QStringList writes;
    // Until the station closes it: the number may then be reused for a descriptor of another kind.
    for (const QString& line : trace.mid(open.capturedEnd()).split('\n')) {
        if (line.contains(QRegularExpression(QStringLiteral(R"(\bclose\(%1\))").arg(fd))))
            break;
        if (line.contains(QRegularExpression(QStringLiteral(R"(\b(write|writev|pwrite64)\(%1,)").arg(fd))))
            writes << line;
    }
    QCOMPARE(writes.size(), 2);  // the intent, then the record
    for (const QString& w : writes)
        QVERIFY2(
            w.contains(QRegularExpression(R"re(write\(\d+, "\{\\"record_id\\".*\}\\n", \d+\) = \d+$)re")),
            qPrintable(w.left(300)));
    QCOMPARE(FileRecords(dir.filePath("units.jsonl"), true).size(), 2);
    // Made by the station: the station's group may read it, others not.
    QCOMPARE(QFileInfo(dir.filePath("units.jsonl")).permissions() &
                 (QFileDevice::ReadOther | QFileDevice::WriteGroup),
             QFileDevice::Permissions{});
}

void TstSgctlDurable::aRecordFileIsARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("said");
    QTest::newRow("a FIFO: refused at once, not waited on for a reader") << "fifo"
                                                                         << "it is a FIFO, not a plain file";
    QTest::newRow("a symbolic link to nothing: not followed, its target never made")
        << "link"
        << "it is a symbolic link to a file that does not exist";
}

void TstSgctlDurable::aRecordFileIsARegularFile() {
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    const QString records = dir.filePath("units.jsonl");
    if (kind == "fifo")
        QCOMPARE(::mkfifo(records.toLocal8Bit().constData(), 0600), 0);
    else
        QVERIFY(QFile::link(dir.filePath("elsewhere.jsonl"), records));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "units.jsonl"},
                          dir.path());

    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("units.jsonl: " + said), qPrintable(run.err));
    QVERIFY(!QFile::exists(dir.filePath("elsewhere.jsonl")));
}

void TstSgctlDurable::aUnitKilledAfterItsAddressChangeIsFoundAgain() {
    // The unit answers slowly, so the station is still waiting for its answer at the new address when
    // it is killed.
    SimProcess sim({"--delay", "400"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    {
        StationProcess station({"--port", sim.Link(), "--timeout", "5000", "provision", "--from", "unit.json",
                                "--new-address", "7", "--count", "1", "--records", "units.jsonl"},
                               dir.path());
        QVERIFY(sim.WaitForTrace("address 1 -> 7") >= 0);
        station.Kill();
        QVERIFY2(!station.Out().contains("unit 1:"), qPrintable(station.Out()));
    }
    const QList<QJsonObject> intents = FileRecords(dir.filePath("units.jsonl"), true);
    QCOMPARE(intents.size(), 1);
    QCOMPARE(intents[0].value("to").toInt(), 7);

    // The next run says so, looks at both addresses, and finds the unit at 7.
    const Run next = Sgctl({"--port", sim.Link(), "--timeout", "5000", "provision", "--from", "unit.json",
                            "--new-address", "7", "--count", "1", "--records", "units.jsonl"},
                           dir.path());
    QVERIFY2(next.exitCode == 0, qPrintable(next.err));
    QVERIFY2(
        next.err.contains("was cut off between its address change (1 -> 7) and its record: looking for it "
                          "at address 1 and 7"),
        qPrintable(next.err));
    QVERIFY2(next.out.startsWith("unit 1: PASS (address 7, "), qPrintable(next.out));
    const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].value("outcome").toString(), "ABORTED");
    QCOMPARE(records[0].value("record_id"), intents[0].value("record_id"));
    QCOMPARE(records[1].value("outcome").toString(), "PASS");
    QCOMPARE(records[1].value("address").toInt(), 7);

    // The intent, the record of the unit cut off and the unit's own, as the schema has them.
    QCOMPARE(RecordVerdicts(ReadAll(dir.filePath("units.jsonl"))), QStringList(3, "valid"));

    // Told once: a third run has nothing to recover.
    const Run third = Sgctl({"--port", sim.Link(), "--addr", "7", "--timeout", "5000", "provision", "--from",
                             "unit.json", "--count", "1", "--records", "units.jsonl"},
                            dir.path());
    QVERIFY2(third.exitCode == 0, qPrintable(third.err));
    QVERIFY2(!third.err.contains("cut off"), qPrintable(third.err));
}

void TstSgctlDurable::oneSilentRoundIsNotAUnitGone() {
    QList<int> after = StartRegisters;
    after[0] = 120;
    const QString found = ReadAllReply(1, StartRegisters), done = ReadAllReply(1, after);
    // Unit 1 is provisioned, misses one round (a bad contact) and answers again; only two silent rounds
    // in a row let unit 2 begin.
    ScriptedPeer peer({found, SetAllAck(1), done,  // unit 1
                       done, "", done, "", "",     // still there, one round lost, still there, gone
                       found, SetAllAck(1), done});
    QVERIFY(peer.Ok());
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));

    const Run run =
        Sgctl({"--port", peer.Path(), "--timeout", "300", "provision", "--from", "unit.json", "--count", "2"},
              dir.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains("unit 2: PASS"), qPrintable(run.out));
    QCOMPARE(peer.Requests().size(), 11);
}

void TstSgctlDurable::theOutputLastAndLeftOffOnARefusedWrite_data() {
    QTest::addColumn<QString>("command");  // set or provision
    QTest::addColumn<int>("outputBefore");
    QTest::addColumn<QString>("said");

    QTest::newRow("set, output off: it stays off")
        << "set" << 0 << "the output was not switched: it stays off";
    QTest::newRow("set, output on before: switched off")
        << "set" << 1 << "the output was not switched as asked: it is now off";
    QTest::newRow("provision, output off: it stays off")
        << "provision" << 0 << "the output was not switched: it stays off";
    QTest::newRow("provision, output on before: switched off")
        << "provision" << 1 << "the output was switched off";
}

void TstSgctlDurable::theOutputLastAndLeftOffOnARefusedWrite() {
    QFETCH(QString, command);
    QFETCH(int, outputBefore);
    QFETCH(QString, said);
    // A module that refuses a write outside the panel's ranges, holding a pulse count far outside them:
    // written back as read, it makes the module refuse the whole write.
    QList<int> regs = StartRegisters;
    regs[7] = 65000;
    regs[13] = outputBefore;
    SimProcess sim({"--strict", "--regs", RegisterList(regs)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": "12.0", "output": "on"})"));

    const QStringList args = command == "set" ? QStringList{"set", "--from", "unit.json"}
                                              : QStringList{"provision", "--from",    "unit.json",  "--count",
                                                            "1",         "--records", "units.jsonl"};
    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--trace"} + args, dir.path());

    QVERIFY2(run.exitCode == (command == "set" ? 1 : 4), qPrintable(QString::number(run.exitCode) + run.err));
    QVERIFY2((run.err + run.out).contains(said), qPrintable(run.err + run.out));
    // The output was never switched on: at most switched off.
    QVERIFY(!run.Sent().contains(OutputRequest(1, 1)));
    QCOMPARE(run.Sent().contains(OutputRequest(1, 0)), outputBefore == 1);
    QCOMPARE(sim.LastRegisters().value(13, 0), 0);
    if (command == "provision") {
        const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].value("outcome").toString(), "ERROR");
        QCOMPARE(records[0].value("failed_step").toString(), "write");
    }
}

void TstSgctlDurable::aModuleKeepsItsOwnValuesThroughReadJsonAndSetFrom() {
    // Far from the start values and outside the panel's ranges: a copy of itself writes it back as it is.
    const QList<int> far{65535, 65535, 65535, 65535, 65535, 65535, 65535,
                         65535, 65535, 65535, 65535, 65535, 2,     0};
    SimProcess sim({"--regs", RegisterList(far)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    const Run read = Sgctl({"--port", sim.Link(), "read", "--json"}, dir.path());
    QCOMPARE(read.exitCode, 0);
    QVERIFY(WriteFile(dir.filePath("self.json"), read.out.toUtf8()));

    const Run verify = Sgctl({"--port", sim.Link(), "verify", "--from", "self.json"}, dir.path());
    const Run set =
        Sgctl({"--port", sim.Link(), "--trace", "set", "--from", "self.json", "--verify"}, dir.path());
    const Run after = Sgctl({"--port", sim.Link(), "read", "--json"}, dir.path());

    QVERIFY2(verify.exitCode == 0, qPrintable(verify.out + verify.err));
    QVERIFY2(set.exitCode == 0, qPrintable(set.out + set.err));
    // Written back register for register, the output switched to what it was.
    QCOMPARE(set.Sent().value(1), SetAllRequest(1, far.mid(0, 13)));
    QCOMPARE(after.out, read.out);
}

void TstSgctlDurable::sigtermStopsTheStationInItsOwnWords() {
    SimProcess sim({"--control", "--delay", "300"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));

    // One SIGTERM: the unit in hand is finished and recorded, and the summary names the signal.
    {
        StationProcess station({"--port", sim.Link(), "--timeout", "2000", "provision", "--from", "unit.json",
                                "--records", "units.jsonl"},
                               dir.path());
        QVERIFY(sim.WaitForTrace("rx 01 10") >= 0);
        station.Signal(SIGTERM);
        QCOMPARE(station.Finish(), 0);
        QVERIFY2(station.Out().startsWith("unit 1: PASS"), qPrintable(station.Out()));
        QVERIFY2(station.Out().endsWith("1 unit: 1 passed, 0 failed (stopped by SIGTERM)\n"),
                 qPrintable(station.Out()));
    }
    // A second one stops it at once, mid-unit, with no record of that unit and the file whole.
    {
        StationProcess station({"--port", sim.Link(), "--timeout", "2000", "provision", "--from", "unit.json",
                                "--records", "units.jsonl"},
                               dir.path());
        sim.Control("off");
        sim.Control("on");
        const int seen = static_cast<int>(sim.Trace().size());
        QVERIFY(sim.WaitForTrace("rx 01 10", seen) >= 0);
        station.Signal(SIGTERM);
        QVERIFY2(station.WaitForLine("sgctl: SIGTERM: the unit in hand is finished", true),
                 qPrintable(station.Err()));
        station.Signal(SIGTERM);
        QCOMPARE(station.Finish(), -1);
        QVERIFY2(!station.Out().contains("unit 1:"), qPrintable(station.Out()));
    }
    const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
    QCOMPARE(records.size(), 1);
    QVERIFY(!records[0].contains("damaged"));
}

void TstSgctlDurable::unitIdsFromAScanner() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    // Junk before the serial number is refused and asked again; a scanner's STX and CR around it are
    // dropped.
    const QByteArray scanned = "]C1SN-000123\n\x02SN-000123\r\n";
    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "units.jsonl", "--unit-id-from", "-", "--unit-id-pattern",
                           "SN-[0-9]{6}", "--station", "line-2", "--operator", "Ana"},
                          dir.path(), scanned);

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains("\"]C1SN-000123\" is no unit id (it must match SN-[0-9]{6}): scan it again"),
             qPrintable(run.err));
    QVERIFY2(run.out.startsWith("unit 1 (SN-000123): PASS"), qPrintable(run.out));
    // Nothing was written while the id was refused: one unit, one write.
    QCOMPARE(SimRequests(sim, 1).filter(QRegularExpression("^0110")).size(), 1);

    // The same unit again is its second attempt; a line of control characters alone is no id.
    sim.Control("off");
    sim.Control("on");
    const Run again = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                             "--records", "units.jsonl", "--unit-id-from", "-"},
                            dir.path(), QByteArray("\x1b\x1b\r\n SN-000123 \n"));
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    QVERIFY2(again.err.contains("is no unit id (1 to 64 printable characters)"), qPrintable(again.err));
    const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
    QCOMPARE(records.size(), 2);
    QCOMPARE(records[0].value("unit_id").toString(), "SN-000123");
    QCOMPARE(records[0].value("station").toString(), "line-2");
    QCOMPARE(records[0].value("operator").toString(), "Ana");
    QCOMPARE(records[0].value("attempt").toInt(), 1);
    QCOMPARE(records[1].value("attempt").toInt(), 2);
    QCOMPARE(RecordVerdicts(ReadAll(dir.filePath("units.jsonl"))), QStringList(2, "valid"));
    QVERIFY(records[1].value("operator").isNull());
    // Or from a file that lists them.
    QVERIFY(WriteFile(dir.filePath("ids.txt"), "SN-000200\nSN-000201\n"));
    const Run listed = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                              "--records", "listed.jsonl", "--unit-id-from", "ids.txt"},
                             dir.path());
    QVERIFY2(listed.out.startsWith("unit 1 (SN-000200): PASS"), qPrintable(listed.out + listed.err));
    QCOMPARE(FileRecords(dir.filePath("listed.jsonl")).value(0).value("unit_id").toString(), "SN-000200");
    // The ids have run out: the station stops before the next unit.
    const Run none = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--records",
                            "units.jsonl", "--unit-id-from", "-"},
                           dir.path(), QByteArray());
    QCOMPARE(none.exitCode, 0);
    QVERIFY2(none.err.contains("the unit ids have run out"), qPrintable(none.err));
}

void TstSgctlDurable::aUnitIdNeverHoldsAControlCharacter() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    // A pattern that takes anything: a NUL and an escape sequence are refused all the same, shown escaped.
    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "units.jsonl", "--unit-id-from", "-", "--unit-id-pattern", "(?s).*"},
                          dir.path(),
                          QByteArray("SN\0-1\nSN\x1b[2J-1\nSN-\xe2\x80\xae"
                                     "1\n",
                                     22));
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains("\"SN\\x00-1\" is no unit id (it holds a control character): scan it again"),
             qPrintable(run.err));
    QVERIFY2(run.err.contains("\"SN\\e[2J-1\" is no unit id (it holds a control character): scan it again"),
             qPrintable(run.err));
    // Taken, and shown on the result line as a refusal shows it: no byte of it reaches the terminal raw.
    QVERIFY2(!run.out.contains(QChar(0x1b)) && !run.out.contains(QChar(0)), qPrintable(run.out));
    const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("unit_id").toString(), QString::fromUtf8("SN-\xe2\x80\xae"
                                                                       "1"));
}

void TstSgctlDurable::oneStationARecordFile() {
    SimProcess simA({"--control"}), simB;
    QVERIFY2(simA.Ready() && simB.Ready(), qPrintable(simA.Errors() + simB.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    StationProcess a({"--port", simA.Link(), "provision", "--from", "unit.json", "--new-address", "7",
                      "--count", "2", "--records", "units.jsonl"},
                     dir.path());
    QVERIFY2(a.WaitForLine("unit 1: PASS"), qPrintable(a.Out() + a.Err()));
    // A second station on the same file is refused, with who holds it, and writes nothing.
    const QByteArray before = ReadAll(dir.filePath("units.jsonl"));
    const Run b = Sgctl({"--port", simB.Link(), "provision", "--from", "unit.json", "--new-address", "7",
                         "--count", "1", "--records", "units.jsonl"},
                        dir.path());
    QCOMPARE(b.exitCode, 2);
    QVERIFY2(b.err.contains("units.jsonl: another station records into it (process "), qPrintable(b.err));
    QCOMPARE(ReadAll(dir.filePath("units.jsonl")), before);
    QVERIFY(SimRequests(simB, 0).isEmpty());
    a.Kill();
}

void TstSgctlDurable::aRecordFileOfAnotherUserIsRefused_data() {
    QTest::addColumn<QString>("fileOwner");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<QString>("folderOwner");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("refusal");  // empty: taken
    QTest::newRow("another user's, in a shared sticky folder")
        << "nobody" << 0644 << "root" << 01777 << "it belongs to user 65534 (nobody)";
    QTest::newRow("the caller's own, but anyone may write it")
        << "root" << 0666 << "root" << 01777 << "others may write it (mode 0666)";
    QTest::newRow("the folder owner's, in the folder owner's folder")
        << "nobody" << 0640 << "nobody" << 0755 << "";
}

void TstSgctlDurable::aRecordFileOfAnotherUserIsRefused() {
    QFETCH(QString, fileOwner);
    QFETCH(int, fileMode);
    QFETCH(QString, folderOwner);
    QFETCH(int, folderMode);
    QFETCH(QString, refusal);
    if (::geteuid() != 0)
        QSKIP("files of another user are made by root");
    QTemporaryDir dir;
    const QString shared = dir.filePath("shared");
    QVERIFY(QDir().mkpath(shared));
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    // A forged PASS and a forged intent that would send the station polling address 99.
    const QString records = shared + "/units.jsonl";
    QVERIFY(WriteFile(
        records,
        R"({"record_id":"6f0d3e1a-4444-4c2b-9a2d-000000000001","unit":1,"station":"line-9","outcome":"PASS","ended":"2026-12-24T08:00:01.000Z"}
{"record_id":"6f0d3e1a-4444-4c2b-9a2d-000000000002","intent":"address-change","unit":2,"station":"line-9","from":1,"to":99,"started":"2026-12-24T08:01:00.000Z"}
)"));
    const auto own = [](const QString& path, const QString& user, int mode) {
        const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
        return pw && ::chown(path.toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) == 0 &&
               ::chmod(path.toLocal8Bit().constData(), static_cast<mode_t>(mode)) == 0;
    };
    QVERIFY(own(records, fileOwner, fileMode));
    QVERIFY(own(shared, folderOwner, folderMode));
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl(
        {"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1", "--records", records},
        dir.path());
    if (refusal.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        return;
    }
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(records + ": " + refusal), qPrintable(run.err));
    QVERIFY2(!run.err.contains("99"), qPrintable(run.err));
    QVERIFY(SimRequests(sim, 0).isEmpty());
    // Nor is it pushed to the shared table as this user's.
    const Run push = Sgctl(
        {"records", "push", records, "--database", "postgresql://station@127.0.0.1:9/records"}, dir.path());
    QCOMPARE(push.exitCode, 2);
    QVERIFY2(push.err.contains(refusal), qPrintable(push.err));
}

void TstSgctlDurable::aSecondCrashStrandsNoUnit() {
    // The unit answers slowly, so a station is still waiting for it when it is killed.
    SimProcess sim({"--delay", "400"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    const QStringList args{"--port", sim.Link(),  "--timeout",     "5000", "provision",
                           "--from", "unit.json", "--new-address", "7",    "--count",
                           "1",      "--records", "units.jsonl"};
    {
        StationProcess first(args, dir.path());
        QVERIFY(sim.WaitForTrace("address 1 -> 7") >= 0);
        first.Kill();
    }
    // Killed again, time after time, during the recovery: the first time once its ABORTED record is on
    // the disk, then as soon as it has said where it looks (the slow unit keeps it busy for a second).
    for (int kill = 0; kill < 5; ++kill) {
        StationProcess again(args, dir.path());
        QVERIFY2(again.WaitForLine(kill == 0 ? "sgctl: units.jsonl: unit 1 of an earlier run was cut off"
                                             : "sgctl: units.jsonl: unit 1 of an earlier run, cut off",
                                   true),
                 qPrintable(again.Err()));
        if (kill == 0)
            QTRY_COMPARE_WITH_TIMEOUT(FileRecords(dir.filePath("units.jsonl")).size(), 1, StationTimeoutMs);
        again.Kill();
        QVERIFY2(!again.Out().contains("unit 1:"), qPrintable(again.Out()));
    }
    const QList<QJsonObject> aborted = FileRecords(dir.filePath("units.jsonl"));
    QCOMPARE(aborted.size(), 1);  // told once
    QCOMPARE(aborted[0].value("outcome").toString(), "ABORTED");

    // The next run still looks at both addresses and finds the unit at its new one.
    StationProcess last(args, dir.path());
    QVERIFY2(last.WaitForLine("unit 1: PASS (address 7, "), qPrintable(last.Out() + last.Err()));
    QCOMPARE(last.Finish(), 0);
    QVERIFY2(
        last.Err().contains("recorded ABORTED, has not been found since: looking for it at address 1 and 7"),
        qPrintable(last.Err()));
    // Once a later unit is recorded, there is nothing left to look for.
    const Run after = Sgctl({"--port", sim.Link(), "--addr", "7", "--timeout", "5000", "provision", "--from",
                             "unit.json", "--count", "1", "--records", "units.jsonl"},
                            dir.path());
    QVERIFY2(after.exitCode == 0, qPrintable(after.err));
    QVERIFY2(!after.err.contains("cut off"), qPrintable(after.err));
}

void TstSgctlDurable::anIntentNotWrittenMovesNoUnit() {
    QTemporaryDir dir;
    const QString disk = dir.filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    if (::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", 0, "size=16k") != 0)
        QSKIP("a tmpfs cannot be mounted here (the test needs root)");
    struct Unmount {
        QString path;
        ~Unmount() { ::umount2(path.toLocal8Bit().constData(), MNT_DETACH); }
    } unmount{disk};
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    StationProcess station({"--port", sim.Link(), "provision", "--from", "unit.json", "--new-address", "7",
                            "--count", "2", "--records", disk + "/units.jsonl"},
                           dir.path());
    QVERIFY2(station.WaitForLine("unit 1: PASS (address 7"), qPrintable(station.Out() + station.Err()));
    sim.Control("off");
    QVERIFY2(station.WaitForLine("sgctl: waiting for unit 2", true), qPrintable(station.Err()));
    // The disk fills up between unit 1's record and unit 2's intent: the record file ends on a page of
    // its own (a blank line, which a reader skips), and every other page is taken.
    {
        QFile records(disk + "/units.jsonl");
        QVERIFY(records.open(QIODevice::Append));
        const qint64 pad = 4096 - records.size() % 4096;
        QCOMPARE(records.write(QByteArray(pad - 1, ' ') + "\n"), pad);
    }
    {
        QFile filler(disk + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(512, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    sim.Control("on");
    QCOMPARE(station.Finish(), 1);
    QVERIFY2(
        station.Err().contains("cannot append the intent of the address change of unit 2: No space left on "
                               "device; stopped"),
        qPrintable(station.Err()));
    QVERIFY2(!station.Out().contains("unit 2: PASS"), qPrintable(station.Out()));
    // Unit 2 was never moved: one address change on the line, unit 1's.
    // (The station has ended: every request it made is in sgsim's output already.)
    const int first = sim.WaitForTrace("address 1 -> 7");
    QVERIFY(first >= 0);
    QCOMPARE(sim.WaitForTrace("address 1 -> 7", first + 1, 1000), -1);
}

QTEST_GUILESS_MAIN(TstSgctlDurable)
#include "tst_sgctl_durable.moc"
