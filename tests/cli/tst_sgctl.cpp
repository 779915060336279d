// sgctl as an operator's script runs it: a separate process against sgsim on a pseudo-terminal and against
// a libmodbus slave. Every request is compared byte for byte with the frame libmodbus's own master lays
// out for the same call; what the module holds afterwards is read from the module itself.

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "sim_process.h"
#include "tcp_bridge.h"
#include "terminal_pair.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::RefusingPort;
using sgpanel::e2e::SimProcess;
using sgpanel::e2e::TcpBridge;
using sgpanel::e2e::TerminalPair;

namespace {

}  // namespace

// Drives sgctl as a separate process against a simulated module, a libmodbus slave or a scripted
// peer, and checks its exit status, both output streams, the requests it sent and the registers
// left behind. QTest pairs a slot ending in _data with the slot of the same name without that
// ending: the first fills a table, the second runs once per row and picks the columns up by name.
// A test starts its far end, checks that it is ready, runs sgctl and then compares. Far ends are
// local to the test body, so each row begins with fresh registers; the shared state is one working
// directory.
class TstSgctl : public QObject {
    Q_OBJECT
private slots:
    void commandsAgainstSgsim_data();
    void commandsAgainstSgsim();
    // QTest finds a table by the test's name plus _data, so sharing rows takes a forwarding slot.
    // A row added for the simulator therefore runs against libmodbus too, and its frames and final
    // registers must hold for both.
    void commandsAgainstLibmodbus_data() { commandsAgainstSgsim_data(); }
    void commandsAgainstLibmodbus();
    void exitStatus_data();
    void exitStatus();
    void everyCommandOnADeviceLine();
    void moduleUnpluggedWhileWaiting();
    void repliesNoModuleSends_data();
    void repliesNoModuleSends();
    void judgedAsSoonAsComplete_data();
    void judgedAsSoonAsComplete();
    void refusedBeforeAnythingIsWritten_data();
    void refusedBeforeAnythingIsWritten();
    void jsonCopiesOneModuleToTheNext_data();
    void jsonCopiesOneModuleToTheNext();
    void portFromComMapping();
    void overASerialDeviceServer();
    void serverTakingOneConnection();
    void failureNamesTheDevice();
    void lateReplySetAside();
    void comTxtAsThePanelReadsIt_data();
    void comTxtAsThePanelReadsIt();
    void portsListsWhatEachComOpens();

private:
    // Working directory of the runs that need no com.txt. sgctl takes its default port and rate
    // from a com.txt in the directory it runs in, so tests that write one make a QTemporaryDir of
    // their own; a com.txt left here would change the defaults for the tests that follow. The JSON
    // copy test rewrites unit.json here for each row.
    QTemporaryDir work_;
};

