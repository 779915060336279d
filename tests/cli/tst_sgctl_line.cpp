// sgctl on the lines operators really have, each played by sgsim: a traffic log written as the program
// runs and played back by sgsim --replay, an adapter named by its USB serial number in a device tree the
// test builds (handed to sgctl's session in this process) and renumbered between two reads. Every log
// line is read with Qt's own JSON parser.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include "cli/commands.h"
#include "cli/session.h"
#include "cli_support.h"
#include "device_tree.h"
#include "protocol/requests.h"
#include "serial/com_ports.h"
#include "serial/usb_adapters.h"
#include "sim_process.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;
using sgpanel::test::DeviceTree;

namespace {

constexpr int LogTimeoutMs = 60000;
// Far more than a module at 9600 baud needs; the exchange ends as soon as the reply is complete.
constexpr std::chrono::milliseconds ReadTimeout{2000};

// "01030000000EC40E" -> "01 03 00 00 00 0E C4 0E", as the trace shows bytes.
QString Spaced(const QString& hex) {
    QStringList pairs;
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2) pairs << hex.mid(i, 2);
    return pairs.join(QLatin1Char(' '));
}

// Every line of the log as an object; a line that is no complete JSON object fails the test.
QList<QJsonObject> LogLines(const QString& path) {
    QFile file(path);
    QList<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    const QByteArray all = file.readAll();
    if (!all.isEmpty() && !all.endsWith('\n'))
        return {};
    for (const QByteArray& line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("not a JSON object: %s", line.constData());
            return {};
        }
        lines << doc.object();
    }
    return lines;
}

// The bytes sgsim wrote, as its "tx" lines show them, once `atLeast` have come.
QStringList SimAnswers(SimProcess& sim, int atLeast) {
    for (int n = 0, index = -1; n < atLeast && (index = sim.WaitForTrace("tx ", index + 1)) >= 0; ++n) {
    }
    QStringList answers;
    for (const QString& line : sim.Trace()) {
        if (line.startsWith(QLatin1String("tx ")))
            answers << line.mid(3).section(QLatin1String(" ("), 0, 0);
    }
    return answers;
}

}  // namespace

class TstSgctlLine : public QObject {
    Q_OBJECT
private slots:
    void echoingAdapter_data();
    void echoingAdapter();
    void scanOverAnEchoingLine();
    void trafficLog();
    void faultReplayedAtTheDesk_data();
    void faultReplayedAtTheDesk();
    void unwritableLogSaidOnce_data();
    void unwritableLogSaidOnce();
    void logSurvivesKill();
    void adapterBySerialNumber();
    void portsShowTheAdapter();

private:
    QTemporaryDir work_;
};

