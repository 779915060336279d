// The link's state machine over the scripted port: what it asks of the port, in which order, and what
// it reports (OpenChanged, the failure kinds, Lost). Expected settings strings and trace texts are the
// panel's worked figures.

#include <QSignalSpy>
#include <QTest>

#include "fake_port.h"
#include "serial/serial_link.h"

using sgpanel::LineSettings;
using sgpanel::LinkFailure;
using sgpanel::LinkFault;
using sgpanel::OpenFailure;
using sgpanel::OpenOutcome;
using sgpanel::SerialLink;
using sgpanel::test::FakePort;

// Runs a SerialLink over a FakePort and checks each result by direct comparison, with no waiting
// and no event loop, so signals have to reach their handlers inside the call that causes them. Rig
// wires the two together and records what the link announces, while the port keeps its own trace
// of calls, bytes written and opens. Data functions supply scripted outcomes, losses or
// deliveries, and the matching test feeds them in and compares both records. Tests that start from
// an open line call Rig::Open first, which empties the trace and the transitions so that only
// later steps are compared. The settings parser is tested by itself, without a rig.
Q_DECLARE_METATYPE(sgpanel::OpenOutcome)
Q_DECLARE_METATYPE(sgpanel::LineSettings)
Q_DECLARE_METATYPE(sgpanel::LinkFailure)

namespace {

// Device(3) gives "/dev/ttyFAKE3". Different numbers let a test tell which path was selected or
// named in a fault.
QString Device(int n) {
    return QStringLiteral("/dev/ttyFAKE%1").arg(n);
}

// A link on the scripted port.
struct Rig {
    // The handlers capture this, so a rig has to stay where it was built.
    Rig() : link(port) {
        QObject::connect(&link, &SerialLink::OpenChanged, [this](bool open) {
            transitions << open;
            // Checked inside the handler: IsOpen() must already give the new state when
            // OpenChanged goes out, so a listener may rely on either.
            QCOMPARE_EQ(link.IsOpen(), open);
        });
        QObject::connect(&link, &SerialLink::Lost, [this](const LinkFault& fault) {
            losses << fault;
            // Both states are sampled while Lost is being delivered; read after the call, they
            // could not show whether the closing came before the report or after it.
            openWhenLost << link.IsOpen();
            portOpenWhenLost << port.IsOpen();
        });
    }

    // Brings the link to an open line on Device(3). A failed check here leaves only this helper,
    // marking the test failed while the caller runs on.
    void Open() {
        QCOMPARE(link.Open(Device(3), LineSettings{}), std::nullopt);
        QVERIFY(link.IsOpen());
        // Drops the select, configure and open entries, so a later comparison with just "close"
        // holds.
        port.calls.clear();
        transitions.clear();
    }

    // Declared before link, which is constructed on it: members are built in this order and
    // destroyed in reverse, so the port outlives the link.
    FakePort port;
    SerialLink link;
    QList<bool> transitions;
    QList<LinkFault> losses;
    QList<bool> openWhenLost;
    QList<bool> portOpenWhenLost;
};

}  // namespace

// Each test builds its own Rig per data row, so no state carries over from one row to the next.
class TstSerialLink : public QObject {
    Q_OBJECT
private slots:
    void open_data();
    void open();
    void openFailure_data();
    void openFailure();
    void portLostWhileOpen_data();
    void portLostWhileOpen();
    void write();
    void receive_data();
    void receive();
    void parseSettingsString_data();
    void parseSettingsString();
};

void TstSerialLink::open_data() {
    QTest::addColumn<LineSettings>("settings");
    QTest::addColumn<QString>("configured");

    QTest::newRow("9600,N,8,1") << LineSettings{9600, 'N', 8, 1} << "configure 9600,N,8,1";
    QTest::newRow("19200,O,7,2") << LineSettings{19200, 'O', 7, 2} << "configure 19200,O,7,2";
}

// The first open must show no "close" in the trace, since nothing was open; the second must show
// one, with a false between the two trues.
void TstSerialLink::open() {
    QFETCH(LineSettings, settings);
    QFETCH(QString, configured);
    Rig rig;

    QCOMPARE(rig.link.Open(Device(3), settings), std::nullopt);

    // One open, which is the probe as well.
    QCOMPARE(rig.port.calls, (QStringList{"select " + Device(3), configured, "open"}));
    QVERIFY(rig.link.IsOpen());
    QCOMPARE(rig.link.DevicePath(), Device(3));
    QCOMPARE(rig.transitions, QList<bool>{true});

    // Opened again while open: closed first, then opened afresh.
    rig.port.calls.clear();
    QCOMPARE(rig.link.Open(Device(4), settings), std::nullopt);
    QCOMPARE(rig.port.calls, (QStringList{"close", "select " + Device(4), configured, "open"}));
    QCOMPARE(rig.transitions, (QList<bool>{true, false, true}));

    rig.link.Close();
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(!rig.port.IsOpen());
    QCOMPARE(rig.transitions, (QList<bool>{true, false, true, false}));
}