// The args hold no --port or --trace, since each test puts its own in front. Both register lists
// have 14 values, but a field write carries mid(0, 13), registers 0 to 12. Register 13, the
// output, is changed by a request of its own, which is why the rows that switch it show an extra
// frame.
void TstSgctl::commandsAgainstSgsim_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<int>>("before");   // registers 0 … 13 at the start
    QTest::addColumn<QStringList>("frames");  // the requests, as libmodbus lays them out
    QTest::addColumn<QList<int>>("after");    // registers 0 … 13 at the end
    QTest::addColumn<QString>("out");         // a line standard output must hold
    QTest::addColumn<QString>("err");         // a line standard error must hold (empty: none)

    // With err left empty the simulator test also demands that no arrow shows on standard error,
    // so this row fails if a plain read reports an adjusted value.
    QTest::newRow("read") << QStringList{"read"} << StartRegisters << QStringList{ReadAllRequest(1)}
                          << StartRegisters << "pwm-volt=10.0"
                          << "";
    // Values near the ends of the fields, to show the scaling and the register order. The
    // frequency is split over registers 1 and 2, high word first: 2 * 65536 + 18928 = 150000. 240
    // is 24.0 V in tenths, 60000 prints as 60.000 in thousandths, 1000 as 10.00 in hundredths.
    // Sine frequency (register 10) comes before work mode (register 11) in the module, but the
    // printed text has them the other way round.
    const QList<int> odd{240, 2, 18928, 100, 60000, 1, 2, 60000, 1000, 2000, 1005, 4, 5, 1};
    QTest::newRow("read prints the panel's texts")
        << QStringList{"read"} << odd << QStringList{ReadAllRequest(1)} << odd
        << "pwm-freq=150000\npwm-duty=100\npulse-dt=60.000\n"
           "pulse-ht=0.001\npulse-lt=0.002\npulse-num=60000\n"
           "volt-source=10.00\ncurr-source=20.00\nwork-mode=4\n"
           "sine-freq=1005\nbaud=115200\noutput=on"
        << "";
    // 12.5 V is stored in tenths, so register 0 becomes 125. The write covers 13 registers at
    // once, so sgctl has to read the module first and send the other twelve back as it found them;
    // hence two frames for one changed field.
    QList<int> oneField = StartRegisters;
    oneField[0] = 125;
    QTest::newRow("set one field keeps the others")
        << QStringList{"set", "pwm-volt=12.5"} << StartRegisters
        << QStringList{ReadAllRequest(1), SetAllRequest(1, oneField.mid(0, 13))} << oneField
        << "pwm-volt=12.5"
        << "";
    // Starts from odd, where registers 0 and 10 already hold the limits 240 and 1005, so their
    // assignments only spell out the result. The real change is the frequency: -7 is raised to 1,
    // which makes the high word 0 and the low word 1. The expected text runs over three lines, so
    // the notices must come in this order with nothing between them.
    QList<int> clamped = odd;
    clamped[0] = 240;
    clamped[1] = 0;
    clamped[2] = 1;
    clamped[10] = 1005;
    QTest::newRow("set clamps and says so")
        << QStringList{"set", "pwm-volt=30", "pwm-freq=-7", "sine-freq=9999"} << odd
        << QStringList{ReadAllRequest(1), SetAllRequest(1, clamped.mid(0, 13))} << clamped << "pwm-volt=24.0"
        << "pwm-volt=30 → 24.0\nsgctl: pwm-freq=-7 → 1\nsgctl: sine-freq=9999 → 1005";
    // Voltage source is held in hundredths, so the default 2.00 is 200 in register 8. The
    // replacement counts as an adjustment and is reported with the same arrow as a clamped value.
    QList<int> emptyDefault = StartRegisters;
    emptyDefault[8] = 200;
    QTest::newRow("set an empty field gets the panel's default")
        << QStringList{"set", "volt-source="} << StartRegisters
        << QStringList{ReadAllRequest(1), SetAllRequest(1, emptyDefault.mid(0, 13))} << emptyDefault
        << "volt-source=2.00"
        << "volt-source= → 2.00";
    // The state with the output switched on: the expected end of "output on" and the starting
    // point of "output off", which has to lead back to StartRegisters.
    QList<int> outOn = StartRegisters;
    outOn[13] = 1;
    // A module holding values outside the fields' ranges: 1065536 Hz, duty 150, work mode 9.
    const QList<int> far{100, 16, 16960, 150, 0, 10, 10, 50, 500, 400, 50, 9, 1, 0};
    // Only a value the user names is brought into range. 16 * 65536 + 16960 = 1065536 Hz, duty 150
    // and work mode 9 have to go back as they were read; clamping the whole set here would alter
    // settings nobody asked to change.
    QList<int> farSet = far;
    farSet[0] = 125;
    QTest::newRow("set one field leaves values outside the ranges as they were")
        << QStringList{"set", "pwm-volt=12.5"} << far
        << QStringList{ReadAllRequest(1), SetAllRequest(1, farSet.mid(0, 13))} << farSet << "pwm-duty=150"
        << "";
    // 40000 is above 32767, so a signed 16-bit value anywhere between the read and the write would
    // turn it negative. A code without a known rate prints as code:40000, and the write has to
    // carry the same number back.
    QList<int> codeHigh = StartRegisters;
    codeHigh[12] = 40000;
    QList<int> codeHighSet = codeHigh;
    codeHighSet[0] = 125;
    QTest::newRow("set one field keeps a baud code of 32768 or more")
        << QStringList{"set", "pwm-volt=12.5"} << codeHigh
        << QStringList{ReadAllRequest(1), SetAllRequest(1, codeHighSet.mid(0, 13))} << codeHighSet
        << "baud=code:40000"
        << "";
    // 9600 is code 1 in register 12. The rest comes from codeHigh, so the row shows that naming a
    // baud rate replaces an unlisted code and leaves the other registers alone.
    QList<int> baudSet = codeHigh;
    baudSet[12] = 1;
    QTest::newRow("set baud replaces an unknown code, nothing else")
        << QStringList{"set", "baud=9600"} << codeHigh
        << QStringList{ReadAllRequest(1), SetAllRequest(1, baudSet.mid(0, 13))} << baudSet << "baud=9600"
        << "";
    // The write of register 13 is preceded by a read of that register. A module answers such a
    // write with a copy of the request, which cannot be told from a line that echoes what is sent;
    // a read has a reply that differs from its request and so shows the echo first.
    QTest::newRow("output on") << QStringList{"output", "on"} << StartRegisters
                               << QStringList{ReadOutputRequest(1), OutputRequest(1, 1)} << outOn
                               << "output=on"
                               << "";
    // Both requests must carry unit 17. The test takes the unit from the args and starts its
    // module at that address, so a frame sent to the default address 1 would get no answer.
    QTest::newRow("output off at --addr 17")
        << QStringList{"--addr", "17", "output", "off"} << outOn
        << QStringList{ReadOutputRequest(17), OutputRequest(17, 0)} << StartRegisters << "output=off"
        << "";
    // No separate read of register 13 here: the two full reads take its place. The second one
    // confirms the fields before the output is switched on, so the output does not come on with
    // fields the module failed to take.
    QTest::newRow("set output with a field: the output last, once the fields are read back")
        << QStringList{"set", "output=on", "pwm-volt=12.5"} << StartRegisters
        << QStringList{ReadAllRequest(1), SetAllRequest(1, oneField.mid(0, 13)), ReadAllRequest(1),
                       OutputRequest(1, 1)}
        << (QList<int>(oneField.mid(0, 13)) << 1) << "output=on"
        << "";
    // The follow-up read goes to 42, not to 1, and so proves that the module listens at its new
    // address. The address is in none of the 14 registers, which is why the expected registers are
    // unchanged.
    QTest::newRow("address moves the module and reads there")
        << QStringList{"address", "42"} << StartRegisters
        << QStringList{AddressChangeRequest(42), ReadAllRequest(42)} << StartRegisters << "address=42"
        << "";
}