void TstSgctlLine::echoingAdapter_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");         // a line standard output holds (exit 0)
    QTest::addColumn<QString>("message");     // what standard error holds (exit 1)
    QTest::addColumn<QStringList>("frames");  // every request, as libmodbus lays it out
    // Per request, whether what came is known for the line's echo. A copy alone of a write of one
    // register on a line not yet known to echo is not: it is also the very reply.
    QTest::addColumn<QList<bool>>("echoSeen");

    const QStringList echo{"--line-echo"};
    const QStringList echoOnly{"--line-echo", "--silent"};
    const QString onlyEcho = "no reply: only the line's echo of the request came";
    QList<int> oneField{125, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1};
    const QString readOutput = ReadOutputRequest(1);
    QTest::newRow("read: echo, then the reply -> the fields")
        << echo << QStringList{"read"} << 0 << "pwm-volt=10.0"
        << "" << QStringList{ReadAllRequest(1)} << QList<bool>{true};
    QTest::newRow("set: echo before each reply -> written")
        << echo << QStringList{"set", "pwm-volt=12.5"} << 0 << "pwm-volt=12.5"
        << "" << QStringList{ReadAllRequest(1), SetAllRequest(1, oneField)} << QList<bool>{true, true};
    // The line's echo is not known before the output: a read of register 13 goes first and shows it, so
    // the copy in front of the output's reply is taken for the echo it is.
    QTest::newRow("output on: the read shows the echo, then echo and reply -> done")
        << QStringList{"--line-echo", "--burst", "20"} << QStringList{"output", "on"} << 0 << "output=on"
        << "" << QStringList{readOutput, OutputRequest(1, 1)} << QList<bool>{true, true};
    QTest::newRow("address: echoed broadcast, then the read at the new address")
        << echo << QStringList{"address", "9"} << 0 << "address=9"
        << "" << QStringList{AddressChangeRequest(9), ReadAllRequest(9)} << QList<bool>{false, true};
    QTest::newRow("read, module silent: only the echo -> no reply")
        << echoOnly << QStringList{"--timeout", "300", "read"} << 1 << "" << onlyEcho
        << QStringList{ReadAllRequest(1)} << QList<bool>{true};
    QTest::newRow("set, module silent: only the echo of the read -> nothing written")
        << echoOnly << QStringList{"--timeout", "300", "set", "pwm-volt=12.5"} << 1 << "" << onlyEcho
        << QStringList{ReadAllRequest(1)} << QList<bool>{true};
    // The echo of a write of one register is byte for byte its reply: the write is not sent on a line
    // whose echo the read could not show, so an echo is never taken for the module's answer.
    QTest::newRow("output on, module silent: the read gets only the echo, nothing switched")
        << echoOnly << QStringList{"--timeout", "300", "output", "on"} << 1 << ""
        << "output at address 1 is not switched" << QStringList{readOutput} << QList<bool>{true};
    // A line that echoes nothing: the read shows it clean, and the copy is the module's reply.
    QTest::newRow("output on, no echo: the read first, then the write")
        << QStringList{} << QStringList{"output", "on"} << 0 << "output=on"
        << "" << QStringList{readOutput, OutputRequest(1, 1)} << QList<bool>{false, false};
    QTest::newRow("output off, no echo: the read first, then the write")
        << QStringList{"--regs", "100,0,1000,50,0,10,10,50,500,400,50,1,1,1"} << QStringList{"output", "off"}
        << 0 << "output=off"
        << "" << QStringList{readOutput, OutputRequest(1, 0)} << QList<bool>{false, false};
}

void TstSgctlLine::echoingAdapter() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, message);
    QFETCH(QStringList, frames);
    QFETCH(QList<bool>, echoSeen);

    SimProcess sim(simArgs);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString log = work_.filePath("echo.jsonl");
    QFile::remove(log);
    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--trace", "--log", log} + args, work_.path());

    QVERIFY2(run.exitCode == exitCode, qPrintable(QString::number(run.exitCode) + ": " + run.err));
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QCOMPARE(run.Sent(), frames);
    // The trace shows each echo for what it is, and the log keeps it apart from the reply.
    QCOMPARE(run.err.count(QRegularExpression("^Echo: ", QRegularExpression::MultilineOption)),
             echoSeen.count(true));
    const QList<QJsonObject> lines = LogLines(log);
    QCOMPARE(lines.size(), frames.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (echoSeen[i])
            QCOMPARE(lines[i]["echo"].toString(), Spaced(frames[i]));
        else
            QVERIFY(lines[i]["echo"].isNull());
        if (simArgs.contains("--line-echo"))
            QVERIFY(lines[i]["received"].toString().startsWith(Spaced(frames[i])));
    }
    if (exitCode != 0)
        QCOMPARE(lines.back()["verdict"].toString(), QStringLiteral("echo-only"));
}

