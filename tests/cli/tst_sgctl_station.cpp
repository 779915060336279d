// sgctl on a production line: parameter files checked against the shipped schema by an independent
// validator, and the station's commands against simulated units.

#include <signal.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "cli/parameters.h"
#include "cli_support.h"
#include "sim_process.h"
#include "station_support.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

// Gives the unit records of a log. The intent lines that come before an address change are not
// among them: provisionUnitsComingAndGoing counts four lines in its units.log but expects three
// records from here.
QList<QJsonObject> LogRecords(const QString& path) {
    return FileRecords(path);
}

// The validator's verdict on each document (one per line): "valid" or "invalid: …".
QStringList SchemaVerdicts(const QByteArray& documents,
                           const QString& schema = QStringLiteral(PARAMETER_SCHEMA)) {
    // One validator process serves one call, however many documents are passed: they go in on
    // standard input and the verdicts come back in the same order. When Python cannot start, the
    // returned text begins with neither "valid" nor "invalid", so a caller expecting either
    // verdict fails and shows the cause.
    QProcess python;
    python.start(QStringLiteral(PYTHON3_EXECUTABLE), {QStringLiteral(SCHEMA_CHECK_SCRIPT), schema});
    if (!python.waitForStarted(60000))
        return {QStringLiteral("python did not start")};
    python.write(documents);
    // Marks the end of the input. A script that reads its input to the end would otherwise sit
    // waiting until the 60 seconds below run out.
    python.closeWriteChannel();
    python.waitForFinished(60000);
    const QString out = QString::fromUtf8(python.readAllStandardOutput());
    // A validator that broke down gives one entry holding its output and its error text, so the
    // failing comparison shows the Python message instead of just a wrong count.
    if (python.exitCode() != 0)
        return {out + QString::fromUtf8(python.readAllStandardError())};
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

// QTest runs the slots in the order declared here and calls a slot's _data function first to get
// its rows. Tests that talk to a module start their own simulator or libmodbus peer, so register
// values and addresses changed by one test or row never reach the next.
class TstSgctlStation : public QObject {
    Q_OBJECT
private slots:
    void readJsonValidatesAgainstTheSchema_data();
    void readJsonValidatesAgainstTheSchema();
    void schemaAndReaderAgree_data();
    void schemaAndReaderAgree();
    void verify_data();
    void verify();
    void writeThenVerify_data();
    void writeThenVerify();
    void provisionUnitsComingAndGoing();
    void provisionALibmodbusModule();
    void provisionStoppedByCtrlC();
    void provisionLogIsTheTrafficLog();
    void provisionRefusedBeforeAnythingIsWritten_data();
    void provisionRefusedBeforeAnythingIsWritten();

private:
    // Working directory for the runs that need no file. Tests that write unit.json or a log make a
    // QTemporaryDir of their own instead, so no row can pick up a file left by another.
    QTemporaryDir work_;
};

// The lists are registers 0 to 13 in order. Register 0 holds pwm-volt in tenths (100 is 10.0),
// registers 1 and 2 the high and low word of pwm-freq (2 and 18928 give 2 × 65536 + 18928 =
// 150000), register 4 pulse-dt in thousandths, register 8 volt-source in hundredths, register 12
// the baud code and register 13 the output.
void TstSgctlStation::readJsonValidatesAgainstTheSchema_data() {
    QTest::addColumn<QList<int>>("registers");

    QTest::newRow("start values") << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
    QTest::newRow("every field at its upper bound, output on")
        << QList<int>{240, 2, 18928, 100, 60000, 60000, 60000, 60000, 1000, 2000, 1005, 4, 5, 1};
    QTest::newRow("zeros") << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("a baud code the panel's list does not hold")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 9, 0};
    // 40000 does not fit a signed 16-bit number: code that took the register as signed would print
    // -25536, so this row holds the reader to unsigned codes.
    QTest::newRow("a baud code of 32768 and more")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 40000, 0};
    // The baud code, register 12, stays at 2 while the other thirteen hold the largest register
    // value. Odd baud codes have the two rows above to themselves, so a failure here points to the
    // other fields.
    QTest::newRow("far outside the panel's ranges") << QList<int>{
        65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 2, 65535};
}