void TstSgctl::commandsAgainstSgsim() {
    QFETCH(QStringList, args);
    QFETCH(QList<int>, before);
    QFETCH(QStringList, frames);
    QFETCH(QList<int>, after);
    QFETCH(QString, out);
    QFETCH(QString, err);
    // The module has to be started at the address the row asks for; without --addr in the args
    // both sides use 1.
    const int unit = args.contains("--addr") ? args[args.indexOf("--addr") + 1].toInt() : 1;
    SimProcess sim({"--addr", QString::number(unit), "--regs", RegisterList(before)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--trace"} + args, work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.Sent(), frames);
    // Compares the simulator's own record with the same list as sgctl's trace. Agreement of the
    // two shows that the traced bytes are what reached the module, with no further request between
    // them.
    QCOMPARE(SimRequests(sim, static_cast<int>(frames.size())), frames);
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    if (!err.isEmpty())
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
    else
        QVERIFY2(!run.err.contains(QStringLiteral("→")), qPrintable(run.err));
    // What the module holds now, asked with a read of its own.
    const int at = args.contains("address") ? args.last().toInt() : unit;
    // Remembers how long the trace is, so that the search below starts behind the frames of the
    // command under test and finds the reply to the extra read.
    const int from = static_cast<int>(sim.Trace().size());
    QCOMPARE(Sgctl({"--port", sim.Link(), "--addr", QString::number(at), "read"}, work_.path()).exitCode, 0);
    QVERIFY(sim.WaitForTrace("tx ", from) >= 0);
    const QString reply = sim.Trace()[sim.WaitForTrace("tx ", from)].mid(3).remove(' ');
    QList<int> regs;
    // In the hex text the address, function and byte count take 6 digits and each register 4, so
    // register r starts at 6 + 4 * r. Register 0 is at digit 6 and register 13 at digit 58; the
    // text 0064 gives 100.
    for (int r = 0; r < 14; ++r) regs << reply.mid(6 + 4 * r, 4).toInt(nullptr, 16);
    QCOMPARE(regs, after);
}

// Runs the same rows against libmodbus's slave, an implementation independent of sgsim, so a
// mistake shared by sgctl and its simulator would show here. The err column is not fetched: the
// notices are covered by the simulator run.
void TstSgctl::commandsAgainstLibmodbus() {
    QFETCH(QStringList, args);
    QFETCH(QList<int>, before);
    QFETCH(QStringList, frames);
    QFETCH(QList<int>, after);
    QFETCH(QString, out);
    const int unit = args.contains("--addr") ? args[args.indexOf("--addr") + 1].toInt() : 1;
    LibmodbusPeer peer(unit, before);
    QVERIFY(peer.Ok());

    const Run run = Sgctl(QStringList{"--port", peer.Path(), "--trace"} + args, work_.path());
    // The peer is stopped before its requests and registers are looked at, so the comparison is
    // made on a finished exchange.
    peer.Stop();

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QCOMPARE(run.Sent(), frames);
    QCOMPARE(peer.Requests(), frames);
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    QCOMPARE(peer.Registers(), after);
}

void TstSgctl::exitStatus_data() {
    // An empty list and a list holding one empty string differ: {} starts a simulator with its
    // default options, {""} starts none. Rows that are refused on their arguments use {""}, as no
    // module is needed to reach that result.
    QTest::addColumn<QStringList>("simArgs");  // empty first item: no simulator
    QTest::addColumn<QStringList>("args");     // "SERVER": a server; "REFUSING": a port nobody listens on
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");  // standard error holds it

    QTest::newRow("good reply: 0") << QStringList{} << QStringList{"read"} << 0 << "";
    QTest::newRow("a reply late but inside --timeout: 0")
        << QStringList{"--delay", "150"} << QStringList{"--timeout", "1000", "read"} << 0 << "";
    QTest::newRow("silent module: 1, with what to try")
        << QStringList{"--silent"} << QStringList{"--timeout", "300", "read"} << 1
        << "no reply: the line stayed silent for 300 ms. Check the address (--addr), the baud rate (--baud";
    QTest::newRow("silent at another address: 1")
        << QStringList{} << QStringList{"--addr", "2", "--timeout", "100", "output", "on"} << 1
        << "no reply: the line stayed silent for 100 ms";
    QTest::newRow("damaged checksum: 1")
        << QStringList{"--corrupt"} << QStringList{"read"} << 1 << "damaged checksum";
    QTest::newRow("exception 2: 1") << QStringList{"--exception", "2"} << QStringList{"read"} << 1
                                    << "exception code 2 (illegal data address)";
    QTest::newRow("exception to an output command: 1")
        << QStringList{"--exception", "1"} << QStringList{"output", "on"} << 1
        << "exception code 1 (illegal function)";
    QTest::newRow("a negative duty has no register value: 2, read but nothing written")
        << QStringList{} << QStringList{"set", "pwm-duty=-5"} << 2 << "nothing written";
    // A full reply has 33 bytes: 3 of header, 28 for 14 registers and 2 of checksum. The 5000 ms
    // pause is longer than the 1000 ms timeout, so sgctl gives up with the first 16 bytes in hand
    // and must report a wrong length, not silence.
    QTest::newRow("reply cut short by a pause past --timeout: wrong length, 1")
        << QStringList{"--split", "5000"} << QStringList{"--timeout", "1000", "read"} << 1
        << "wrong length: 16 bytes came, the reply has 33";
    QTest::newRow("address with a module that echoes the broadcast: 0")
        << QStringList{"--echo-broadcast"} << QStringList{"address", "9"} << 0 << "";
    QTest::newRow("a server scanned at two rates: 2")
        << QStringList{""} << QStringList{"--port", "SERVER", "scan", "--bauds", "9600,19200"} << 2
        << "at one rate";
    // COM9 is a valid number whose device cannot be opened, which is a port failure and exits with
    // 3. COM10 and COM0 lie outside the range and are argument errors, so the rows for them expect
    // 2.
    QTest::newRow("a COM number with no device or one that cannot be opened: 3")
        << QStringList{""} << QStringList{"--port", "COM9", "read"} << 3 << "cannot open the port COM9: ";
    QTest::newRow("missing port: 3") << QStringList{""} << QStringList{"--port", "/dev/ttyNOSUCH9", "read"}
                                     << 3 << "no such port (/dev/ttyNOSUCH9: ";
    QTest::newRow("no server listening: 3")
        << QStringList{""} << QStringList{"--port", "REFUSING", "read"} << 3 << "no such port";
    QTest::newRow("a server address with an empty user part: 3")
        << QStringList{""} << QStringList{"--port", "tcp://@SERVER", "read"} << 3 << "no such port";
    QTest::newRow("COM10: 2, the COM numbers and what to do instead")
        << QStringList{""} << QStringList{"--port", "COM10", "read"} << 2
        << "the COM numbers are COM1 ... COM9";
    QTest::newRow("COM0: 2") << QStringList{""} << QStringList{"--port", "com0", "read"} << 2
                             << "the COM numbers are COM1 ... COM9";
    QTest::newRow("unknown command: 2")
        << QStringList{""} << QStringList{"frobnicate"} << 2 << "unknown command";
    QTest::newRow("no command: 2") << QStringList{""} << QStringList{} << 2 << "no command";
    QTest::newRow("address 0: 2") << QStringList{""} << QStringList{"address", "0"} << 2 << "1-254";
    QTest::newRow("address 255: 2") << QStringList{""} << QStringList{"address", "255"} << 2 << "1-254";
    QTest::newRow("--addr 256: 2") << QStringList{""} << QStringList{"--addr", "256", "read"} << 2 << "1-255";
    QTest::newRow("--addr 0: 2") << QStringList{""} << QStringList{"--addr", "0", "read"} << 2 << "1-255";
    // Leading zeros are dropped, so 007 has to reach the module started at 7. Read as any other
    // number, the request would go unanswered and the exit status would be 1.
    QTest::newRow("--addr 007 as the panel's box reads it: 0")
        << QStringList{"--addr", "7"} << QStringList{"--addr", "007", "read"} << 0 << "";
    // The value comes back inside an error message, where a raw escape sequence would act on the
    // user's terminal. ESC has to appear as the two characters \e and BEL as \x07. The search for
    // control characters in the test body covers the rest of the message.
    QTest::newRow("an escape sequence in a value: 2, shown escaped")
        << QStringList{""} << QStringList{"set", "pwm-volt=1\x1b]0;owned\x07"} << 2
        << "\"1\\e]0;owned\\x07\"";
    QTest::newRow("an escape sequence in a command name: 2, shown escaped")
        << QStringList{""} << QStringList{"rea\x1b[2Jd"} << 2 << "\"rea\\e[2Jd\"";
    QTest::newRow("--baud 1200: 2") << QStringList{""} << QStringList{"--baud", "1200", "read"} << 2
                                    << "\"1200\" is not one of";
    QTest::newRow("output maybe: 2") << QStringList{""} << QStringList{"output", "maybe"} << 2 << "on or off";
    QTest::newRow("--from with read: 2")
        << QStringList{""} << QStringList{"--from", "x.json", "read"} << 2 << "--from belongs to set";
    QTest::newRow("--help: 0") << QStringList{""} << QStringList{"--help"} << 0 << "";
    QTest::newRow("set --help: 0") << QStringList{""} << QStringList{"set", "--help"} << 0 << "";
}

void TstSgctl::exitStatus() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    std::unique_ptr<SimProcess> sim;
    // value(0) on an empty list gives a null QString, which compares equal to the empty string.
    // Without the isEmpty() test, rows with {} would be taken for rows that want no simulator.
    if (simArgs.value(0) != QLatin1String("") || simArgs.isEmpty()) {
        sim = std::make_unique<SimProcess>(simArgs);
        QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    }
    QStringList all = args;
    // A row that names its own port keeps it. Rows with neither a simulator nor --port go to sgctl
    // as they stand, so their refusal comes about without a port being named.
    if (sim && !all.contains("--port"))
        all = QStringList{"--port", sim->Link()} + all;
    // A server that is there, for the rows that need one: its far end is never reached.
    std::unique_ptr<TcpBridge> server;
    if (all.contains("SERVER") || all.contains("tcp://@SERVER")) {
        server = std::make_unique<TcpBridge>(QStringLiteral("/dev/null"));
        QVERIFY2(server->Ready(), qPrintable(server->Errors()));
        // Puts the bridge's real port into the address but keeps the empty user part before the @.
        // The row expects 3 although a server is listening on that port, so it is the form of the
        // address that is refused.
        for (QString& a : all)
            a.replace(QStringLiteral("tcp://@SERVER"),
                      QStringLiteral("tcp://@127.0.0.1:%1").arg(server->Port()));
        if (all.contains("SERVER"))
            all[all.indexOf("SERVER")] = server->Address();
    }
    // Held until sgctl has ended, so that no test beside this one can start listening there.
    RefusingPort refusing;
    if (all.contains("REFUSING")) {
        QVERIFY(refusing.Ok());
        all[all.indexOf("REFUSING")] = refusing.Address();
    }

    const Run run = Sgctl(all, work_.path());

    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    if (!message.isEmpty())
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // sgctl speaks English: the panel's Chinese box words stay in the panel; and nothing from outside
    // reaches the terminal as a control character.
    static const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]"));
    QVERIFY2(!run.err.contains(chinese), qPrintable(run.err));
    // The class leaves out \x{a}, so line feed is the one control character below 0x20 that
    // messages may contain; tab, carriage return, ESC and DEL all fail the test.
    static const QRegularExpression controls(QStringLiteral("[\\x{0}-\\x{9}\\x{b}-\\x{1f}\\x{7f}]"));
    QVERIFY2(!run.err.contains(controls), qPrintable(run.err));
    // A failed command must leave standard output empty, so that a script reading it does not take
    // a partial result or an error text for data.
    if (exitCode != 0)
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    else if (args.contains("--help"))
        QVERIFY2(run.out.startsWith(QLatin1String("Usage: ")), qPrintable(run.out));
    // Concerns the row with the negative duty, which is found out after the module has been read.
    // One request is expected there, and none may start with 0110, unit 1 with function 16 (write
    // multiple registers).
    if (exitCode == 2 && sim)
        QCOMPARE(SimRequests(*sim, args.contains("set") ? 1 : 0).filter(QRegularExpression("^0110")),
                 QStringList{});
}