void TstSgctlLine::scanOverAnEchoingLine() {
    // Every address hands back its echo; only the module's address answers behind it.
    SimProcess sim({"--line-echo", "--addr", "2"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl({"--port", sim.Link(), "scan", "--addrs", "1-3"}, work_.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains("address 2 at 9600 baud: "), qPrintable(run.out));
    QVERIFY2(run.out.contains("1 module found"), qPrintable(run.out));
    // The echo at an empty address is silence, not a fault to report.
    QCOMPARE(run.err, QString());
}

void TstSgctlLine::trafficLog() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString log = work_.filePath("traffic.jsonl");
    QFile::remove(log);

    // Two runs append to one log.
    QCOMPARE(Sgctl({"--port", sim.Link(), "--log", log, "read"}, work_.path()).exitCode, 0);
    QCOMPARE(Sgctl({"--port", sim.Link(), "--log", log, "output", "on"}, work_.path()).exitCode, 0);

    // The output written once a read of register 13 has shown the line's echo: three exchanges.
    const QList<QJsonObject> lines = LogLines(log);
    QCOMPARE(lines.size(), 3);
    const QStringList answers = SimAnswers(sim, 3);
    QCOMPARE(answers.size(), 3);
    const QStringList commands{"read", "output", "output"};
    const QStringList sent{Spaced(ReadAllRequest(1)), Spaced(ReadOutputRequest(1)),
                           Spaced(OutputRequest(1, 1))};
    static const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");
    for (int i = 0; i < 3; ++i) {
        const QJsonObject& line = lines[i];
        QVERIFY2(iso.match(line["time"].toString()).hasMatch(), qPrintable(line["time"].toString()));
        QCOMPARE(line["port"].toString(), sim.Link());
        QCOMPARE(line["command"].toString(), commands[i]);
        QCOMPARE(line["sent"].toString(), sent[i]);
        QCOMPARE(line["received"].toString(), answers[i]);
        QCOMPARE(line["verdict"].toString(), QStringLiteral("good"));
        QCOMPARE(line["why"].toString(), QString());
        QVERIFY(line["echo"].isNull());
        QVERIFY(line["first_byte_ms"].isDouble());
        QVERIFY(line["first_byte_ms"].toDouble() >= 0 && line["first_byte_ms"].toDouble() < 5000);
    }
    // Written in order, a microsecond clock: the second exchange is later than the first.
    QVERIFY(lines[0]["time"].toString() < lines[1]["time"].toString());
}

void TstSgctlLine::faultReplayedAtTheDesk_data() {
    QTest::addColumn<QStringList>("fault");  // what the line in the field did
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("message");

    QTest::newRow("damaged checksum") << QStringList{"--corrupt"} << "bad-checksum"
                                      << "damaged checksum";
    QTest::newRow("exception 4") << QStringList{"--exception", "4"} << "exception"
                                 << "exception code 4 (server device failure)";
    QTest::newRow("silence") << QStringList{"--silent"} << "silence"
                             << "no reply: the line stayed silent for 300 ms";
    QTest::newRow("reply cut short") << QStringList{"--split", "2000"} << "wrong-length"
                                     << "wrong length: 16 bytes came, the reply has 33";
}

void TstSgctlLine::faultReplayedAtTheDesk() {
    QFETCH(QStringList, fault);
    QFETCH(QString, verdict);
    QFETCH(QString, message);
    const QString field = work_.filePath("field.jsonl");
    const QString desk = work_.filePath("desk.jsonl");
    QFile::remove(field);
    QFile::remove(desk);
    const QStringList read{"--timeout", "300", "read"};

    Run there;
    QString fieldLink;
    {
        SimProcess sim(fault);
        QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
        fieldLink = sim.Link();
        there = Sgctl(QStringList{"--port", fieldLink, "--log", field} + read, work_.path());
    }
    QCOMPARE(there.exitCode, 1);
    QVERIFY2(there.err.contains(message), qPrintable(there.err));
    const QList<QJsonObject> logged = LogLines(field);
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0]["verdict"].toString(), verdict);
    QVERIFY2(logged[0]["why"].toString().contains(message), qPrintable(logged[0]["why"].toString()));

    // At the desk a module of its own answers from the field's log, and sgctl meets the same fault.
    SimProcess replay({"--replay", field});
    QVERIFY2(replay.Ready(), qPrintable(replay.Errors()));
    const Run here = Sgctl(QStringList{"--port", replay.Link(), "--log", desk} + read, work_.path());
    QCOMPARE(here.exitCode, there.exitCode);
    // The same words, but for the port's name.
    QCOMPARE(QString(here.err).replace(replay.Link(), "LINK"), QString(there.err).replace(fieldLink, "LINK"));
    const QList<QJsonObject> again = LogLines(desk);
    QCOMPARE(again.size(), 1);
    QCOMPARE(again[0]["received"], logged[0]["received"]);
    QCOMPARE(again[0]["verdict"], logged[0]["verdict"]);
}