// Ties the output of read to the shipped schema: whatever a module holds, in range or not, has to
// come out as a document that can be handed back as a parameter file.
void TstSgctlStation::readJsonValidatesAgainstTheSchema() {
    QFETCH(QList<int>, registers);
    SimProcess sim({"--regs", RegisterList(registers)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run read = Sgctl({"--port", sim.Link(), "read", "--json"}, work_.path());

    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    // Comparing the whole list also holds read --json to a single line, because a second line
    // would bring a second verdict.
    QCOMPARE(SchemaVerdicts(read.out.toUtf8()), QStringList{"valid"});
}

// The expected answers of the schema and of sgctl are two columns, because the last row has them
// differ on purpose. A new rule for parameter files belongs in both the schema and the reader, and
// a row here shows whether they still agree.
void TstSgctlStation::schemaAndReaderAgree_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("schemaTakes");
    QTest::addColumn<bool>("sgctlTakes");

    QTest::newRow("texts") << QByteArray(R"({"pwm-volt": "12.5", "baud": "19200", "output": "off"})") << true
                           << true;
    QTest::newRow("numbers") << QByteArray(R"({"pwm-volt": 12.5, "pulse-dt": 1.005, "baud": 9600})") << true
                             << true;
    QTest::newRow("empty text for the default") << QByteArray(R"({"volt-source": ""})") << true << true;
    // 5. and .5 are not valid JSON numbers, so a file can carry them only as texts. The -3 shows
    // that a leading minus is accepted as a matter of form; whether a value suits its field is not
    // asked here.
    QTest::newRow("texts the panel takes: 5. and .5 and -3")
        << QByteArray(R"({"pwm-volt": "5.", "pulse-dt": ".5", "sine-freq": "-3"})") << true << true;
    QTest::newRow("$schema and comment")
        << QByteArray(R"({"$schema": "file:///x.json", "comment": ["a", "b"], "pwm-duty": 5})") << true
        << true;
    // An empty object is a valid parameter file for the reader. It is provision that refuses it,
    // with "the file names no parameter", as a row further down checks.
    QTest::newRow("no member") << QByteArray("{}") << true << true;
    QTest::newRow("the part it is for")
        << QByteArray(R"({"part_number": "SG-100", "revision": "C", "pwm-volt": 12})") << true << true;
    QTest::newRow("a part number as a number") << QByteArray(R"({"part_number": 100})") << false << false;
    QTest::newRow("an empty revision") << QByteArray(R"({"revision": ""})") << false << false;
    QTest::newRow("a typo") << QByteArray(R"({"pwm_volt": 12})") << false << false;
    QTest::newRow("a name in capitals") << QByteArray(R"({"PWM-VOLT": 12})") << false << false;
    QTest::newRow("true") << QByteArray(R"({"pwm-volt": true})") << false << false;
    QTest::newRow("null") << QByteArray(R"({"pwm-volt": null})") << false << false;
    QTest::newRow("a text with a blank") << QByteArray(R"({"pwm-volt": " 12"})") << false << false;
    QTest::newRow("a text with an exponent") << QByteArray(R"({"pwm-freq": "1e3"})") << false << false;
    QTest::newRow("a text with a plus sign") << QByteArray(R"({"pwm-freq": "+5"})") << false << false;
    QTest::newRow("a lone minus sign") << QByteArray(R"({"pwm-freq": "-"})") << false << false;
    QTest::newRow("a baud the module does not have") << QByteArray(R"({"baud": 14400})") << false << false;
    // read writes a baud code without a known rate in this form, so it has to be accepted on the
    // way in, or the saved output of such a module could not be used as a file.
    QTest::newRow("a baud code as read --json carries it")
        << QByteArray(R"({"baud": "code:9"})") << true << true;
    QTest::newRow("a baud code past a register")
        << QByteArray(R"({"baud": "code:123456"})") << false << false;
    QTest::newRow("output as a number") << QByteArray(R"({"output": 1})") << false << false;
    QTest::newRow("comment as a number") << QByteArray(R"({"comment": 1})") << false << false;
    QTest::newRow("a list of parameters") << QByteArray(R"([{"pwm-volt": 12}])") << false << false;
    // What a schema cannot say: the reader alone refuses these.
    QTest::newRow("a number with an exponent: only sgctl refuses it")
        << QByteArray(R"({"pwm-freq": 1e3})") << true << false;
}

// Gives the same bytes to the Python validator and to the reader, which is called in this process,
// so no module or port takes part. The two can differ on 1e3 because a schema judges the parsed
// value, which is simply 1000, while the reader is given the text of the document and can see the
// exponent.
void TstSgctlStation::schemaAndReaderAgree() {
    QFETCH(QByteArray, document);
    QFETCH(bool, schemaTakes);
    QFETCH(bool, sgctlTakes);

    // The line break ends the document, as the validator takes one per line. For that reason the
    // rows must not hold documents that span several lines.
    const QStringList verdict = SchemaVerdicts(document + '\n');
    QCOMPARE(verdict.size(), 1);
    // Testing the start is enough to tell the verdicts apart, since "invalid" does not start with
    // "valid", and it leaves the reason after "invalid: " free to change.
    QVERIFY2(verdict[0].startsWith(schemaTakes ? "valid" : "invalid"), qPrintable(verdict[0]));
    // The view only points into document, which lives to the end of this function. The length is
    // passed along so that the reader gets exactly the bytes of the row. The name f.json is not
    // opened; it is there for the messages.
    const sgctl::ParameterFile file = sgctl::ReadParameterFile(
        std::string_view(document.constData(), static_cast<std::size_t>(document.size())), "f.json");
    // An empty error text is how the reader says that it took the file.
    QVERIFY2(file.error.empty() == sgctlTakes, file.error.c_str());
}

// The exit codes tell the outcomes apart: 0 when the compared fields agree, 4 when at least one
// differs, 2 when the request itself is refused. Most rows copy StartRegisters and change one or
// two registers, so the index that is set shows which field the row is about.
void TstSgctlStation::verify_data() {
    QTest::addColumn<QList<int>>("registers");  // what the module holds
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("file");  // written to unit.json when not empty
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");  // standard output, whole
    QTest::addColumn<QString>("err");  // standard error holds it

    // Both sides are compared as registers, not as texts: 12.50 becomes 125 tenths, the same as
    // 12.5 would, so the extra zero makes no difference.
    QList<int> at12_5 = StartRegisters;
    at12_5[0] = 125;
    QTest::newRow("as set would write it: 12.50 is register 125")
        << at12_5 << QStringList{"verify", "pwm-volt=12.50"} << QByteArray() << 0
        << "the module holds the given values\n"
        << "";
    QTest::newRow("a difference: 4, with the module's and the wanted value")
        << StartRegisters << QStringList{"verify", "pwm-volt=12.5", "pwm-duty=50"} << QByteArray() << 4
        << "pwm-volt: the module holds 10.0, wanted 12.5\n"
        << "";
    // 30 would be register 300, but the field ends at 240, which is 24.0. The module holds 240, so
    // the clamped value agrees and the exit code is 0; the note on standard error is the only sign
    // that 30 was not compared as given.
    QList<int> at24 = StartRegisters;
    at24[0] = 240;
    QTest::newRow("a value set would clamp compares clamped, and says so")
        << at24 << QStringList{"verify", "pwm-volt=30"} << QByteArray() << 0
        << "the module holds the given values\n"
        << "pwm-volt=30 → 24.0";
    // Words 16 and 0 make a frequency of 1048576, the duty is 150 and the work mode 9. A check of
    // the whole module would stumble over these, but only pwm-volt was asked for and 100 is 10.0.
    QList<int> farOut{100, 16, 0, 150, 0, 10, 10, 50, 500, 400, 50, 9, 1, 0};
    QTest::newRow("fields not named are not compared, however far out of range")
        << farOut << QStringList{"verify", "pwm-volt=10"} << QByteArray() << 0
        << "the module holds the given values\n"
        << "";
    // 150000 is 2 × 65536 + 18928. The next three rows use it to prove that both words are read,
    // put together high word first, and compared.
    QList<int> at150000 = StartRegisters;
    at150000[1] = 2;
    at150000[2] = 18928;
    QTest::newRow("the frequency over two registers: 150000 is 2 and 18928")
        << at150000 << QStringList{"verify", "pwm-freq=150000"} << QByteArray() << 0
        << "the module holds the given values\n"
        << "";
    // 18928 is the words 0 and 18928, so the low words are equal. A comparison of the low word
    // alone would wrongly report agreement here.
    QTest::newRow("the frequency differs in its high word only")
        << at150000 << QStringList{"verify", "pwm-freq=18928"} << QByteArray() << 4
        << "pwm-freq: the module holds 150000, wanted 18928\n"
        << "";
    // 149999 is the words 2 and 18927, so this time the high words are equal and the low words
    // differ by one.
    QTest::newRow("the frequency differs in its low word only")
        << at150000 << QStringList{"verify", "pwm-freq=149999"} << QByteArray() << 4
        << "pwm-freq: the module holds 150000, wanted 149999\n"
        << "";
    // Both sides would print as "off", and "holds off, wanted off" would tell the user nothing.
    // The register number and its raw value are added to show where the difference lies.
    QList<int> outputTwo = StartRegisters;
    outputTwo[13] = 2;
    QTest::newRow("an output the panel shows as off but is not 0 names its register")
        << outputTwo << QStringList{"verify", "output=off"} << QByteArray() << 4
        << "output: the module holds off (register 13 = 2), wanted off\n"
        << "";
    QList<int> code9 = StartRegisters;
    code9[12] = 9;
    QTest::newRow("a baud code the panel's list does not hold, as read --json writes it")
        << code9 << QStringList{"verify", "baud=code:9"} << QByteArray() << 0
        << "the module holds the given values\n"
        << "";
    QTest::newRow("the same code wanted at 9600")
        << code9 << QStringList{"verify", "baud=9600"} << QByteArray() << 4
        << "baud: the module holds code:9, wanted 9600\n"
        << "";
    // Standard output is compared whole, so the order of the members counts as well: pwm-volt,
    // baud, output is not alphabetical, the order a QJsonObject would give. Values are texts in
    // the form that read uses.
    QTest::newRow("--json: one object of the differences")
        << StartRegisters << QStringList{"--json", "verify", "pwm-volt=12.5", "baud=19200", "output=on"}
        << QByteArray() << 4
        << "{\"pwm-volt\":{\"module\":\"10.0\",\"wanted\":\"12.5\"},\"baud\":{\"module\":\"9600\","
           "\"wanted\":\"19200\"},\"output\":{\"module\":\"off\",\"wanted\":\"on\"}}\n"
        << "";
    QTest::newRow("--json when all agree: an empty object")
        << StartRegisters << QStringList{"--json", "verify", "pwm-volt=10"} << QByteArray() << 0 << "{}\n"
        << "";
    // The text matters because 1.005 has no exact binary form: multiplied by 1000 as a double it
    // comes to just under 1005, and cutting off the fraction would give 1004. The duty is given as
    // a text and the voltage as a number to show that both kinds may be mixed, and the comment
    // member is not compared.
    QTest::newRow("from a file, numbers by their text: 1.005 s is register 1005")
        << QList<int>{125, 0, 1000, 25, 1005, 10, 10, 50, 500, 400, 50, 1, 1, 0}
        << QStringList{"verify", "--from", "unit.json"}
        << QByteArray(R"({"pwm-volt": 12.5, "pulse-dt": 1.005, "pwm-duty": "25", "comment": "line 4"})") << 0
        << "the module holds the given values\n"
        << "";
    QTest::newRow("a file's error names the file and the key: 2")
        << StartRegisters << QStringList{"verify", "--from", "unit.json"} << QByteArray(R"({"pwm-vlot": 12})")
        << 2 << ""
        << "unit.json: unknown parameter \"pwm-vlot\"";
    QTest::newRow("a file's value that is no number names the file and the key: 2")
        << StartRegisters << QStringList{"verify", "--from", "unit.json"}
        << QByteArray(R"({"pulse-ht": "fast"})") << 2 << ""
        << "unit.json: pulse-ht: \"fast\" holds no number";
    QTest::newRow("nothing to compare: 2")
        << StartRegisters << QStringList{"verify"} << QByteArray() << 2 << ""
        << "verify takes the values";
    // Unlike the other refusals with exit code 2, this one comes after the module has been read.
    // The last check in verify() makes an exception for exactly this argument and expects one
    // read, so a change to the text here has to be made there too.
    QTest::newRow("a negative duty no set can write: 2")
        << StartRegisters << QStringList{"verify", "pwm-duty=-5"} << QByteArray() << 2 << ""
        << "negative pwm-duty";
}

// Runs a single verify against a fresh module and checks four things: the exit code, the whole of
// standard output, a part of standard error, and the frames that were sent.
void TstSgctlStation::verify() {
    QFETCH(QList<int>, registers);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, file);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    SimProcess sim({"--regs", RegisterList(registers)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    if (!file.isEmpty())
        QVERIFY(WriteFile(dir.filePath("unit.json"), file));

    // Runs whose Sent() is checked afterwards are started with --trace.
    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--trace"} + args, dir.path());

    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    QCOMPARE(run.out, out);
    // An empty err in a row means that standard error is not looked at, not that it has to be
    // empty.
    if (!err.isEmpty())
        QVERIFY2(run.err.contains(err), qPrintable(run.err));
    // It writes nothing: a read, or nothing at all when refused before the port was opened.
    QCOMPARE(run.Sent(),
             exitCode == 2 && !args.contains("pwm-duty=-5") ? QStringList{} : QStringList{ReadAllRequest(1)});
}

// With --keep-values the module answers a write properly but stores nothing, a fault that the
// write's reply cannot show. The same module passes output on without --verify and fails it with
// exit code 4 when --verify reads the registers back.
void TstSgctlStation::writeThenVerify_data() {
    QTest::addColumn<QStringList>("simArgs");  // "libmodbus": a libmodbus slave instead of sgsim
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");  // standard output holds it

    QTest::newRow("set: the module holds what was written: 0")
        << QStringList{} << QStringList{"set", "pwm-volt=12.5", "--verify"} << 0 << "pwm-volt=12.5\n";
    QTest::newRow("set on a libmodbus module: 0")
        << QStringList{"libmodbus"} << QStringList{"set", "pwm-volt=12.5", "--verify"} << 0
        << "pwm-volt=12.5\n";
    QTest::newRow("set: a module that acknowledges and keeps its old values: 4, the differences")
        << QStringList{"--keep-values"} << QStringList{"set", "pwm-volt=12.5", "pwm-duty=20", "--verify"} << 4
        << "pwm-volt: the module holds 10.0, wanted 12.5\npwm-duty: the module holds 50, wanted 20\n";
    QTest::newRow("set with the output: both compared")
        << QStringList{"--keep-values"} << QStringList{"set", "output=on", "--verify", "--json"} << 4
        << "{\"output\":{\"module\":\"off\",\"wanted\":\"on\"}}\n";
    QTest::newRow("output --verify: 0")
        << QStringList{} << QStringList{"output", "on", "--verify"} << 0 << "output=on\n";
    QTest::newRow("output --verify on a module that keeps its old value: 4")
        << QStringList{"--keep-values"} << QStringList{"output", "on", "--verify"} << 4
        << "output: the module holds off, wanted on\n";
    QTest::newRow("without --verify the same module passes: the write's reply is good")
        << QStringList{"--keep-values"} << QStringList{"output", "on"} << 0 << "output=on\n";
    QTest::newRow("an exception to the read back: 1")
        << QStringList{"--exception", "4"} << QStringList{"output", "on", "--verify"} << 1 << "";
}

// Exactly one of sim and peer is set, and the port is taken from whichever it is. Both are owned
// here and live until the checks are done.
void TstSgctlStation::writeThenVerify() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<LibmodbusPeer> peer;
    // value(0) gives an empty string for an empty list, where an index would be out of range, so
    // rows without arguments end up with the plain simulator.
    if (simArgs.value(0) == QLatin1String("libmodbus")) {
        peer = std::make_unique<LibmodbusPeer>(1, StartRegisters);
        QVERIFY(peer->Ok());
    } else {
        sim = std::make_unique<SimProcess>(simArgs);
        QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    }

    // The row's arguments go last, after the port, so a row can hold any command with its own
    // options.
    const Run run =
        Sgctl(QStringList{"--port", sim ? sim->Link() : peer->Path(), "--trace"} + args, work_.path());

    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    // An empty expected text is contained in any output, so the row with exit code 1 is judged by
    // its exit code alone.
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    // The write, then one read back of registers 0 … 13.
    if (args.contains("--verify") && exitCode != 1)
        QCOMPARE(run.Sent().last(), ReadAllRequest(1));
    if (exitCode == 4)
        QVERIFY2(run.err.contains("acknowledged the write but holds other values"), qPrintable(run.err));
}

// One station process handles three units while the test plays the operator, using one simulator
// that it takes off the line and puts back with other behaviour. The station runs alongside the
// test, so each step first waits for a line of its output. Afterwards the test checks the frames,
// the summary, the three records and the schema of the log.
void TstSgctlStation::provisionUnitsComingAndGoing() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(
        dir.filePath("unit.json"),
        R"({"$schema": "sgctl-parameters.schema.json", "pwm-volt": 12.5, "pulse-dt": 1.005, "pwm-duty": "25"})"));
    // The run ends by itself after the third unit because of --count 3; nothing interrupts it.
    StationProcess station({"--port", sim.Link(), "--timeout", "1000", "provision", "--from", "unit.json",
                            "--new-address", "7", "--output", "on", "--count", "3", "--log", "units.log"},
                           dir.path());

    // Unit 1 is on the line from the start and takes everything.
    QVERIFY2(station.WaitForLine("unit 1: "), qPrintable(station.Out() + station.Err()));
    QVERIFY2(station.Out().contains("unit 1: PASS (address 7, "), qPrintable(station.Out()));
    // What unit 1 should hold after the write: the start values with only the file's three fields
    // replaced, 12.5 as 125, the duty as 25 and 1.005 as 1005.
    QList<int> unit1 = StartRegisters;
    unit1[0] = 125;
    unit1[3] = 25;
    unit1[4] = 1005;
    // The order is part of the check. The values are written and read back at address 1 before the
    // address is changed, and the output is switched on last, at address 7, after another read
    // there. The write covers registers 0 to 12 only; register 13, the output, has a request of
    // its own.
    const QStringList unit1Frames{ReadAllRequest(1), SetAllRequest(1, unit1.mid(0, 13)),
                                  ReadAllRequest(1), AddressChangeRequest(7),
                                  ReadAllRequest(7), OutputRequest(7, 1),
                                  ReadAllRequest(7)};
    // The simulator may have heard more by now, as the station goes on to look for the next unit,
    // so only the first seven requests are compared.
    QCOMPARE(SimRequests(sim, static_cast<int>(unit1Frames.size())).mid(0, unit1Frames.size()), unit1Frames);

    // Taken off; once the station has seen it go, a unit that acknowledges but keeps its values.
    sim.Control("off");
    QVERIFY2(station.WaitForLine("sgctl: waiting for unit 2 at address 1", true), qPrintable(station.Err()));
    // The module that comes back has the start values and answers at address 1, not what unit 1
    // was left with at address 7. That is why the message below speaks of 10.0, 50 and 0.000.
    sim.Control("on --keep-values");
    QVERIFY2(station.WaitForLine("unit 2: "), qPrintable(station.Out() + station.Err()));
    // The three differing fields are all named; the check does not end at the first one. The
    // output stays off because it is switched only after a good read-back.
    QVERIFY2(station.Out().contains(
                 "unit 2: FAIL the read-back: pwm-volt holds 10.0, wanted 12.5; pwm-duty "
                 "holds 50, wanted 25; pulse-dt holds 0.000, wanted 1.005; the output was not switched: it "
                 "stays off\n"),
             qPrintable(station.Out()));

    // Then one that answers everything with an exception.
    sim.Control("off");
    // Unit 2 failed at the read-back, a step before the address change, so it leaves from address
    // 1, where unit 3 will appear. Waiting for this line keeps the station from taking the two for
    // the same unit.
    QVERIFY2(station.WaitForLine("sgctl: waiting for unit 3 at address 1", true), qPrintable(station.Err()));
    sim.Control("on --exception 4");
    // Exit code 4 says that units failed, even though the run itself was completed and one unit
    // passed.
    QCOMPARE(station.Finish(), 4);
    QVERIFY2(station.Out().contains(QRegularExpression(
                 "unit 3: ERROR the first read: .*exception code 4 \\(server device failure\\)\n")),
             qPrintable(station.Out()));
    // A unit with wrong values (FAIL) and a unit that could not be read (ERROR) both count as
    // failed in the summary; the record's outcome keeps them apart.
    QVERIFY2(station.Out().endsWith("3 units: 1 passed, 2 failed\n"), qPrintable(station.Out()));
    // Each failed unit was tried once: unit 2 got one write, unit 3 one read.
    QCOMPARE(SimRequests(sim, 1).filter(QRegularExpression("^0110")).size(), 2);

    const QList<QJsonObject> records = LogRecords(dir.filePath("units.log"));
    QCOMPARE(records.size(), 3);
    for (int i = 0; i < records.size(); ++i) {
        QCOMPARE(records[i].value("unit").toInt(), i + 1);
        QVERIFY(QDateTime::fromString(records[i].value("time").toString(), Qt::ISODateWithMs).isValid());
        QCOMPARE(records[i].value("port").toString(), sim.Link());
        QCOMPARE(records[i].value("result").toString(), i == 0 ? "pass" : "fail");
        QCOMPARE(records[i].contains("reason"), i != 0);
    }
    // The record names the run, the recipe and the tool; each unit has an id of its own.
    const QString sha256 = [&] {
        // The expected digest comes from the sha256sum tool, so sgctl's own calculation is checked
        // against another one. The tool prints the digest, blanks and the file name, and the part
        // before the first blank is kept.
        QProcess sum;
        sum.start("sha256sum", {dir.filePath("unit.json")});
        sum.waitForFinished(60000);
        return QString::fromLatin1(sum.readAllStandardOutput()).section(' ', 0, 0);
    }();
    // 256 bits are 64 hexadecimal digits. If sha256sum could not be run the text is empty, and the
    // test stops here instead of comparing the records with nothing.
    QCOMPARE(sha256.size(), 64);
    QSet<QString> ids;
    for (const QJsonObject& r : records) {
        ids << r.value("record_id").toString();
        QCOMPARE(r.value("parameter_file").toObject().value("sha256").toString(), sha256);
        QCOMPARE(r.value("parameter_file").toObject().value("name").toString(), "unit.json");
        QCOMPARE(r.value("tool").toObject().value("name").toString(), "sgctl");
        QVERIFY(!r.value("station").toString().isEmpty());
        // isNull() is true for a JSON null but not for a missing member, so unit_id has to be
        // present in the record even when no id was given. The same goes for failed_step below.
        QVERIFY(r.value("unit_id").isNull());
    }
    // A set drops duplicates, so three entries from three records mean that no id was used twice.
    QCOMPARE(ids.size(), 3);
    QCOMPARE(records[0].value("outcome").toString(), "PASS");
    QVERIFY(records[0].value("failed_step").isNull());
    QCOMPARE(records[1].value("outcome").toString(), "FAIL");
    QCOMPARE(records[1].value("failed_step").toString(), "read-back");
    QCOMPARE(records[2].value("outcome").toString(), "ERROR");
    QCOMPARE(records[1].value("fields").toObject().value("pwm-volt").toObject(),
             (QJsonObject{{"wanted", "12.5"}, {"read_back", "10.0"}}));
    QCOMPARE(records[0].value("fields").toObject().value("output").toObject(),
             (QJsonObject{{"wanted", "on"}, {"read_back", "on"}}));
    const QJsonObject values = records[0].value("values").toObject();
    QCOMPARE(values.value("pwm-volt").toString(), "12.5");
    QCOMPARE(values.value("pulse-dt").toString(), "1.005");
    QCOMPARE(values.value("pwm-duty").toString(), "25");
    QCOMPARE(values.value("output").toString(), "on");
    // The record gives the address that the unit was left with, 7, not address 1 where it was
    // found.
    QCOMPARE(records[0].value("address").toInt(), 7);
    // The values the unit that kept its own was found with.
    QCOMPARE(records[1].value("values").toObject().value("pwm-volt").toString(), "10.0");
    QVERIFY(records[1].value("reason").toString().contains("pwm-volt holds 10.0, wanted 12.5"));
    QVERIFY(records[2].value("reason").toString().contains("exception code 4"));
    // Unit 3 never answered a read, so there are no values to record, and the member is left out
    // rather than filled with zeros or start values.
    QVERIFY(!records[2].contains("values"));
    // Every line of the record file, the intents of the address changes included, validates against the
    // record schema; the same record with a local time, or its outcome in other words, does not.
    QFile file(dir.filePath("units.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray lines = file.readAll();
    QCOMPARE(lines.count('\n'), 4);  // three records and unit 1's intent
    QCOMPARE(SchemaVerdicts(lines, RECORD_SCHEMA), QStringList(4, "valid"));
    // The same instant written with an offset of one hour. Only the notation changes, so a refusal
    // shows that the schema insists on UTC.
    QJsonObject local = records[0];
    local["ended"] = QDateTime::fromString(local["ended"].toString(), Qt::ISODateWithMs)
                         .toOffsetFromUtc(3600)
                         .toString(Qt::ISODateWithMs);
    QJsonObject lower = records[0];
    lower["outcome"] = "pass";
    // Makes sure that the changed record really carries an offset. Without this, a conversion that
    // left the time as it was would look like a fault in the schema.
    QVERIFY2(local["ended"].toString().endsWith("+01:00"), qPrintable(local["ended"].toString()));
    const QStringList mutated = SchemaVerdicts(QJsonDocument(local).toJson(QJsonDocument::Compact) + '\n' +
                                                   QJsonDocument(lower).toJson(QJsonDocument::Compact) + '\n',
                                               RECORD_SCHEMA);
    QCOMPARE(mutated.size(), 2);
    QVERIFY2(mutated[0].startsWith("invalid") && mutated[1].startsWith("invalid"),
             qPrintable(mutated.join('\n')));

    // The log's values are a parameter file that validates against the schema.
    QCOMPARE(SchemaVerdicts(QJsonDocument(values).toJson(QJsonDocument::Compact) + '\n'),
             QStringList{"valid"});
}

// The three runs share one peer, and its state carries over: provision moves it from address 1 to
// 9, and both verify runs have to ask at 9. Without --output, register 13 is never written.
void TstSgctlStation::provisionALibmodbusModule() {
    LibmodbusPeer peer(1, StartRegisters);
    QVERIFY(peer.Ok());
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"volt-source": 7.25, "work-mode": 3})"));

    const Run run = Sgctl({"--port", peer.Path(), "provision", "--from", "unit.json", "--new-address", "9",
                           "--count", "1", "--log", "units.log"},
                          dir.path());
    // The same module verified against the file at its new address, and against a value it lacks.
    const Run verified =
        Sgctl({"--port", peer.Path(), "--addr", "9", "verify", "--from", "unit.json"}, dir.path());
    const Run differs = Sgctl({"--port", peer.Path(), "--addr", "9", "verify", "work-mode=4"}, dir.path());
    // Stopped before its registers and requests are looked at, so that they can no longer change
    // during the comparison.
    peer.Stop();

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.err));
    QCOMPARE(differs.exitCode, 4);
    QCOMPARE(differs.out, "work-mode: the module holds 3, wanted 4\n");
    QVERIFY2(run.out.startsWith("unit 1: PASS (address 9, "), qPrintable(run.out));
    // 7.25 is 725 hundredths in register 8, and work mode 3 goes into register 11 as it is. The
    // rest has to be just as it was at the start.
    QList<int> after = StartRegisters;
    after[8] = 725;
    after[11] = 3;
    QCOMPARE(peer.Registers(), after);
    // The first five requests belong to provision, ending with the read at the new address. The
    // last two are the single reads of the two verify runs, which write nothing.
    QCOMPARE(peer.Requests(),
             (QStringList{ReadAllRequest(1), SetAllRequest(1, after.mid(0, 13)), ReadAllRequest(1),
                          AddressChangeRequest(9), ReadAllRequest(9), ReadAllRequest(9), ReadAllRequest(9)}));
    QCOMPARE(LogRecords(dir.filePath("units.log")).size(), 1);
}