// Replies of every shape from a scripted peer; checksums from an independent CRC-16/MODBUS in python3.
void TstSgctl::repliesNoModuleSends_data() {
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("requests");  // how many the peer took: nothing is written after a bad read

    // A correct reply to a read of all registers: unit 01, function 03, byte count 1C (28, two
    // bytes for each of 14 registers), the data and the checksum, 33 bytes in all.
    const QString full =
        "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED";
    // 33 bytes with a good checksum whose byte count says 2.
    const QString countTwo =
        "01 03 02 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 F3 FB";
    // Function 06 writes one register, here 000D (13) with the value 1. The module's normal answer
    // repeats the request byte for byte, so this text serves both as the reply and as what an
    // echoing line would return.
    const QString outputOn = "01 06 00 0D 00 01 D9 C9";
    const QString outputOff = "01 06 00 0D 00 00 18 09";

    // Length and checksum are both right here, and only the byte count gives the frame away. Were
    // it accepted, set would build its write from it; one request in the last column shows that
    // the write was not sent.
    QTest::newRow("set after a read whose byte count says 2: 1, nothing written")
        << QStringList{countTwo} << QStringList{"set", "pwm-volt=12.5"} << 1 << "no Modbus reply" << 1;
    QTest::newRow("read of the same: 1")
        << QStringList{countTwo} << QStringList{"read"} << 1 << "no Modbus reply" << 1;
    // The reply is the request itself: function 03 from register 0, 000E (14) registers. It has
    // the right unit, function and checksum, so it has to be recognised as a copy of what was
    // sent.
    QTest::newRow("read answered by its own echo: 1")
        << QStringList{"01 03 00 00 00 0E C4 0E"} << QStringList{"--timeout", "300", "read"} << 1
        << "only the line's echo" << 1;
    // The output is written once a read of register 13 has shown the line's echo (it is not known yet).
    const QString registerOn = "01 03 02 00 01 79 84";
    // The first item answers the read of register 13, the second the write. The late frame has
    // function 03 while a reply to 06 is awaited, so it is put aside and the frame behind it is
    // still accepted.
    QTest::newRow("output on after a late read reply: set aside, 0")
        << QStringList{registerOn, full + outputOn} << QStringList{"--trace", "output", "on"} << 0
        << "Aside: 01 03 1C" << 2;
    // Harder than a late read reply: unit, function and register all match, and just the value
    // differs, 0 where 1 was written. Accepting it would report an output state that the module
    // did not confirm.
    QTest::newRow("output on after the late echo of output off: set aside, 0")
        << QStringList{registerOn, outputOff + outputOn} << QStringList{"--trace", "output", "on"} << 0
        << "Aside: 01 06 00 0D 00 00 18 09" << 2;
    // The first answer holds the read request and then the real reply, which shows that this line
    // returns what is sent. A single copy of the later write therefore proves nothing about the
    // module, and the command has to fail even though the bytes are those of a good reply.
    QTest::newRow("output on whose copy the read before it shows to be the line's echo: 1")
        << QStringList{"01 03 00 0D 00 01 15 C9 01 03 02 00 01 79 84", outputOn}
        << QStringList{"--timeout", "300", "output", "on"} << 1 << "only the line's echo" << 2;
    // A valid frame from another unit in front of the right one must be skipped, not reported as a
    // failure. Here the 8 bytes from unit 2 are followed at once by the full reply from unit 1.
    QTest::newRow("read after a late reply from unit 2: set aside, 0")
        << QStringList{"02 06 00 0D 00 01 D9 FA" + full} << QStringList{"read"} << 0 << "" << 1;
    // FA is 250. The Modbus standard reserves the unit addresses above 247, but sgctl has to
    // accept them, since its address command takes 1 to 254.
    QTest::newRow("--addr 250, where the panel may have moved a module: 0")
        << QStringList{"FA 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 42 "
                       "5F"}
        << QStringList{"--addr", "250", "read"} << 0 << "" << 1;
    // Well formed in themselves, and still no answer to the request: the panel also takes the module's
    // shorter reads (one register among them), so the length of the read sgctl asked for is its own to
    // hold to. Nothing more comes after them: 300 ms of silence shows it as well as the default 5 s.
    QTest::newRow("one register, well formed, to a read of 14: 1")
        << QStringList{"01 03 02 00 64 B9 AF"} << QStringList{"--timeout", "300", "read"} << 1 << "" << 1;
    QTest::newRow("all 14 registers, but from unit 2 alone: 1")
        << QStringList{"02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 "
                       "00 C3 EC"}
        << QStringList{"--timeout", "300", "read"} << 1 << "" << 1;
    // The count of 1 means sgctl stopped at the read of register 13: that read got no answer from
    // unit 1, so the output was not written.
    QTest::newRow("the output echo, but from unit 2 alone: 1")
        << QStringList{"02 06 00 0D 00 01 D9 FA"} << QStringList{"--timeout", "300", "output", "on"} << 1
        << "" << 1;
    // The frame comes while the read of register 13 is waiting, so its function does not fit and
    // it is set aside. Nothing follows, and the message has to mention the frame that was heard,
    // so that the user does not look for a dead line.
    QTest::newRow("only another request's reply comes: silence, 1")
        << QStringList{outputOff} << QStringList{"--timeout", "300", "output", "on"} << 1
        << "no reply within 300 ms of the request: 1 frame from unit 1 was set aside" << 1;
}