void TstSerialLink::openFailure_data() {
    QTest::addColumn<OpenOutcome>("outcome");
    QTest::addColumn<QString>("refuseConfigure");
    QTest::addColumn<LinkFailure>("kind");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("settingsRefused");

    QTest::newRow("no device at the path -> no such port")
        << OpenOutcome{OpenFailure::NoSuchPort, "No such file or directory"} << "" << LinkFailure::NoSuchPort
        << "No such file or directory" << false;
    QTest::newRow("held by another program -> already open")
        << OpenOutcome{OpenFailure::AlreadyOpen, "Device or resource busy"} << "" << LinkFailure::AlreadyOpen
        << "Device or resource busy" << false;
    QTest::newRow("permission denied -> other") << OpenOutcome{OpenFailure::Other, "Permission denied"} << ""
                                                << LinkFailure::Other << "Permission denied" << false;
    // The default outcome is never used in this row: configuring comes before opening, so the
    // refusal ends the attempt with zero open calls.
    QTest::newRow("settings refused -> other, the device never opened")
        << OpenOutcome{} << "baud rate not supported" << LinkFailure::Other << "baud rate not supported"
        << true;
}

void TstSerialLink::openFailure() {
    QFETCH(OpenOutcome, outcome);
    QFETCH(QString, refuseConfigure);
    QFETCH(LinkFailure, kind);
    QFETCH(QString, reason);
    QFETCH(bool, settingsRefused);
    Rig rig;
    // One scripted outcome is enough, because the link makes at most one open call per attempt.
    rig.port.openScript = {outcome};
    rig.port.refuseConfigure = refuseConfigure;

    const std::optional<LinkFault> fault = rig.link.Open(Device(4), LineSettings{});

    QVERIFY(fault.has_value());
    QCOMPARE(fault->kind, kind);
    QCOMPARE(fault->device, Device(4));
    QCOMPARE(fault->reason, reason);
    QCOMPARE(fault->settingsRefused, settingsRefused);
    QCOMPARE(fault->Details(), Device(4) + ": " + reason);
    QCOMPARE(rig.port.openCalls, settingsRefused ? 0 : 1);
    // The port is closed even after a failed attempt, including the one where it was never opened.
    QCOMPARE(rig.port.calls.last(), QStringLiteral("close"));
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(!rig.port.IsOpen());
    QVERIFY(rig.transitions.isEmpty());
    // A failed open is told through the return value alone; Lost is kept for a line that had been
    // open.
    QVERIFY(rig.losses.isEmpty());
}

void TstSerialLink::portLostWhileOpen_data() {
    QTest::addColumn<QStringList>("losses");
    QTest::addColumn<QString>("refuseWrite");
    QTest::addColumn<QString>("reason");

    QTest::newRow("adapter unplugged") << QStringList{"the device stopped delivering data"} << ""
                                       << "the device stopped delivering data";
    QTest::newRow("failure reported twice: told once")
        << QStringList{"Input/output error", "Input/output error"} << ""
        << "Input/output error";
    QTest::newRow("write refused") << QStringList{} << "Input/output error"
                                   << "Input/output error";
}

void TstSerialLink::portLostWhileOpen() {
    QFETCH(QStringList, losses);
    QFETCH(QString, refuseWrite);
    QFETCH(QString, reason);
    Rig rig;
    rig.Open();

    // In the row with two losses the second reaches a link that has already closed, and must add
    // neither a transition, a "close" nor a report.
    for (const QString& loss : losses) rig.port.Lose(loss);
    if (!refuseWrite.isEmpty()) {
        rig.port.refuseWrite = refuseWrite;
        QVERIFY(!rig.link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));
    }

    QCOMPARE(rig.transitions, QList<bool>{false});
    QCOMPARE(rig.port.calls, QStringList{"close"});
    QCOMPARE(rig.losses.size(), 1);
    QCOMPARE(rig.losses[0].kind, LinkFailure::Lost);
    QCOMPARE(rig.losses[0].device, Device(3));
    QCOMPARE(rig.losses[0].reason, reason);
    // Told over a line that already reads closed, with the port released.
    QCOMPARE(rig.openWhenLost, QList<bool>{false});
    QCOMPARE(rig.portOpenWhenLost, QList<bool>{false});
    // Writing after the loss returns false and reports nothing further, even in the row where the
    // port still refuses writes.
    QVERIFY(!rig.link.Write({0x01}));
    QCOMPARE(rig.losses.size(), 1);
}

void TstSerialLink::write() {
    Rig rig;
    // On a link never opened, a write fails quietly: no bytes reach the port and no loss is
    // reported.
    QVERIFY(!rig.link.Write({0x01, 0x03}));
    QVERIFY(rig.port.written.isEmpty());
    QVERIFY(rig.losses.isEmpty());

    rig.Open();
    QVERIFY(rig.link.Write({0x01, 0x06, 0x00, 0x0D, 0x00, 0x01, 0xD9, 0xC9}));
    // The eight bytes arrive at the port as one chunk, unaltered.
    QCOMPARE(rig.port.written, QList<QByteArray>{QByteArray::fromHex("0106000D0001D9C9")});
    QVERIFY(rig.link.IsOpen());
}

