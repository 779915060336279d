// USB adapters named by their serial number (usb:SERIAL) in a device tree the test builds: found afresh at
// every open, whatever number the adapter comes back under; the refusals; the tooltip's serial and its
// latency advice; the low-latency request on open.

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QTest>

#include "device_tree.h"
#include "pty_pair.h"
#include "serial/com_ports.h"
#include "serial/device_port_io.h"
#include "serial/qt_serial_port_io.h"
#include "serial/serial_link.h"
#include "serial/usb_adapters.h"

using sgpanel::DevicePortIo;
using sgpanel::OpenFailure;
using sgpanel::QtSerialPortIo;
using sgpanel::SerialLink;
using sgpanel::test::DeviceTree;

namespace {

// Upper limit for the QTRY checks, which poll while the event loop runs: a passing check ends as
// soon as its bytes arrive, so only a failing one waits the full 5 s.
constexpr int ArrivalTimeoutMs = 5000;

const sgpanel::LineSettings Line{9600, 'N', 8, 1};

using Pty = sgpanel::test::PtyPair;

}  // namespace

// Qt Test runs a slot once for each row its `_data` partner adds. Trees, ptys and ports are
// locals, built anew for each row; the COM pin that `tooltip` sets is not, so that test has to
// clear it itself.
class TstUsbAdapters : public QObject {
    Q_OBJECT
private slots:
    void followsTheAdapterAcrossRenumbering();
    void refused_data();
    void refused();
    void tooltip_data();
    void tooltip();
    void lowLatencyAskedOfUsbAdaptersOnly_data();
    void lowLatencyAskedOfUsbAdaptersOnly();
};

void TstUsbAdapters::followsTheAdapterAcrossRenumbering() {
    DeviceTree tree;
    // Each pty plays one adapter for the whole test, whatever node name leads to it, so the bytes
    // it gathers tell which adapter was really reached.
    Pty a, b;
    QVERIFY(tree.Ok() && a.Ok() && b.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", a.slave));
    QVERIFY(tree.Plug("ttyUSB1", "FT9XK2LQ", b.slave));

    // The same port, link and address serve both opens; nothing is rebuilt after the replug, so a
    // node remembered from the first open would show in the second.
    DevicePortIo io(tree.Root());
    SerialLink link(io);
    const QString address = QStringLiteral("usb:FT9XK2LQ");
    const std::vector<std::uint8_t> frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E};
    const QByteArray bytes(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(frame.size()));

    QCOMPARE(link.Open(address, Line), std::nullopt);
    QVERIFY(link.IsOpen());
    // The port reports the node it resolved the serial to, not the `usb:` text it was given.
    QCOMPARE(io.OpenedDevice(), tree.Node("ttyUSB1"));
    QVERIFY(link.Write(frame));
    QTRY_COMPARE_WITH_TIMEOUT(b.Gathered(), bytes, ArrivalTimeoutMs);
    link.Close();
    QVERIFY(!link.IsOpen());

    // Both replugged, the other one first: the numbers swap, and ttyUSB1 is now the other adapter.
    tree.Unplug("ttyUSB0");
    // Both names have to be free before either is plugged again, since each adapter takes the name
    // the other had.
    tree.Unplug("ttyUSB1");
    QVERIFY(tree.Plug("ttyUSB0", "FT9XK2LQ", b.slave));
    QVERIFY(tree.Plug("ttyUSB1", "A50285BI", a.slave));

    // With no match, `value_or` yields an adapter with a default `device`, so the comparison fails
    // with a readable message instead of reading an empty optional.
    QCOMPARE(sgpanel::UsbAdapterOf("usb:FT9XK2LQ", tree.Root()).value_or(sgpanel::UsbAdapter{}).device,
             tree.Node("ttyUSB0"));
    QCOMPARE(link.Open(address, Line), std::nullopt);
    QVERIFY(link.IsOpen());
    QCOMPARE(io.OpenedDevice(), tree.Node("ttyUSB0"));
    QVERIFY(link.Write(frame));
    // `Gathered` keeps what came during the first open, so 8 bytes from then and 8 from now make
    // 16.
    QTRY_COMPARE_WITH_TIMEOUT(b.Gathered(), bytes + bytes, ArrivalTimeoutMs);
    // Checked once the second frame has arrived at `b`: had the link gone back to ttyUSB1, that
    // frame would be here.
    QCOMPARE(a.Gathered(), QByteArray());
}