void TstSgctl::repliesNoModuleSends() {
    QFETCH(QStringList, replies);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(int, requests);
    QStringList hex;
    for (const QString& r : replies) hex << QString(r).remove(QLatin1Char(' '));
    ScriptedPeer peer(hex);
    QVERIFY(peer.Ok());

    const Run run = Sgctl(QStringList{"--port", peer.Path()} + args, work_.path());

    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    if (exitCode != 0)
        QVERIFY2(run.out.isEmpty(), qPrintable(run.out));
    // The number of requests proves what the exit status cannot: whether sgctl went on to write
    // after a reply it should have refused.
    QCOMPARE(peer.Requests().size(), requests);
}

void TstSgctl::judgedAsSoonAsComplete_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");

    // The three reply lengths sgctl must know in advance: 3 + 28 + 2 = 33 for a full read, 8 for a
    // single register write, and 5 for an exception, which has the unit, the function, the code
    // and two checksum bytes.
    QTest::newRow("read: 33 bytes") << QStringList{} << QStringList{"read"} << 0;
    QTest::newRow("output: 8 bytes") << QStringList{} << QStringList{"output", "on"} << 0;
    QTest::newRow("exception: 5 bytes") << QStringList{"--exception", "4"} << QStringList{"read"} << 1;
}

void TstSgctl::judgedAsSoonAsComplete() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    SimProcess sim(simArgs);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QElapsedTimer clock;
    // Started once the simulator is ready, so that its start-up does not count towards the limit.
    clock.start();

    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--timeout", "60000"} + args, work_.path());

    // Far below the minute of silence it would wait if it waited for the line to go quiet.
    QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(run.exitCode, exitCode);
}

void TstSgctl::everyCommandOnADeviceLine() {
    // sgsim gets end A and sgctl end B of one line that outlives the single commands. Each step
    // depends on the one before: the address moves from 4 to 6, then the rate from 19200 to 38400,
    // and later commands have to use the new values.
    TerminalPair line;
    QVERIFY(line.Ready());
    SimProcess sim({"--baud", "19200", "--addr", "4"}, line.A());
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QStringList at19200{"--port", line.B(), "--baud", "19200", "--addr", "4"};

    const Run read = Sgctl(at19200 + QStringList{"read"}, work_.path());
    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    QVERIFY(read.out.contains("baud=19200\n"));
    QCOMPARE(Sgctl(at19200 + QStringList{"output", "on"}, work_.path()).exitCode, 0);
    const Run address = Sgctl(at19200 + QStringList{"address", "6"}, work_.path());
    QVERIFY2(address.exitCode == 0, qPrintable(address.err));
    QVERIFY(sim.WaitForTrace("address 4 -> 6") >= 0);

    // A new device rate: the module answers at the old one and then follows it, as does the next command.
    const QStringList at6{"--port", line.B(), "--addr", "6"};
    // --baud 19200 is the speed sgctl talks at now, baud=38400 is the value to be written. The
    // reply to the write still comes at the old speed, so sgctl must not change over before it has
    // that reply.
    const Run set =
        Sgctl(at6 + QStringList{"--baud", "19200", "set", "baud=38400", "pwm-volt=5"}, work_.path());
    QVERIFY2(set.exitCode == 0, qPrintable(set.err));
    // Waits until the module has changed its rate; a read sent at 38400 before that would meet a
    // module still listening at 19200.
    QVERIFY(sim.WaitForTrace("rate 38400") >= 0);
    const Run after = Sgctl(at6 + QStringList{"--baud", "38400", "read"}, work_.path());
    QVERIFY2(after.exitCode == 0, qPrintable(after.err));
    QVERIFY(after.out.contains("pwm-volt=5.0\n"));
    QVERIFY(after.out.contains("baud=38400\n"));
    // The output was switched on at address 4 and 19200 baud. Finding it on here shows that
    // neither the move nor the field write touched register 13.
    QVERIFY(after.out.contains("output=on\n"));

    // Units 5 and 7 do not exist, so the scan has to get past silent addresses, each within 400
    // ms. The output must begin with address 6, so a silent address may not print a line there.
    const Run scan = Sgctl(
        {"--port", line.B(), "--timeout", "400", "scan", "--addrs", "5-7", "--bauds", "38400"}, work_.path());
    QVERIFY2(scan.exitCode == 0, qPrintable(scan.err));
    QVERIFY2(scan.out.startsWith("address 6 at 38400 baud: pwm-volt=5.0 "), qPrintable(scan.out));
}

