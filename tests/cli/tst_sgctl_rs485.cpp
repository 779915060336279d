// sgctl and an on-board RS-485 port: --rs485, --rts and --dtr refused on a pseudo-terminal by the kernel's
// own driver, told once however often a scan opens the port, and the exchange going on; the options'
// refusals; and `sgctl ports` beside an on-board UART's driver that stands in for a pseudo-terminal
// (uart_driver.h), in this process, with the RS-485 state each driver reports.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include "cli/commands.h"
#include "cli_support.h"
#include "device_tree.h"
#include "pty_pair.h"
#include "sim_process.h"
#include "uart_driver.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;
using sgpanel::test::DeviceTree;
using sgpanel::test::PtyPair;

class TstSgctlRs485 : public QObject {
    Q_OBJECT
private slots:
    void refusedOnAPtyToldOnce_data();
    void refusedOnAPtyToldOnce();
    void optionsRefused_data();
    void optionsRefused();
    void portsShowTheDriversState_data();
    void portsShowTheDriversState();

private:
    QTemporaryDir work_;
};

void TstSgctlRs485::refusedOnAPtyToldOnce_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("told");  // each exactly once on standard error, after "sgctl: LINK: "
    QTest::addColumn<QString>("out");       // a part of standard output
    QTest::addColumn<int>("requests");      // the module's requests at least

    // A scan at two rates opens the port twice.
    QTest::newRow("--rs485 --dtr on, scan at two rates -> each refusal once, the module found")
        << QStringList{"--rs485=rts-on-send,delay-after=1",
                       "--dtr",
                       "on",
                       "scan",
                       "--addrs",
                       "1",
                       "--bauds",
                       "9600,19200"}
        << QStringList{"this port's driver cannot switch RS-485 direction",
                       "this port's driver cannot set DTR"}
        << "1 module found" << 2;
    QTest::newRow("--rts off, read --json -> refused once, the module read")
        << QStringList{"--rts", "off", "--json", "read"} << QStringList{"this port's driver cannot set RTS"}
        << "\"pwm-volt\":" << 1;
}

void TstSgctlRs485::refusedOnAPtyToldOnce() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, told);
    QFETCH(QString, out);
    QFETCH(int, requests);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl(QStringList{"--port", sim.Link()} + args, work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    for (const QString& note : told) {
        const QString line = "sgctl: " + sim.Link() + ": " + note + "\n";
        QVERIFY2(run.err.count(line) == 1, qPrintable(note + " in:\n" + run.err));
    }
    QCOMPARE(run.err.count('\n'), told.size());
    QVERIFY(SimRequests(sim, requests).size() >= requests);
}

void TstSgctlRs485::optionsRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("--rs485=sideways") << QStringList{"--rs485=sideways", "read"}
                                      << "sgctl: --rs485=sideways: give rts-on-send or rts-after-send";
    QTest::newRow("--rs485 with --rts")
        << QStringList{"--rs485", "--rts", "on", "read"} << "sgctl: --rts and --rs485 both drive RTS";
    QTest::newRow("--dtr yes") << QStringList{"--dtr", "yes", "read"} << "sgctl: --dtr yes: give on or off";
}

void TstSgctlRs485::optionsRefused() {
    QFETCH(QStringList, args);
    QFETCH(QString, refusal);
    // A port that is not there: an option taken would have gone on to the open, and to exit 3.
    const Run run = Sgctl(QStringList{"--port", work_.filePath("no-such-port")} + args, work_.path());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.startsWith(refusal), qPrintable(run.err));
}

void TstSgctlRs485::portsShowTheDriversState_data() {
    QTest::addColumn<QString>("kind");         // what COM2 is: "uart", "usb" (an adapter) or "fifo"
    QTest::addColumn<uint>("supported");       // the UART's RS-485 flags; 0: none
    QTest::addColumn<QList<uint>>("holding");  // what its driver holds: flags, delay before, delay after
    QTest::addColumn<QString>("shown");        // among the line's parts
    QTest::addColumn<QString>("rs485");        // the JSON's "rs485"; empty: null
    QTest::addColumn<QString>("polarity");     // empty: null
    QTest::addColumn<QList<int>>("delays");    // ms, before and after; empty: null
    QTest::addColumn<QStringList>("requests");

    const uint common = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
    QTest::newRow("on, rts-after-send, 2 and 1 ms")
        << "uart" << common << QList<uint>{SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND, 2, 1}
        << "RS-485 on (rts-after-send, delay-before 2 ms, delay-after 1 ms)"
        << "on"
        << "rts-after-send" << QList<int>{2, 1} << QStringList{"TIOCGRS485"};
    QTest::newRow("off") << "uart" << common << QList<uint>{0, 0, 0} << "RS-485 off"
                         << "off"
                         << "" << QList<int>{} << QStringList{"TIOCGRS485"};
    QTest::newRow("a UART without the mode")
        << "uart" << 0u << QList<uint>{0, 0, 0} << "no RS-485 in its driver"
        << "unsupported"
        << "" << QList<int>{} << QStringList{"TIOCGRS485"};
    // Opening a USB adapter pulses DTR, which resets some boards: it is not opened for the question.
    QTest::newRow("a USB adapter -> not asked, it switches direction itself")
        << "usb" << common << QList<uint>{SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, 0, 0}
        << "RS-485 switched by the adapter itself"
        << "in-adapter"
        << "" << QList<int>{} << QStringList{};
    QTest::newRow("a FIFO -> not a device")
        << "fifo" << common << QList<uint>{0, 0, 0} << "RS-485 not known (not a device)"
        << ""
        << "" << QList<int>{} << QStringList{};
}