// Checks the two moments at which Ctrl+C can come: in the middle of a unit, which is then finished
// and recorded, and between units, where nothing is recorded. In both cases the exit code is 0.
void TstSgctlStation::provisionStoppedByCtrlC() {
    // A slow unit, so the Ctrl+C comes while its write is under way.
    SimProcess sim({"--control", "--delay", "300"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));
    // No --count is given, so it is the interrupt that ends the run, as the summary line says. The
    // timeout of 2000 ms leaves ample room for a unit that takes 300 ms to answer.
    StationProcess station(
        {"--port", sim.Link(), "--timeout", "2000", "provision", "--from", "unit.json", "--log", "units.log"},
        dir.path());
    // This trace line is the write request (function 0x10) reaching the unit at address 1. Its
    // reply is 300 ms away, so the interrupt falls between the two.
    QVERIFY(sim.WaitForTrace("rx 01 10") >= 0);

    station.Interrupt();

    // The unit in hand is finished and recorded whole, then the station stops.
    QCOMPARE(station.Finish(), 0);
    QVERIFY2(station.Out().startsWith("unit 1: PASS"), qPrintable(station.Out()));
    QVERIFY2(station.Out().endsWith("1 unit: 1 passed, 0 failed (stopped by Ctrl+C)\n"),
             qPrintable(station.Out()));
    const QList<QJsonObject> records = LogRecords(dir.filePath("units.log"));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records[0].value("result").toString(), "pass");

    // Stopped while it waits for a unit: no record, at once.
    sim.Control("off");
    // The simulator is off the line, so this station finds no unit. It is given the same units.log
    // as the first, which the last check relies on.
    StationProcess waiting(
        {"--port", sim.Link(), "--timeout", "500", "provision", "--from", "unit.json", "--log", "units.log"},
        dir.path());
    QVERIFY2(waiting.WaitForLine("sgctl: waiting for unit 1", true), qPrintable(waiting.Err()));
    waiting.Interrupt();
    QCOMPARE(waiting.Finish(), 0);
    QVERIFY2(waiting.Out().endsWith("0 units: 0 passed, 0 failed (stopped by Ctrl+C)\n"),
             qPrintable(waiting.Out()));
    // Still the one record of the first station: the second run neither added one nor emptied the
    // file it was given.
    QCOMPARE(LogRecords(dir.filePath("units.log")).size(), 1);
}