void TstSgctlLine::unwritableLogSaidOnce_data() {
    QTest::addColumn<QString>("log");
    QTest::newRow("in a folder that is not there -> cannot be opened") << "/nonexistent-folder/traffic.jsonl";
    QTest::newRow("/dev/full -> every write refused") << "/dev/full";
}

void TstSgctlLine::unwritableLogSaidOnce() {
    QFETCH(QString, log);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // A scan makes several exchanges: the module at 1 answers, 2 and 3 are silent.
    const Run run = Sgctl({"--port", sim.Link(), "--log", log, "scan", "--addrs", "1-3"}, work_.path());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("address 1 at 9600 baud:"), qPrintable(run.out));
    QCOMPARE(run.err.count(QStringLiteral("the traffic log %1 cannot be written").arg(log)), 1);
    QVERIFY2(run.err.contains("going on without it"), qPrintable(run.err));
}

void TstSgctlLine::logSurvivesKill() {
    SimProcess sim({"--addr", "247"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString log = work_.filePath("killed.jsonl");
    QFile::remove(log);
    QProcess sgctl;
    sgctl.setWorkingDirectory(work_.path());
    sgctl.start(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "--log", log, "scan", "--addrs", "1-247"});
    QVERIFY(sgctl.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(log).size() >= 3, LogTimeoutMs);
    ::kill(static_cast<pid_t>(sgctl.processId()), SIGKILL);
    QVERIFY(sgctl.waitForFinished());
    // Every exchange logged before the kill is there as a whole line, in order.
    const QList<QJsonObject> lines = LogLines(log);
    QVERIFY(lines.size() >= 3);
    for (int i = 0; i < lines.size(); ++i) {
        QCOMPARE(lines[i]["sent"].toString(), Spaced(ReadAllRequest(i + 1)));
        QCOMPARE(lines[i]["verdict"].toString(), QStringLiteral("silence"));
        QVERIFY(lines[i]["first_byte_ms"].isNull());
    }
}

void TstSgctlLine::adapterBySerialNumber() {
    // Two modules told apart by their PWM voltage, each behind an adapter of its own. sgctl's own
    // session, in this process, looks adapters up in the test's device tree.
    SimProcess ours({"--regs", "125"});
    SimProcess other({"--regs", "240"});
    QVERIFY2(ours.Ready() && other.Ready(), qPrintable(ours.Errors() + other.Errors()));
    DeviceTree tree;
    QVERIFY(tree.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", ours.Link()));
    const QString log = work_.filePath("usb.jsonl");
    QFile::remove(log);
    // A read as `sgctl --port PORT read` makes it: the pwm-volt register (tenths of a volt) of the reply.
    const auto pwmVolt = [&tree](const QString& port, QString* why) -> std::optional<std::uint16_t> {
        sgctl::Session session(false, tree.Root());
        if (!session.Open(sgctl::ChoosePort(port), QStringLiteral("9600"), why))
            return std::nullopt;
        const sgctl::Outcome outcome = session.Exchange(*sgpanel::BuildReadAllRequest("1"), ReadTimeout);
        *why = outcome.message;
        if (!outcome.Good() || outcome.registers.empty())
            return std::nullopt;
        return outcome.registers.front();
    };
    QString why;
    sgctl::Session::LogTrafficTo(log, QStringLiteral("read"));

    QCOMPARE(pwmVolt("usb:A50285BI", &why), std::optional<std::uint16_t>(125));

    // Replugged after the other adapter: ttyUSB0 is now the other module.
    tree.Unplug("ttyUSB0");
    QVERIFY(tree.Plug("ttyUSB0", "FT9XK2LQ", other.Link()));
    QVERIFY(tree.Plug("ttyUSB1", "A50285BI", ours.Link()));
    QCOMPARE(pwmVolt("usb:A50285BI", &why), std::optional<std::uint16_t>(125));
    sgctl::Session::LogTrafficTo(work_.filePath("by-number.jsonl"), QStringLiteral("read"));
    QCOMPARE(pwmVolt(tree.Node("ttyUSB0"), &why), std::optional<std::uint16_t>(240));

    // The log names the device each run reached.
    const QList<QJsonObject> lines = LogLines(log);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0]["port"].toString(), tree.Node("ttyUSB0"));
    QCOMPARE(lines[1]["port"].toString(), tree.Node("ttyUSB1"));

    // Unplugged: the port cannot be opened, and the message says which adapter is missing.
    tree.Unplug("ttyUSB1");
    QCOMPARE(pwmVolt("usb:A50285BI", &why), std::nullopt);
    QVERIFY2(why.contains("(usb:A50285BI: no USB adapter with the serial number A50285BI is plugged in "
                          "(there are: FT9XK2LQ))"),
             qPrintable(why));

    // The program itself, on this machine's own devices: no adapter has this serial number, so the port
    // cannot be opened (exit 3), and the message names the missing adapter.
    const Run gone = Sgctl({"--port", "usb:SGPANEL-TEST-NONE", "read"}, work_.path());
    QCOMPARE(gone.exitCode, 3);
    QVERIFY2(gone.err.contains("(usb:SGPANEL-TEST-NONE: no USB adapter with the serial number "
                               "SGPANEL-TEST-NONE is plugged in"),
             qPrintable(gone.err));
}