void TstUsbAdapters::refused_data() {
    QTest::addColumn<QString>("address");
    // One adapter is plugged for each entry, numbered by position: {"0001", "0001"} becomes
    // ttyUSB0 and ttyUSB1.
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no adapter with that serial -> no such port, the serials present named")
        << "usb:Z9" << QStringList{"A50285BI", ""}
        << "no USB adapter with the serial number Z9 is plugged in (there are: A50285BI)";
    QTest::newRow("no adapter at all -> no such port")
        << "usb:A50285BI" << QStringList{} << "no USB adapter with the serial number A50285BI is plugged in";
    // The refusal has the same failure kind as a missing adapter; only the reason tells the two
    // apart.
    QTest::newRow("two adapters with one serial (cheap clones) -> refused, not a guess")
        << "usb:0001" << QStringList{"0001", "0001"} << "2 adapters have the serial number 0001";
    QTest::newRow("usb: without a serial")
        << "usb:" << QStringList{"A50285BI"} << "give the adapter's serial number after usb:";
}

void TstUsbAdapters::refused() {
    QFETCH(QString, address);
    QFETCH(QStringList, serials);
    QFETCH(QString, reason);

    DeviceTree tree;
    Pty pty;
    QVERIFY(tree.Ok() && pty.Ok());
    // All nodes may share one pty, because every row is refused before any byte could be sent.
    for (qsizetype i = 0; i < serials.size(); ++i)
        QVERIFY(tree.Plug(QStringLiteral("ttyUSB%1").arg(i), serials[i], pty.slave));
    DevicePortIo io(tree.Root());
    io.Select(address);
    // Selecting and configuring succeed even for an address that leads nowhere; the refusal is
    // expected from `Open`.
    QVERIFY(io.Configure({}, nullptr));
    const sgpanel::OpenOutcome outcome = io.Open();
    QCOMPARE(outcome.failure, OpenFailure::NoSuchPort);
    // Compared as a prefix, so the reason may carry more text after the expected part.
    QVERIFY2(outcome.reason.startsWith(reason), qPrintable(outcome.reason));
    QVERIFY(!io.IsOpen());
}

void TstUsbAdapters::tooltip_data() {
    QTest::addColumn<QString>("pin");  // "usb:…", or the node's name in the tree
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<int>("latencyMs");  // -1: the driver has no latency timer
    // One entry for each line of the tooltip, with `@` in place of the tree's root path.
    QTest::addColumn<QStringList>("lines");

    const QString rule =
        R"(ACTION=="add", SUBSYSTEM=="usb-serial", DRIVER=="ftdi_sio", ATTR{latency_timer}="1")";
    const QString slow =
        "latency_timer 16 ms: each reply waits up to 16 ms in the adapter. To set 1 ms for good, put this "
        "line "
        "into /etc/udev/rules.d/99-usb-serial-latency.rules and replug the adapter:";
    QTest::newRow("usb:SERIAL, 16 ms timer -> node, serial, the cost and the udev rule on a line of its own")
        << "usb:A50285BI" << true << 16
        << QStringList{"usb:A50285BI · @/dev/ttyUSB4 · serial A50285BI (usb:A50285BI) · set by --com", slow,
                       rule};
    QTest::newRow("usb:SERIAL, 1 ms timer -> no advice")
        << "usb:A50285BI" << true << 1
        << QStringList{"usb:A50285BI · @/dev/ttyUSB4 · serial A50285BI (usb:A50285BI) · set by --com"};
    QTest::newRow("usb:SERIAL, no latency timer (CDC-ACM) -> no advice")
        << "usb:A50285BI" << true << -1
        << QStringList{"usb:A50285BI · @/dev/ttyUSB4 · serial A50285BI (usb:A50285BI) · set by --com"};
    // Nothing is plugged in this row, so its 16 ms is never used.
    QTest::newRow("usb:SERIAL unplugged -> says so")
        << "usb:A50285BI" << false << 16
        << QStringList{
               "usb:A50285BI · no USB adapter with the serial number A50285BI is plugged in · set by "
               "--com"};
    QTest::newRow("pinned by its node -> the serial to pin it by, and the advice")
        << "ttyUSB4" << true << 16
        << QStringList{"@/dev/ttyUSB4 · serial A50285BI (usb:A50285BI) · set by --com", slow, rule};
}