// For provision, --log has two meanings: next to --records it is the log of the exchanges, alone
// it holds the unit records and brings a notice. Both runs use the same simulator.
void TstSgctlStation::provisionLogIsTheTrafficLog() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12})"));

    // --records for the units, --log for the exchanges, as for every command.
    const Run both = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                            "--records", "units.jsonl", "--log", "traffic.jsonl"},
                           dir.path());
    QVERIFY2(both.exitCode == 0, qPrintable(both.err));
    // The notice about the older meaning must stay away when --records makes the choice clear.
    QVERIFY2(!both.err.contains("this release"), qPrintable(both.err));
    QCOMPARE(LogRecords(dir.filePath("units.jsonl")).size(), 1);
    const QList<QJsonObject> traffic = LogRecords(dir.filePath("traffic.jsonl"));
    QCOMPARE(traffic.size(), 3);  // the read that found the unit, the write, the read-back
    QCOMPARE(traffic[1].value("command").toString(), "provision");
    QVERIFY(!traffic[1].value("sent").toString().isEmpty());

    // --log alone keeps its older meaning for this release, and says so.
    const Run old = Sgctl(
        {"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1", "--log", "old.jsonl"},
        dir.path());
    // No --new-address was given, so the first run left the unit at address 1, and this run finds
    // and passes it a second time.
    QVERIFY2(old.exitCode == 0, qPrintable(old.err));
    QVERIFY2(old.err.contains("provision --log FILE keeps the unit records in FILE for this release only"),
             qPrintable(old.err));
    const QList<QJsonObject> records = LogRecords(dir.filePath("old.jsonl"));
    QCOMPARE(records.size(), 1);
    // The outcome member shows that old.jsonl received a unit record and not the exchanges.
    QCOMPARE(records[0].value("outcome").toString(), "PASS");
}