void TstSgctl::moduleUnpluggedWhileWaiting() {
    auto sim = std::make_unique<SimProcess>(QStringList{"--delay", "20000"});
    QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    // Started directly through QProcess, because the test has to act while sgctl is still running.
    QProcess sgctl;
    sgctl.setWorkingDirectory(work_.path());
    sgctl.start(QStringLiteral(SGCTL_PATH), {"--port", sim->Link(), "--timeout", "60000", "read"});
    // The request must have arrived before the module is taken away. Killed earlier, the line
    // would be missing when sgctl opens it, which is a different failure with exit status 3.
    QVERIFY(sim->WaitForTrace("rx 01 03") >= 0);

    // The far end goes away as an unplugged adapter does: the line hangs up.
    sim->Kill();

    // 30 s is half of sgctl's own --timeout, so ending within it shows that the hang-up was
    // noticed and not merely waited out.
    QVERIFY(sgctl.waitForFinished(30000));
    const QString err = QString::fromUtf8(sgctl.readAllStandardError());
    // The port could be opened and was lost afterwards, which counts as a failed exchange (1), not
    // as a port that cannot be opened (3).
    QCOMPARE(sgctl.exitCode(), 1);
    // Told once, in sgctl's words, with what to do.
    QCOMPARE(err.count(QStringLiteral("the port was lost")), 1);
    QVERIFY2(err.contains(QStringLiteral("Plug the adapter back in")), qPrintable(err));
    QVERIFY(sgctl.readAllStandardOutput().isEmpty());
}

void TstSgctl::refusedBeforeAnythingIsWritten_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("file");  // written to unit.json when not empty
    QTest::addColumn<QString>("message");

    // The first assignment is good and the second is not. The whole command has to be refused, as
    // a partly applied set would leave the module in a mix of old and new values.
    QTest::newRow("a value that is no number, named") << QStringList{"set", "pwm-volt=12", "pwm-duty=5o"}
                                                      << QByteArray() << "pwm-duty: \"5o\" holds no number";
    QTest::newRow("an unknown name") << QStringList{"set", "pwm-vol=12"} << QByteArray()
                                     << "unknown parameter \"pwm-vol\"";
    QTest::newRow("a baud the module does not have")
        << QStringList{"set", "baud=14400"} << QByteArray() << "baud: \"14400\" is not one of";
    QTest::newRow("file: an unknown name")
        << QStringList{"set", "--from", "unit.json"} << QByteArray(R"({"pwm-volt":"12.0","colour":"red"})")
        << "unit.json: unknown parameter \"colour\"";
    QTest::newRow("file: true where a value belongs")
        << QStringList{"set", "--from", "unit.json"} << QByteArray(R"({"pwm-volt":true})")
        << "unit.json: pwm-volt: true is no value";
    // A QJsonObject holds one value per key, so the duplicate would be gone after an ordinary
    // parse. Letting one of 5 and 50 win silently could write a duty the user did not mean.
    QTest::newRow("file: a name given twice")
        << QStringList{"set", "--from", "unit.json"} << QByteArray(R"({"pwm-duty":"5","pwm-duty":"50"})")
        << "unit.json: \"pwm-duty\" is given twice";
    QTest::newRow("file: damaged") << QStringList{"set", "--from", "unit.json"}
                                   << QByteArray(R"({"pwm-volt":"12.0",)") << "unit.json: damaged file";
    QTest::newRow("file: not an object")
        << QStringList{"set", "--from", "unit.json"} << QByteArray(R"(["pwm-volt"])") << "one JSON object";
    QTest::newRow("file: a field that is no number")
        << QStringList{"set", "--from", "unit.json"} << QByteArray(R"({"pulse-ht":"fast"})")
        << "pulse-ht: \"fast\" holds no number";
    QTest::newRow("file missing") << QStringList{"set", "--from", "none.json"} << QByteArray() << "none.json";
    QTest::newRow("no names") << QStringList{"set"} << QByteArray() << "none is given";
    QTest::newRow("file: an empty object")
        << QStringList{"set", "--from", "unit.json"} << QByteArray("{}") << "none is given";
    // 65535 is the largest value a register holds, so 65536 is the first code that does not fit.
    // Cut to 16 bits it would become 0.
    QTest::newRow("a baud code that is no register value")
        << QStringList{"set", "baud=code:65536"} << QByteArray() << "baud: \"code:65536\" is not one of";
}

void TstSgctl::refusedBeforeAnythingIsWritten() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // A directory of its own for each row, so that a unit.json from an earlier row cannot stand in
    // for one that should be missing.
    QTemporaryDir dir;
    if (!file.isEmpty()) {
        // The QFile lives in this block alone; leaving the block closes it and writes out its
        // buffer before sgctl opens the file.
        QFile out(dir.filePath("unit.json"));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(file);
    }

    const Run run = Sgctl(QStringList{"--port", sim.Link()} + args, dir.path());

    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // The words "nothing written" are required just for the rows refused on their command line.
    // Rows with file contents, and the one whose file is missing, are held to their own message
    // instead.
    QVERIFY2(run.err.contains("nothing written") || !file.isEmpty() || args.contains("none.json"),
             qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    // Refused before the port is opened: the module heard nothing at all.
    QCOMPARE(Sgctl({"--port", sim.Link(), "read"}, dir.path()).exitCode, 0);
    // The list has to consist of the read made just above. A request from the refused command
    // would stand in front of it and break the comparison.
    QCOMPARE(SimRequests(sim, 1), QStringList{ReadAllRequest(1)});
}