void TstSgctlRs485::portsShowTheDriversState() {
    QFETCH(QString, kind);
    QFETCH(uint, supported);
    QFETCH(QList<uint>, holding);
    QFETCH(QString, shown);
    QFETCH(QString, rs485);
    QFETCH(QString, polarity);
    QFETCH(QList<int>, delays);
    QFETCH(QStringList, requests);
    PtyPair pty;
    DeviceTree tree;
    QVERIFY(pty.Ok() && tree.Ok());
    QVERIFY(tree.Plug("ttyUSB1", "A50285BI", pty.slave));
    QString device = kind == "usb" ? tree.Node("ttyUSB1") : pty.slave;
    if (kind == "fifo") {
        device = tree.Root() + "/fifo";
        QCOMPARE(::mkfifo(QFile::encodeName(device).constData(), 0600), 0);
    }
    sgpanel::test::UartDriver& driver = sgpanel::test::StandInFor(pty.slave);
    driver.supported = supported;
    driver.state.flags = holding[0];
    driver.state.delay_rts_before_send = holding[1];
    driver.state.delay_rts_after_send = holding[2];
    qputenv("SGPANEL_COM2", device.toUtf8());
    sgctl::Options options;
    const Printed listed = PrintedBy([&] { return sgctl::RunPorts(options, {}, tree.Root()); });
    options.json = true;
    const Printed listedJson = PrintedBy([&] { return sgctl::RunPorts(options, {}, tree.Root()); });
    qunsetenv("SGPANEL_COM2");
    sgpanel::test::Unplug();

    QCOMPARE(listed.status, 0);
    const QStringList rows = listed.out.split('\n', Qt::SkipEmptyParts);
    const qsizetype com2 = rows.indexOf(QRegularExpression("^COM2  .*"));
    QVERIFY2(com2 >= 0, qPrintable(listed.out));
    // The driver's state after what is known of the device and what pinned it.
    QVERIFY2(rows[com2].startsWith("COM2  " + device + " · "), qPrintable(rows[com2]));
    QVERIFY2(rows[com2].endsWith(" · set by SGPANEL_COM2 · " + shown), qPrintable(rows[com2]));

    QCOMPARE(listedJson.status, 0);
    const QStringList objects = listedJson.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 9);
    const QJsonObject port = QJsonDocument::fromJson(objects[1].toUtf8()).object();
    QCOMPARE(port["device"].toString(), device);
    QCOMPARE(port["rs485"].isNull() ? QString() : port["rs485"].toString(), rs485);
    QCOMPARE(port["rs485-polarity"].isNull() ? QString() : port["rs485-polarity"].toString(), polarity);
    QCOMPARE(port["rs485-delay-before-ms"].isNull(), delays.isEmpty());
    QCOMPARE(port["rs485-delay-after-ms"].isNull(), delays.isEmpty());
    if (!delays.isEmpty()) {
        QCOMPARE(port["rs485-delay-before-ms"].toInt(), delays[0]);
        QCOMPARE(port["rs485-delay-after-ms"].toInt(), delays[1]);
    }
    // After the keys that were there before, as a script reading the line by position finds them.
    qsizetype at = objects[1].indexOf("\"latency-fix\":");
    for (const char* key : {"rs485", "rs485-polarity", "rs485-delay-before-ms", "rs485-delay-after-ms"}) {
        const qsizetype next = objects[1].indexOf(QStringLiteral("\"%1\":").arg(key));
        QVERIFY2(at >= 0 && next > at, qPrintable(key + (": " + objects[1])));
        at = next;
    }
    // Asked twice (the lines, the JSON), and only ever asked: ports never sets a mode.
    QStringList twice = requests + requests;
    QCOMPARE(driver.requests, twice);
}

QTEST_GUILESS_MAIN(TstSgctlRs485)
#include "tst_sgctl_rs485.moc"