void TstUsbAdapters::tooltip() {
    QFETCH(QString, pin);
    QFETCH(bool, plugged);
    QFETCH(int, latencyMs);
    QFETCH(QStringList, lines);

    DeviceTree tree;
    Pty pty;
    QVERIFY(tree.Ok() && pty.Ok());
    if (plugged) {
        QVERIFY(tree.Plug("ttyUSB4", "A50285BI", pty.slave,
                          latencyMs < 0 ? std::nullopt : std::optional<int>(latencyMs)));
    }
    sgpanel::PinComPort(3, pin.startsWith("usb:") ? pin : tree.Node(pin));
    const QString tip = sgpanel::DescribeComPort(3, tree.Root());
    // Cleared before the comparison, because a failing QCOMPARE returns at once and would leave
    // COM3 pinned for the next row.
    sgpanel::PinComPort(3, {});
    // The pty the node leads to is named after it, between node and serial.
    QString got = tip;
    // For example, "@/dev/ttyUSB4 · /dev/pts/7 · serial A50285BI" becomes "@/dev/ttyUSB4 · serial
    // A50285BI", which lets the rows hold fixed text though the pty's number varies.
    got.replace(tree.Root(), "@").replace(" · " + pty.slave, QString());
    QCOMPARE(got.split('\n'), lines);
}

void TstUsbAdapters::lowLatencyAskedOfUsbAdaptersOnly_data() {
    QTest::addColumn<bool>("usb");
    QTest::addColumn<QtSerialPortIo::LowLatency>("state");
    // A pseudo-terminal has no serial driver to take the flag: the refusal is the case a plain user meets
    // with a driver that has no low-latency mode, and the port must work all the same.
    QTest::newRow("USB adapter -> asked; refused here, the port works")
        << true << QtSerialPortIo::LowLatency::Refused;
    QTest::newRow("plain tty -> not asked") << false << QtSerialPortIo::LowLatency::NotAsked;
}

void TstUsbAdapters::lowLatencyAskedOfUsbAdaptersOnly() {
    QFETCH(bool, usb);
    QFETCH(QtSerialPortIo::LowLatency, state);

    DeviceTree tree;
    Pty pty;
    QVERIFY(tree.Ok() && pty.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", pty.slave));
    QtSerialPortIo io(tree.Root());
    // Both rows reach the same pty with the adapter plugged; only the path differs, so the path
    // alone decides whether low latency is asked for.
    io.Select(usb ? tree.Node("ttyUSB0") : pty.slave);
    QVERIFY(io.Configure({}, nullptr));
    // The open must succeed in both rows: a refused low-latency request is recorded in the state
    // and is not an open failure.
    QVERIFY(io.Open().Ok());
    QCOMPARE(io.LowLatencyState(), state);
    QVERIFY(io.Write("\x01\x03", nullptr));
    // Both bytes are non-zero on purpose: a QByteArray made from a plain string literal ends at
    // the first zero byte.
    QTRY_COMPARE_WITH_TIMEOUT(pty.Gathered(), QByteArray("\x01\x03"), ArrivalTimeoutMs);
    io.Close();
}

QTEST_GUILESS_MAIN(TstUsbAdapters)
#include "tst_usb_adapters.moc"