void TstSerialLink::receive_data() {
    QTest::addColumn<QList<QByteArray>>("deliveries");
    QTest::addColumn<QString>("receStr");
    QTest::addColumn<int>("receivedSignals");

    QTest::newRow("01 03 then 1C 00 -> \"01 03 1C 00 \"")
        << QList<QByteArray>{QByteArray::fromHex("0103"), QByteArray::fromHex("1C00")} << "01 03 1C 00 " << 2;
    // Each byte becomes two hex digits and a blank, so three bytes make 3 x 3 = 9 characters.
    QTest::newRow("01 03 0A in one delivery -> nine characters")
        << QList<QByteArray>{QByteArray::fromHex("01030A")} << "01 03 0A " << 1;
    QTest::newRow("00 bytes pass") << QList<QByteArray>{QByteArray::fromHex("000000")} << "00 00 00 " << 1;
    // The empty delivery also raises no Received, hence one signal for two deliveries.
    QTest::newRow("an event with nothing waiting appends nothing")
        << QList<QByteArray>{QByteArray(), QByteArray::fromHex("FF")} << "FF " << 1;
    // A line that chatters with no command pending: ReceStr keeps the first 1024 bytes.
    QTest::newRow("1000 then 25 bytes: the first 1024 kept")
        << QList<QByteArray>{QByteArray(1000, '\x01'), QByteArray(25, '\x02')}
        << QString("01 ").repeated(1000) + QString("02 ").repeated(24) << 2;
    // The first delivery fills all 1024 places, so the second is dropped whole and raises no
    // signal. In the row above, 24 of the 25 bytes still fit, so both deliveries signal.
    QTest::newRow("a byte past 1024 appends nothing")
        << QList<QByteArray>{QByteArray(1024, '\xAB'), QByteArray::fromHex("01")}
        << QString("AB ").repeated(1024) << 1;
}

void TstSerialLink::receive() {
    QFETCH(QList<QByteArray>, deliveries);
    QFETCH(QString, receStr);
    QFETCH(int, receivedSignals);
    Rig rig;
    rig.Open();
    QSignalSpy received(&rig.link, &SerialLink::Received);

    for (const QByteArray& bytes : deliveries) rig.port.Deliver(bytes);

    QCOMPARE(QString::fromStdString(rig.link.ReceStr()), receStr);
    // Received counts deliveries that added something to ReceStr, not deliveries made.
    QCOMPARE(received.size(), receivedSignals);
    // Clearing must also make room again: after the rows that filled ReceStr, the next byte is
    // accepted and stands alone.
    rig.link.ClearReceStr();
    rig.port.Deliver(QByteArray::fromHex("AB"));
    QCOMPARE(QString::fromStdString(rig.link.ReceStr()), QStringLiteral("AB "));
}

void TstSerialLink::parseSettingsString_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<LineSettings>("expected");

    QTest::newRow("9600,N,8,1") << "9600,N,8,1" << true << LineSettings{9600, 'N', 8, 1};
    QTest::newRow("19200,E,7,2") << "19200,E,7,2" << true << LineSettings{19200, 'E', 7, 2};
    QTest::newRow("115200,O,8,1") << "115200,O,8,1" << true << LineSettings{115200, 'O', 8, 1};
    // In the refused rows the expected value is a mere filler that is never compared.
    QTest::newRow("abc,N,8,1 refused") << "abc,N,8,1" << false << LineSettings{};
    QTest::newRow(",N,8,1 refused") << ",N,8,1" << false << LineSettings{};
    QTest::newRow("0,N,8,1 refused") << "0,N,8,1" << false << LineSettings{};
    QTest::newRow("-9600,N,8,1 refused") << "-9600,N,8,1" << false << LineSettings{};
    // The number is not trimmed: a single blank before the comma is enough to refuse the string.
    QTest::newRow("blank in the baud refused") << "9600 ,N,8,1" << false << LineSettings{};
    QTest::newRow("9600,,8,1 refused") << "9600,,8,1" << false << LineSettings{};
    QTest::newRow("mark parity refused") << "9600,M,8,1" << false << LineSettings{};
    QTest::newRow("9 data bits refused") << "9600,N,9,1" << false << LineSettings{};
    QTest::newRow("1.5 stop bits refused") << "9600,N,8,1.5" << false << LineSettings{};
    QTest::newRow("three fields refused") << "9600,N,8" << false << LineSettings{};
    // 99999999999 is above 4294967295, the largest unsigned 32-bit value, and must be refused
    // rather than wrapped to some other rate.
    QTest::newRow("baud past 32 bits refused") << "99999999999,N,8,1" << false << LineSettings{};
}

void TstSerialLink::parseSettingsString() {
    QFETCH(QString, settings);
    QFETCH(bool, usable);
    QFETCH(LineSettings, expected);

    const std::optional<LineSettings> parsed = sgpanel::ParseSettingsString(settings);
    QCOMPARE(parsed.has_value(), usable);
    // A refused string yields an empty optional, which must not be dereferenced.
    if (usable)
        QCOMPARE(*parsed, expected);
}

QTEST_GUILESS_MAIN(TstSerialLink)
#include "tst_serial_link.moc"
