// sgctl on the lines operators really have, each played by sgsim: a traffic log written as the program
// runs and played back by sgsim --replay, an adapter named by its USB serial number in a device tree the
// test builds and renumbered between two runs. Every log line is read with Qt's own JSON parser.

#include <signal.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "device_tree.h"
#include "sim_process.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;
using sgpanel::test::DeviceTree;

namespace {

constexpr int LogTimeoutMs = 60000;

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
    void trafficLog();
    void faultReplayedAtTheDesk_data();
    void faultReplayedAtTheDesk();
    void unwritableLogSaidOnce_data();
    void unwritableLogSaidOnce();
    void logSurvivesKill();
    void adapterBySerialNumber();

private:
    QTemporaryDir work_;
};

void TstSgctlLine::trafficLog() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString log = work_.filePath("traffic.jsonl");
    QFile::remove(log);

    // Two runs append to one log.
    QCOMPARE(Sgctl({"--port", sim.Link(), "--log", log, "read"}, work_.path()).exitCode, 0);
    QCOMPARE(Sgctl({"--port", sim.Link(), "--log", log, "output", "on"}, work_.path()).exitCode, 0);

    const QList<QJsonObject> lines = LogLines(log);
    QCOMPARE(lines.size(), 2);
    const QStringList answers = SimAnswers(sim, 2);
    QCOMPARE(answers.size(), 2);
    const QStringList commands{"read", "output"};
    const QStringList sent{Spaced(ReadAllRequest(1)), Spaced(OutputRequest(1, 1))};
    static const QRegularExpression iso(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d$)");
    for (int i = 0; i < 2; ++i) {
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
    {
        SimProcess sim(fault);
        QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
        there = Sgctl(QStringList{"--port", sim.Link(), "--log", field} + read, work_.path());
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
    QCOMPARE(here.err, there.err);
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
    // Two modules told apart by their PWM voltage, each behind an adapter of its own.
    SimProcess ours({"--regs", "125"});
    SimProcess other({"--regs", "240"});
    QVERIFY2(ours.Ready() && other.Ready(), qPrintable(ours.Errors() + other.Errors()));
    DeviceTree tree;
    QVERIFY(tree.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", ours.Link()));
    const QString log = work_.filePath("usb.jsonl");
    QFile::remove(log);
    const QStringList args{"--port", "usb:A50285BI", "--log", log, "read"};

    const Run first = Sgctl(args, work_.path());
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    QVERIFY2(first.out.contains("pwm-volt=12.5"), qPrintable(first.out));

    // Replugged after the other adapter: ttyUSB0 is now the other module.
    tree.Unplug("ttyUSB0");
    QVERIFY(tree.Plug("ttyUSB0", "FT9XK2LQ", other.Link()));
    QVERIFY(tree.Plug("ttyUSB1", "A50285BI", ours.Link()));
    const Run second = Sgctl(args, work_.path());
    QVERIFY2(second.exitCode == 0, qPrintable(second.err));
    QVERIFY2(second.out.contains("pwm-volt=12.5"), qPrintable(second.out));
    const Run byNumber = Sgctl({"--port", tree.Node("ttyUSB0"), "read"}, work_.path());
    QVERIFY2(byNumber.out.contains("pwm-volt=24.0"), qPrintable(byNumber.out));

    // The log names the device each run reached.
    const QList<QJsonObject> lines = LogLines(log);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0]["port"].toString(), tree.Node("ttyUSB0"));
    QCOMPARE(lines[1]["port"].toString(), tree.Node("ttyUSB1"));

    // Unplugged: the port cannot be opened, and the message says which adapter is missing.
    tree.Unplug("ttyUSB1");
    const Run gone = Sgctl(args, work_.path());
    QCOMPARE(gone.exitCode, 3);
    QVERIFY2(
        gone.err.contains("串口不存在！ (usb:A50285BI: no USB adapter with the serial number A50285BI is "
                          "plugged in (there are: FT9XK2LQ))"),
        qPrintable(gone.err));
}

QTEST_GUILESS_MAIN(TstSgctlLine)
#include "tst_sgctl_line.moc"