// These mistakes have to be noticed before the port is used, as a unit could otherwise be left
// half set up. Two rows give provision's options to set and read, which must refuse them.
void TstSgctlStation::provisionRefusedBeforeAnythingIsWritten_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("file");  // unit.json
    QTest::addColumn<QString>("message");

    // A sound file for the rows that test the arguments, so the refusal can only come from the
    // arguments.
    const QByteArray good(R"({"pwm-volt": 12})");
    QTest::newRow("no file") << QStringList{"provision"} << good << "--from FILE";
    QTest::newRow("standard input") << QStringList{"provision", "--from", "-"} << good << "give a file";
    QTest::newRow("NAME=VALUE") << QStringList{"provision", "--from", "unit.json", "pwm-volt=5"} << good
                                << "put the values in the file";
    QTest::newRow("the file names nothing") << QStringList{"provision", "--from", "unit.json"}
                                            << QByteArray("{}") << "unit.json: the file names no parameter";
    QTest::newRow("a typo in the file, named with the file")
        << QStringList{"provision", "--from", "unit.json"}
        << QByteArray(R"({"pwm-volt": 12, "pwm-dutty": 5})") << "unit.json: unknown parameter \"pwm-dutty\"";
    // Many JSON parsers quietly keep the last of two equal keys, which would turn this file into
    // 13. It is refused instead, since nothing tells which value was meant.
    QTest::newRow("a key given twice")
        << QStringList{"provision", "--from", "unit.json"}
        << QByteArray(R"({"pwm-volt": 12, "pwm-volt": 13})") << "unit.json: \"pwm-volt\" is given twice";
    QTest::newRow("a negative duty") << QStringList{"provision", "--from", "unit.json"}
                                     << QByteArray(R"({"pwm-duty": -5})") << "negative pwm-duty";
    QTest::newRow("--new-address 0") << QStringList{"provision", "--from", "unit.json", "--new-address", "0"}
                                     << good << "--new-address \"0\"";
    // Units arrive at address 1, so moving them there would change nothing, and the next unit
    // would meet the last one at the same address.
    QTest::newRow("--new-address the factory address")
        << QStringList{"provision", "--from", "unit.json", "--new-address", "1"} << good << "leave it out";
    QTest::newRow("--count 0") << QStringList{"provision", "--from", "unit.json", "--count", "0"} << good
                               << "--count \"0\"";
    QTest::newRow("--output maybe") << QStringList{"provision", "--from", "unit.json", "--output", "maybe"}
                                    << good << "--output takes on or off";
    QTest::newRow("--count with set")
        << QStringList{"set", "pwm-volt=5", "--count", "2"} << good << "belong to provision";
    QTest::newRow("--verify with read") << QStringList{"read", "--verify"} << good << "--verify belongs to";
    // The log is tried before the first unit, so that no unit is set up without a record. The
    // expected text stops after the colon because the system's own wording of the reason follows.
    QTest::newRow("a log where no file can be made")
        << QStringList{"provision", "--from", "unit.json", "--log", "no/such/dir/units.log"} << good
        << "no/such/dir/units.log: ";
}

// Besides exit code 2 and the message, standard output has to be empty, so that a script reading
// it never mistakes a refusal for a result.
void TstSgctlStation::provisionRefusedBeforeAnythingIsWritten() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, file);
    QFETCH(QString, message);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), file));

    const Run run = Sgctl(QStringList{"--port", sim.Link()} + args, dir.path());

    QVERIFY2(run.exitCode == 2, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
    // The module heard nothing at all: the one request is the test's own read.
    QCOMPARE(Sgctl({"--port", sim.Link(), "read"}, dir.path()).exitCode, 0);
    // The test's own read serves as an end mark: anything the refused run had sent would stand
    // before it in the list. This proves the silence without waiting for some time to pass.
    QCOMPARE(SimRequests(sim, 1), QStringList{ReadAllRequest(1)});
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc file has to be included
// after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstSgctlStation)
#include "tst_sgctl_station.moc"