void TstSgctlLine::portsShowTheAdapter() {
    // COM3 pinned to an adapter by its serial number; its latency timer is the FTDI default. What
    // `sgctl ports` prints for it, from the look-ups it is made of, handed the test's device tree.
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    DeviceTree tree;
    QVERIFY(tree.Ok());
    QVERIFY(tree.Plug("ttyUSB2", "A50285BI", sim.Link(), 16));
    const QString rule =
        R"(ACTION=="add", SUBSYSTEM=="usb-serial", DRIVER=="ftdi_sio", ATTR{latency_timer}="1")";
    qputenv("SGPANEL_COM3", "usb:A50285BI");
    const QStringList tip = sgpanel::DescribeComPort(3, tree.Root()).split('\n');
    // The facts the program's lines are made of, from the same look-ups.
    const sgpanel::ComPortFacts facts = sgpanel::LookAtComPorts(tree.Root()).at(2);
    // The command's own lines, handed the same tree.
    sgctl::Options options;
    const Printed listed = PrintedBy([&] { return sgctl::RunPorts(options, {}, tree.Root()); });
    options.json = true;
    const Printed listedJson = PrintedBy([&] { return sgctl::RunPorts(options, {}, tree.Root()); });
    qunsetenv("SGPANEL_COM3");

    QCOMPARE(listed.status, 0);
    {
        const QStringList rows = listed.out.split('\n', Qt::SkipEmptyParts);
        const qsizetype com3 = rows.indexOf(QRegularExpression("^COM3  .*"));
        QVERIFY2(com3 >= 0 && com3 + 3 < rows.size(), qPrintable(listed.out));
        QVERIFY2(rows[com3].startsWith("COM3  usb:A50285BI · " + tree.Node("ttyUSB2") + " · "),
                 qPrintable(rows[com3]));
        QVERIFY2(rows[com3].contains(" · serial A50285BI (usb:A50285BI) · set by SGPANEL_COM3"),
                 qPrintable(rows[com3]));
        QVERIFY2(rows[com3 + 1].startsWith("      latency_timer 16 ms: "), qPrintable(rows[com3 + 1]));
        // The rule alone on its line, to be copied whole.
        QCOMPARE(rows[com3 + 2], "      " + rule);
        QVERIFY2(rows[com3 + 3].startsWith("COM4  "), qPrintable(rows[com3 + 3]));
    }
    QCOMPARE(listedJson.status, 0);
    {
        const QStringList objects = listedJson.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(objects.size(), 9);
        const QJsonObject port = QJsonDocument::fromJson(objects[2].toUtf8()).object();
        QCOMPARE(port["device"].toString(), QStringLiteral("usb:A50285BI"));
        QCOMPARE(port["usb-serial"].toString(), QStringLiteral("A50285BI"));
        QCOMPARE(port["latency-timer-ms"].toInt(), 16);
        QCOMPARE(port["latency-fix"].toString(), rule);
        QVERIFY2(!port["description"].toString().contains('\n'), qPrintable(port["description"].toString()));
        // The other COM numbers have no adapter.
        QVERIFY(QJsonDocument::fromJson(objects[3].toUtf8()).object()["usb-serial"].isNull());
    }
    QVERIFY(facts.usb && facts.usb->serial == QStringLiteral("A50285BI"));
    QCOMPARE(facts.pinnedBy, QStringLiteral("SGPANEL_COM3"));
    QCOMPARE(facts.advice, tip.mid(1).join('\n'));
    QCOMPARE(tip.size(), 3);
    QVERIFY2(tip[0].startsWith("usb:A50285BI · " + tree.Node("ttyUSB2") + " · "), qPrintable(tip[0]));
    QVERIFY2(tip[0].contains(" · serial A50285BI (usb:A50285BI) · set by SGPANEL_COM3"), qPrintable(tip[0]));
    QVERIFY2(tip[1].startsWith("latency_timer 16 ms: "), qPrintable(tip[1]));
    // The rule alone on its line, to be copied whole.
    QCOMPARE(tip[2], rule);
    const std::optional<sgpanel::UsbAdapter> usb = sgpanel::UsbAdapterOf("usb:A50285BI", tree.Root());
    QVERIFY(usb.has_value());
    QCOMPARE(usb->serial, QStringLiteral("A50285BI"));
    QCOMPARE(usb->latencyMs, std::optional<int>(16));
    QCOMPARE(sgpanel::LatencyRule(*usb), rule);

    // The program itself, on this machine's devices, where no adapter has that serial number: the row
    // names the pin and says the adapter is missing, and the JSON has no adapter to describe.
    const QStringList env{"SGPANEL_COM3=usb:A50285BI"};
    const Run lines = Sgctl({"ports"}, work_.path(), {}, env);
    QVERIFY2(lines.exitCode == 0, qPrintable(lines.err));
    const QStringList rows = lines.out.split('\n', Qt::SkipEmptyParts);
    const qsizetype com3 = rows.indexOf(QRegularExpression("^COM3  .*"));
    QVERIFY2(com3 >= 0 && com3 + 1 < rows.size(), qPrintable(lines.out));
    QVERIFY2(rows[com3].startsWith("COM3  usb:A50285BI · no USB adapter with the serial number A50285BI is "
                                   "plugged in"),
             qPrintable(rows[com3]));
    QVERIFY2(rows[com3].endsWith(" · set by SGPANEL_COM3"), qPrintable(rows[com3]));
    QVERIFY2(rows[com3 + 1].startsWith("COM4  "), qPrintable(rows[com3 + 1]));

    const Run json = Sgctl({"ports", "--json"}, work_.path(), {}, env);
    QVERIFY2(json.exitCode == 0, qPrintable(json.err));
    const QStringList objects = json.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 9);
    const QJsonObject port = QJsonDocument::fromJson(objects[2].toUtf8()).object();
    QCOMPARE(port["device"].toString(), QStringLiteral("usb:A50285BI"));
    QVERIFY(port["usb-serial"].isNull());
    QVERIFY(port["latency-timer-ms"].isNull());
    QVERIFY(port["latency-fix"].isNull());
    QVERIFY2(!port["description"].toString().contains('\n'), qPrintable(port["description"].toString()));
    // The keys in their order, as a script reading the line by position finds them.
    qsizetype at = -1;
    for (const char* key : {"com", "device", "description", "pinned-by", "com.txt", "usb-serial",
                            "latency-timer-ms", "latency-fix"}) {
        const qsizetype next = objects[2].indexOf(QStringLiteral("\"%1\":").arg(key));
        QVERIFY2(next > at, qPrintable(key + (": " + objects[2])));
        at = next;
    }
    QVERIFY(QJsonDocument::fromJson(objects[3].toUtf8()).object()["usb-serial"].isNull());
}

QTEST_GUILESS_MAIN(TstSgctlLine)
#include "tst_sgctl_line.moc"