void TstSgctl::jsonCopiesOneModuleToTheNext_data() {
    QTest::addColumn<QList<int>>("recipe");
    QTest::addColumn<QString>("baud");  // as read --json shows it
    // The last value switches the output on, so the copy has to carry register 13 as well as the
    // 13 fields. The baud code 3 in register 12 is shown as 38400.
    QTest::newRow("far from the start values")
        << QList<int>{240, 2, 18928, 75, 1500, 250, 125, 60000, 1000, 2000, 1005, 4, 3, 1} << "38400";
    // Code 7 has no rate to print, so the JSON carries it as code:7, and set --from has to accept
    // that form and write 7 again.
    QTest::newRow("a baud code the panel's list does not hold")
        << QList<int>{240, 2, 18928, 75, 1500, 250, 125, 60000, 1000, 2000, 1005, 4, 7, 1} << "code:7";
    QTest::newRow("a baud code of 32768 or more")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 40000, 0} << "code:40000";
}

void TstSgctl::jsonCopiesOneModuleToTheNext() {
    QFETCH(QList<int>, recipe);
    QFETCH(QString, baud);
    SimProcess first({"--regs", RegisterList(recipe)});
    SimProcess second;
    QVERIFY2(first.Ready(), qPrintable(first.Errors()));
    QVERIFY2(second.Ready(), qPrintable(second.Errors()));

    const Run read = Sgctl({"--port", first.Link(), "read", "--json"}, work_.path());
    QCOMPARE(read.exitCode, 0);
    QVERIFY2(read.out.contains(QStringLiteral("\"baud\":\"%1\"").arg(baud)), qPrintable(read.out));
    QFile file(work_.filePath("unit.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(read.out.toUtf8());
    file.close();

    // The second module starts from the default registers, so what it holds afterwards can come
    // only from the file. With --json the set prints in the same form as the read, which allows
    // the plain text comparison below.
    const Run set = Sgctl({"--port", second.Link(), "set", "--from", "unit.json", "--json"}, work_.path());
    QVERIFY2(set.exitCode == 0, qPrintable(set.err));
    // Every value came through the normalisation unchanged, and the set prints what it wrote.
    QVERIFY2(!set.err.contains(QStringLiteral("→")), qPrintable(set.err));
    QCOMPARE(set.out, read.out);
    // The read, the fields, their read-back, the output.
    QCOMPARE(SimRequests(second, 4).size(), 4);
    QCOMPARE(second.LastRegisters(), recipe);

    // The same through a pipe: the file read from standard input.
    SimProcess third;
    QVERIFY2(third.Ready(), qPrintable(third.Errors()));
    // The name - stands for standard input, and the bytes of the first read are handed over there,
    // as they would be in a shell pipe from read --json to set.
    const Run piped = Sgctl({"--port", third.Link(), "set", "--from", "-"}, work_.path(), read.out.toUtf8());
    QVERIFY2(piped.exitCode == 0, qPrintable(piped.err));
    QCOMPARE(SimRequests(third, 4).size(), 4);
    QCOMPARE(third.LastRegisters(), recipe);
}

void TstSgctl::portFromComMapping() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    // The panel's file names COM4 and 19200: the defaults when no --port or --baud is given. It stays as
    // it was.
    const QByteArray remembered("4\r\n19200\r\n");
    QFile com(dir.filePath("com.txt"));
    QVERIFY(com.open(QIODevice::WriteOnly));
    com.write(remembered);
    com.close();

    // The environment variable ties COM4 to the simulator's device. The run has neither --port nor
    // --baud, so it reaches the module only if the number in the file is used.
    const Run run = Sgctl({"read"}, dir.path(), {}, {"SGPANEL_COM4=" + sim.Link()});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("pwm-volt=10.0"));
    QVERIFY(com.open(QIODevice::ReadOnly));
    QCOMPARE(com.readAll(), remembered);
    com.close();

    // An unknown rate in the panel's file is named as the file's.
    QVERIFY(com.open(QIODevice::WriteOnly));
    com.write("4\r\n1234\r\n");
    com.close();
    const Run refused = Sgctl({"read"}, dir.path(), {}, {"SGPANEL_COM4=" + sim.Link()});
    QCOMPARE(refused.exitCode, 2);
    QVERIFY2(refused.err.contains("com.txt"), qPrintable(refused.err));
}

void TstSgctl::overASerialDeviceServer() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    TcpBridge bridge(sim.Link());
    QVERIFY2(bridge.Ready(), qPrintable(bridge.Errors()));

    // The same exchange as on a device line, but over TCP: one read and one write of 13 registers.
    // No read-back follows, since the output is not part of this set.
    const Run set = Sgctl({"--port", bridge.Address(), "--trace", "set", "pwm-duty=75"}, work_.path());
    QVERIFY2(set.exitCode == 0, qPrintable(set.err));
    QList<int> regs = StartRegisters;
    regs[3] = 75;
    QCOMPARE(set.Sent(), (QStringList{ReadAllRequest(1), SetAllRequest(1, regs.mid(0, 13))}));
    QCOMPARE(SimRequests(sim, 2).size(), 2);
    QCOMPARE(sim.LastRegisters(), regs);

    // Pinned to a COM number, as the panel would be.
    const Run read =
        Sgctl({"--port", "COM2", "read"}, work_.path(), {}, {"SGPANEL_COM2=" + bridge.Address()});
    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    QVERIFY(read.out.contains("pwm-duty=75\n"));
}

// socat with no fork: it takes one connection, passes it to the module and ends. A command that connects
// twice (a probe, then the open) finds nobody listening the second time.
void TstSgctl::serverTakingOneConnection() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    TcpBridge server(sim.Link(), TcpBridge::Connections::One);
    QVERIFY2(server.Ready(), qPrintable(server.Errors()));

    const Run read = Sgctl({"--port", server.Address(), "read"}, work_.path());

    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    QVERIFY(read.out.contains("pwm-volt=10.0\n"));
}

// A module slower than the first command's --timeout: its reply to that read comes while the next
// command waits for its own, and must not be taken for it.
void TstSgctl::lateReplySetAside() {
    // The reply to the first command comes 1500 ms after its request, long after that command gave
    // up at 200 ms, and so falls into the wait of the second one, whose 5000 ms leave room for the
    // module's delay.
    SimProcess sim({"--delay", "1500"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run read = Sgctl({"--port", sim.Link(), "--timeout", "200", "read"}, work_.path());
    const Run output =
        Sgctl({"--port", sim.Link(), "--timeout", "5000", "--trace", "output", "on"}, work_.path());

    QCOMPARE(read.exitCode, 1);
    QVERIFY2(output.exitCode == 0, qPrintable(output.err));
    // 1C is the byte count of a 14-register reply, while the output command asks for register 13
    // alone and expects a count of 02. Unit and function are the same, so the length tells the
    // late reply from the right one.
    QVERIFY2(output.err.contains("Aside: 01 03 1C 00 64"), qPrintable(output.err));
    QVERIFY2(output.err.contains("Rece: 01 06 00 0D 00 01 D9 C9"), qPrintable(output.err));
    QCOMPARE(output.out, QStringLiteral("output=on\n"));
}

void TstSgctl::failureNamesTheDevice() {
    SimProcess sim({"--silent"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl({"--port", "COM4", "--timeout", "100", "read"}, work_.path(), {},
                          {"SGPANEL_COM4=" + sim.Link()});

    QCOMPARE(run.exitCode, 1);
    // The message has to give both the COM number the user typed and the device behind it, because
    // either one may be the wrong part.
    QVERIFY2(run.err.contains(QStringLiteral("on COM4 (%1): no reply").arg(sim.Link())), qPrintable(run.err));
}

// com.txt as the panel writes and reads it, where the panel keeps it; the port it names is pinned to the
// module, every other COM number to nothing.
void TstSgctl::comTxtAsThePanelReadsIt_data() {
    QTest::addColumn<QByteArray>("line1");
    QTest::addColumn<int>("com");        // the COM number the panel selects for it
    QTest::addColumn<QString>("where");  // "", "dir" (--settings-dir) or "xdg"

    // Rounding a half to the even neighbour would give 2, so this row fixes the direction: a half
    // goes up to 3.
    QTest::newRow("2.5 is COM3, as the panel rounds it") << QByteArray("2.5") << 3 << "";
    QTest::newRow("blanks around 1") << QByteArray(" 1 ") << 1 << "";
    QTest::newRow("1.0 is COM1") << QByteArray("1.0") << 1 << "";
    // The test passes nowhere/../panel, and the directory nowhere is not created. Opened as it
    // stands the path would fail, so sgctl has to shorten it to panel as text first.
    QTest::newRow("--settings-dir DIR, cleaned as the panel cleans it") << QByteArray("4") << 4 << "dir";
    QTest::newRow("--xdg: $XDG_CONFIG_HOME/sgpanel") << QByteArray("5") << 5 << "xdg";
}

void TstSgctl::comTxtAsThePanelReadsIt() {
    QFETCH(QByteArray, line1);
    QFETCH(int, com);
    QFETCH(QString, where);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    const QString folder = where == "dir"   ? dir.filePath("panel")
                           : where == "xdg" ? dir.filePath("config/sgpanel")
                                            : dir.path();
    QVERIFY(QDir().mkpath(folder));
    QFile file(QDir(folder).filePath("com.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(line1 + "\r\n9600\r\n");
    file.close();
    // Set in every row, so that the configuration of whoever runs the tests cannot be picked up.
    // The rows without --xdg have no com.txt under it.
    QStringList env{"XDG_CONFIG_HOME=" + dir.filePath("config")};
    // The other eight numbers point below /dev/null, which is no directory, so opening them fails.
    // Picking a wrong number from the file therefore ends in an error and not by chance at some
    // real port.
    for (int n = 1; n <= 9; ++n)
        env << QStringLiteral("SGPANEL_COM%1=%2")
                   .arg(n)
                   .arg(n == com ? sim.Link() : QStringLiteral("/dev/null/none"));
    QStringList args{"read"};
    if (where == "dir")
        args = QStringList{"--settings-dir", dir.filePath("nowhere/../panel")} + args;
    else if (where == "xdg")
        args = QStringList{"--xdg"} + args;

    const Run run = Sgctl(args, dir.path(), {}, env);

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY(run.out.contains("pwm-volt=10.0\n"));
}

void TstSgctl::portsListsWhatEachComOpens() {
    QTemporaryDir dir;
    QFile file(dir.filePath("com.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("2\r\n9600\r\n");
    file.close();
    // Nothing exists at this path. The command must still succeed, since it lists what a number
    // would open without needing a module there.
    const QString device = dir.filePath("link-to-a-module");
    const QStringList env{"SGPANEL_COM2=" + device};

    const Run lines = Sgctl({"ports"}, dir.path(), {}, env);
    const Run json = Sgctl({"ports", "--json"}, dir.path(), {}, env);

    QVERIFY2(lines.exitCode == 0, qPrintable(lines.err));
    const QStringList rows = lines.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 9);
    for (int n = 1; n <= 9; ++n)
        QVERIFY2(rows[n - 1].startsWith(QStringLiteral("COM%1  ").arg(n)), qPrintable(rows[n - 1]));
    // COM2 is at index 1. Its row has to show the device, the variable that pins it and that
    // com.txt selects it, so a user can see where each part of the choice comes from.
    QVERIFY2(
        rows[1].contains(device) && rows[1].contains("SGPANEL_COM2") && rows[1].contains("com.txt's choice"),
        qPrintable(rows[1]));
    QVERIFY2(json.exitCode == 0, qPrintable(json.err));
    // The JSON form is one object per line and not an array, so each line is parsed by itself.
    const QStringList objects = json.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 9);
    const QJsonObject com2 = QJsonDocument::fromJson(objects[1].toUtf8()).object();
    QCOMPARE(com2.value("com").toString(), QStringLiteral("COM2"));
    QCOMPARE(com2.value("device").toString(), device);
    QCOMPARE(com2.value("pinned-by").toString(), QStringLiteral("SGPANEL_COM2"));
    QCOMPARE(com2.value("com.txt").toBool(), true);
    // COM1 is checked as well, because a flag that was true for all ports would pass the test on
    // COM2.
    QCOMPARE(QJsonDocument::fromJson(objects[0].toUtf8()).object().value("com.txt").toBool(), false);
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The class with
// Q_OBJECT is defined in this .cpp, so the code moc generates for it has to be included here,
// after the class.
QTEST_GUILESS_MAIN(TstSgctl)
#include "tst_sgctl.moc"
