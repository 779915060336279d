// The port boxes' switch over the link on the scripted port: what a click on Command1, a port choice and
// a baud choice ask of the port, in which order, and what the window is told (OpenChanged, notices).
// Expected settings strings are the panel's worked figures.

#include <QSet>
#include <QTest>

#include "fake_port.h"
#include "frmmain/port_captions.h"
#include "serial/serial_link.h"

using sgpanel::LinkFailure;
using sgpanel::Notice;
using sgpanel::OpenFailure;
using sgpanel::OpenOutcome;
using sgpanel::PortSwitch;
using sgpanel::PortTexts;
using sgpanel::SerialLink;
using sgpanel::test::FakePort;

// Checks what clicks and choices in the port boxes ask of the port, by running a real SerialLink
// and PortSwitch over a fake port that logs its calls as text. Rig joins the three and records
// every open or close transition and every notice, together with the state at the moment of the
// notice. Most tests build a Rig, make a choice, and compare the call log, the link state and the
// notices. The metatypes declared here let the panel texts, open outcomes and failure kinds travel
// as columns of the data tables.
Q_DECLARE_METATYPE(sgpanel::PortTexts)
Q_DECLARE_METATYPE(sgpanel::OpenOutcome)
Q_DECLARE_METATYPE(sgpanel::LinkFailure)

namespace {

// The expected wordings are spelled out here and not taken from the code under test, so a changed
// message fails the tests.
const QString NoSuchPort = QStringLiteral("串口不存在！");
const QString AlreadyOpen = QStringLiteral("串口已打开！");
const QString OtherError = QStringLiteral("其它错误");
const QString PortLost = QStringLiteral("串口已断开！");

// The defaults amount to 9600,N,8,1. Arguments are replaced from the left, so a row that changes
// only the parity must still give the baud.
PortTexts Texts(const QString& baud = QStringLiteral("9600"),
                const QString& parity = QStringLiteral("无校验"),
                const QString& dataBits = QStringLiteral("8"),
                const QString& stopBits = QStringLiteral("1")) {
    return PortTexts{baud, parity, dataBits, stopBits};
}

QString Device(int n) {
    return QStringLiteral("/dev/ttyFAKE%1").arg(n);
}

// The switch over a link on the scripted port; COM numbers in `present` have a device, the others none.
struct Rig {
    // The resolver keeps its own copy of the set because it is called long after the constructor
    // ends. The handlers capture this, so a Rig has to stay where it was built.
    explicit Rig(QSet<int> present = {1, 2, 3, 4, 5, 6, 7, 8, 9})
        : link(port), ports(link, [present](int n) -> std::optional<QString> {
              if (!present.contains(n))
                  return std::nullopt;
              return Device(n);
          }) {
        QObject::connect(&link, &SerialLink::OpenChanged, [this](bool open) {
            transitions << open;
            // The caption, the lamp and OpenedPort are rendered from IsOpen(): it must already agree.
            QCOMPARE_EQ(link.IsOpen(), open);
            // Checked inside the signal handler because the order matters: OpenedPort must already
            // be nonzero when an opening is announced, and already 0 when a closing is. A check
            // after the click would miss a late update.
            QCOMPARE_EQ(ports.OpenedPort() != 0, open);
        });
        QObject::connect(&ports, &PortSwitch::NoticeRaised, [this](const Notice& notice) {
            notices << notice;
            // Both states are sampled while the notice is being raised. Read afterwards, they
            // could not tell whether the port was released before or after the operator was told.
            openWhenNoticed << link.IsOpen();
            portOpenWhenNoticed << port.IsOpen();
        });
    }

    // Brings the rig to an open port and then empties the call log and the transitions, so a test
    // sees only what its own step causes. The notices are kept, so an unexpected one during the
    // opening still shows up. A failed check leaves only this helper, and the calling test runs
    // on.
    void Open(int index = 2, const PortTexts& texts = Texts()) {
        ports.Toggle(index, texts);
        QVERIFY(link.IsOpen());
        port.calls.clear();
        transitions.clear();
    }

    // The order of these three is fixed: the link is built on the port and the switch on the link,
    // and destruction runs the other way round.
    FakePort port;
    SerialLink link;
    PortSwitch ports;
    QList<bool> transitions;
    QList<Notice> notices;
    QList<bool> openWhenNoticed;
    QList<bool> portOpenWhenNoticed;
};

}  // namespace

class TstPortSwitch : public QObject {
    Q_OBJECT
private slots:
    void toggleOpens_data();
    void toggleOpens();
    void toggleClosesAndReopens();
    void unknownParityTextKeepsPreviousLetter();
    void probeFailure_data();
    void probeFailure();
    void settingsRefused_data();
    void settingsRefused();
    void deviceResolvedOnce_data();
    void deviceResolvedOnce();
    void portChoice_data();
    void portChoice();
    void baudChoice_data();
    void baudChoice();
    void portLostWhileOpen_data();
    void portLostWhileOpen();
    void messages_data();
    void messages();
};

// The index is the position in the port box, counted from 0, while COM numbers count from 1: index
// 2 is COM3, and index 8 is COM9.
void TstPortSwitch::toggleOpens_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<PortTexts>("texts");
    QTest::addColumn<QString>("parityChar");
    QTest::addColumn<QString>("settings");

    QTest::newRow("COM3 at 9600 -> 9600,N,8,1, OpenedPort 3") << 2 << Texts() << "N"
                                                              << "9600,N,8,1";
    QTest::newRow("COM1 at 19200, odd parity, 7 data bits, 2 stop bits -> 19200,O,7,2")
        << 0 << Texts("19200", "奇校验", "7", "2") << "O"
        << "19200,O,7,2";
    QTest::newRow("COM9 at 115200, even parity -> 115200,E,8,1") << 8 << Texts("115200", "偶校验") << "E"
                                                                 << "115200,E,8,1";
    QTest::newRow("typed 1200, not in the list, is used as shown -> 1200,N,8,1") << 4 << Texts("1200") << "N"
                                                                                 << "1200,N,8,1";
}

void TstPortSwitch::toggleOpens() {
    QFETCH(int, index);
    QFETCH(PortTexts, texts);
    QFETCH(QString, parityChar);
    QFETCH(QString, settings);
    Rig rig;

    rig.ports.Toggle(index, texts);

    const int n = index + 1;
    // One open, which is the probe as well: a second would write the lock file again, and a server that
    // takes one connection at a time would refuse it.
    const QStringList expectedCalls{"select " + Device(n), "configure " + settings, "open"};
    QCOMPARE(rig.port.calls, expectedCalls);
    QCOMPARE(rig.ports.ParityChar(), parityChar);
    QCOMPARE(rig.ports.PortSettings(), settings);
    QCOMPARE(rig.ports.OpenedPort(), n);
    QVERIFY(rig.link.IsOpen());
    QVERIFY(rig.port.IsOpen());
    QCOMPARE(rig.link.DevicePath(), Device(n));
    QCOMPARE(rig.transitions, QList<bool>{true});
    QVERIFY(rig.notices.isEmpty());
}

void TstPortSwitch::toggleClosesAndReopens() {
    Rig rig;
    rig.Open(2);

    rig.ports.Toggle(2, Texts());
    QCOMPARE(rig.port.calls, QStringList{"close"});
    QVERIFY(!rig.port.IsOpen());
    QCOMPARE(rig.ports.OpenedPort(), 0);
    QCOMPARE(rig.transitions, QList<bool>{false});

    // A second click opens again from scratch, configured afresh, in one open.
    rig.ports.Toggle(2, Texts("4800"));
    // The log still holds the close from the click before, since it was not cleared. The count
    // matches whole entries, so this is exactly one open since the rig was set up.
    QCOMPARE(rig.port.calls.count("open"), 1);
    QVERIFY(rig.port.calls.contains("configure 4800,N,8,1"));
    QCOMPARE(rig.ports.PortSettings(), QStringLiteral("4800,N,8,1"));
    QCOMPARE(rig.transitions, (QList<bool>{false, true}));
    QVERIFY(rig.notices.isEmpty());
}

// A parity text that matches no known entry leaves the letter from the last successful mapping in
// place. Here odd parity sets O, and the later text "Odd" is not recognised, so the settings come
// out as 9600,O,8,1.
void TstPortSwitch::unknownParityTextKeepsPreviousLetter() {
    Rig rig;
    rig.Open(2, Texts("9600", "奇校验"));
    // This click closes the port. Its texts say no parity, yet the letter must still be O
    // afterwards, so texts passed with a closing click must not be taken over.
    rig.ports.Toggle(2, Texts());

    rig.ports.Toggle(2, Texts("9600", "Odd"));
    QCOMPARE(rig.ports.ParityChar(), QStringLiteral("O"));
    QCOMPARE(rig.ports.PortSettings(), QStringLiteral("9600,O,8,1"));
    QVERIFY(rig.link.IsOpen());
}

void TstPortSwitch::probeFailure_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("devicePresent");
    QTest::addColumn<OpenOutcome>("probeOutcome");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("informativeHas");
    QTest::addColumn<QStringList>("calls");

    // A failed open is followed by a close, so the port is let go even though it never opened.
    // Rows with no device expect an empty log instead, because nothing is selected.
    const QStringList probe{"select " + Device(4), "configure 9600,N,8,1", "open", "close"};
    // Index -1 gives port 0, and the present set built from it is {0}. The resolver would
    // therefore offer a device for 0, so the refusal has to come from the number itself.
    QTest::newRow("no entry selected (port 0) -> 串口不存在！")
        << -1 << true << OpenOutcome{} << NoSuchPort << QStringList{} << QStringList{};
    QTest::newRow("COM4 with no device -> 串口不存在！")
        << 3 << false << OpenOutcome{} << NoSuchPort << QStringList{"COM4"} << QStringList{};
    QTest::newRow("device path does not exist -> 串口不存在！")
        << 3 << true << OpenOutcome{OpenFailure::NoSuchPort, "No such file or directory"} << NoSuchPort
        << QStringList{Device(4), "No such file or directory"} << probe;
    QTest::newRow("held by another program -> 串口已打开！")
        << 3 << true << OpenOutcome{OpenFailure::AlreadyOpen, "Device or resource busy"} << AlreadyOpen
        << QStringList{Device(4), "Device or resource busy"} << probe;
    QTest::newRow("permission denied -> 其它错误")
        << 3 << true << OpenOutcome{OpenFailure::Other, "Permission denied. Join the group dialout."}
        << OtherError << QStringList{Device(4), "Permission denied", "dialout"} << probe;
}

void TstPortSwitch::probeFailure() {
    QFETCH(int, index);
    QFETCH(bool, devicePresent);
    QFETCH(OpenOutcome, probeOutcome);
    QFETCH(QString, message);
    QFETCH(QStringList, informativeHas);
    QFETCH(QStringList, calls);
    Rig rig(devicePresent ? QSet<int>{index + 1} : QSet<int>{});
    // One scripted outcome is enough, as a click makes at most one open. Rows that stop before the
    // open never use it.
    rig.port.openScript = {probeOutcome};

    rig.ports.Toggle(index, Texts());

    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices[0].text, message);
    for (const QString& part : informativeHas)
        QVERIFY2(rig.notices[0].informative.contains(part), qPrintable(part));
    QCOMPARE(rig.port.calls, calls);
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(!rig.port.IsOpen());
    QVERIFY(rig.transitions.isEmpty());
    // Nothing of the open is done: the settings of the last good open stay as they were.
    QVERIFY(rig.ports.PortSettings().isEmpty());
}

// The first four rows are refused for the settings string itself, and the notice must quote that
// string. In the last row the string is well formed, but the port rejects it, and the port's own
// reason must reach the notice.
void TstPortSwitch::settingsRefused_data() {
    QTest::addColumn<PortTexts>("texts");
    QTest::addColumn<QList<OpenOutcome>>("openScript");
    QTest::addColumn<QString>("refuseConfigure");
    QTest::addColumn<QString>("informativeHas");

    const QList<OpenOutcome> fine;
    QTest::newRow("typed baud abc") << Texts("abc") << fine << ""
                                    << "abc,N,8,1";
    QTest::newRow("typed baud 0") << Texts("0") << fine << ""
                                  << "0,N,8,1";
    QTest::newRow("empty baud box") << Texts("") << fine << ""
                                    << ",N,8,1";
    // The letter starts out empty and is only set by a recognised text, so nothing stands between
    // the first two commas: 9600,,8,1.
    QTest::newRow("unknown parity text before any open leaves the letter empty")
        << Texts("9600", "Odd") << fine << ""
        << "9600,,8,1";
    QTest::newRow("platform refuses the settings") << Texts("12345") << fine << "baud rate not supported"
                                                   << "baud rate not supported";
}

void TstPortSwitch::settingsRefused() {
    QFETCH(PortTexts, texts);
    QFETCH(QList<OpenOutcome>, openScript);
    QFETCH(QString, refuseConfigure);
    QFETCH(QString, informativeHas);
    Rig rig;
    rig.port.openScript = openScript;
    rig.port.refuseConfigure = refuseConfigure;

    rig.ports.Toggle(2, texts);

    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices[0].text, OtherError);
    QVERIFY2(rig.notices[0].informative.contains(informativeHas), qPrintable(rig.notices[0].informative));
    QVERIFY(rig.notices[0].informative.contains(Device(3)));
    // Closed in all four respects: never shown as open, OpenedPort 0, the port released.
    QVERIFY(rig.transitions.isEmpty());
    QVERIFY(!rig.link.IsOpen());
    QCOMPARE(rig.ports.OpenedPort(), 0);
    QVERIFY(!rig.port.IsOpen());
    // The device was selected but never opened, and the switch must still end with a close.
    QCOMPARE(rig.port.calls.last(), QStringLiteral("close"));
    // Told before the device is touched.
    QCOMPARE(rig.port.openCalls, 0);

    // The operator mends the box and opens again.
    rig.port.refuseConfigure.clear();
    // The same rig is used again to show that a refusal leaves nothing behind that blocks the next
    // open. The transitions hold a single true, because the refused attempt added none.
    rig.ports.Toggle(2, Texts());
    QVERIFY(rig.link.IsOpen());
    QCOMPARE(rig.transitions, QList<bool>{true});
}

// The second answer in each row is a decoy. If the resolver were asked twice, the first row would
// select /dev/ttyUSB1, and the second would open a device after the first answer said there was
// none.
void TstPortSwitch::deviceResolvedOnce_data() {
    QTest::addColumn<QList<std::optional<QString>>>("answers");  // the resolver's, call by call
    QTest::addColumn<QStringList>("selects");
    QTest::addColumn<bool>("open");

    QTest::newRow("adapter at /dev/ttyUSB0: opened there, the resolver asked once")
        << QList<std::optional<QString>>{"/dev/ttyUSB0", "/dev/ttyUSB1"} << QStringList{"select /dev/ttyUSB0"}
        << true;
    QTest::newRow("no adapter: 串口不存在！, Closed, nothing selected")
        << QList<std::optional<QString>>{std::nullopt, "/dev/ttyUSB1"} << QStringList{} << false;
}

void TstPortSwitch::deviceResolvedOnce() {
    QFETCH(QList<std::optional<QString>>, answers);
    QFETCH(QStringList, selects);
    QFETCH(bool, open);
    FakePort port;
    int calls = 0;
    SerialLink link(port);
    PortSwitch ports(link, [&](int n) -> std::optional<QString> {
        // QCOMPARE leaves its function with a bare return, which does not compile in a lambda that
        // returns a value. The inner void lambda gives it a place to return from.
        [&] { QCOMPARE(n, 3); }();
        // Once the answers run out the resolver reports no device, so extra calls stay within the
        // list and show up in the later checks.
        return calls < answers.size() ? answers[calls++] : std::nullopt;
    });
    QList<Notice> notices;
    connect(&ports, &PortSwitch::NoticeRaised, [&notices](const Notice& notice) { notices << notice; });

    ports.Toggle(2, Texts());

    QCOMPARE(calls, 1);
    QCOMPARE(port.calls.filter(QStringLiteral("select ")), selects);
    QCOMPARE(link.IsOpen(), open);
    QCOMPARE(port.IsOpen(), open);
    if (open) {
        QCOMPARE(link.DevicePath(), *answers.first());
        QVERIFY(notices.isEmpty());
    } else {
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices[0].text, NoSuchPort);
        QVERIFY2(notices[0].informative.contains(QStringLiteral("COM3")), qPrintable(notices[0].informative));
    }
}

// Choosing the port already selected changes nothing. A different choice closes an open port and
// stores the new number, where index 4 becomes SelPort 5 and -1 becomes 0.
void TstPortSwitch::portChoice_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("choice");
    QTest::addColumn<bool>("openAfter");
    QTest::addColumn<int>("selPortAfter");

    QTest::newRow("closed, COM3 again: nothing") << false << 2 << false << 3;
    QTest::newRow("closed, COM5: SelPort 5, stays closed") << false << 4 << false << 5;
    QTest::newRow("open on COM3, COM3 again: stays open") << true << 2 << true << 3;
    QTest::newRow("open on COM3, COM5: closes, not reopened") << true << 4 << false << 5;
    QTest::newRow("open on COM3, no entry: closes, SelPort 0") << true << -1 << false << 0;
}

void TstPortSwitch::portChoice() {
    QFETCH(bool, open);
    QFETCH(int, choice);
    QFETCH(bool, openAfter);
    QFETCH(int, selPortAfter);
    Rig rig;
    // Makes COM3 the current choice first, so that a choice of 2 in the table is a repeat and not
    // a change.
    rig.ports.PortChoice(2);
    QCOMPARE(rig.ports.SelPort(), 3);
    if (open)
        rig.Open(2);
    rig.port.calls.clear();

    rig.ports.PortChoice(choice);

    QCOMPARE(rig.ports.SelPort(), selPortAfter);
    QCOMPARE(rig.link.IsOpen(), openAfter);
    QCOMPARE(rig.port.IsOpen(), openAfter);
    QCOMPARE(rig.transitions, open && !openAfter ? QList<bool>{false} : QList<bool>{});
    // A choice never opens a port: that takes a click, as toggleOpens shows.
    QVERIFY(!rig.port.calls.contains("open"));
    QVERIFY(rig.notices.isEmpty());
}

void TstPortSwitch::baudChoice_data() {
    QTest::addColumn<bool>("open");
    QTest::newRow("open: closes, not reopened") << true;
    QTest::newRow("closed: nothing") << false;
}

// Unlike a port choice, a baud choice carries no value, so it closes an open port whatever was
// picked. The rate itself is read from the texts passed to the next Toggle.
void TstPortSwitch::baudChoice() {
    QFETCH(bool, open);
    Rig rig;
    if (open)
        rig.Open(2);
    rig.port.calls.clear();

    rig.ports.BaudChoice();

    QVERIFY(!rig.link.IsOpen());
    QVERIFY(!rig.port.IsOpen());
    QCOMPARE(rig.transitions, open ? QList<bool>{false} : QList<bool>{});
    QVERIFY(!rig.port.calls.contains("open"));

    // The new rate takes effect at the next open.
    rig.ports.Toggle(2, Texts("19200"));
    QCOMPARE(rig.ports.PortSettings(), QStringLiteral("19200,N,8,1"));
    QVERIFY(rig.port.calls.contains("configure 19200,N,8,1"));
}

// A loss can be reported by the port itself, through losses, or be found when a write fails,
// through refuseWrite. Each row uses one of the two ways and expects the same result.
void TstPortSwitch::portLostWhileOpen_data() {
    QTest::addColumn<QStringList>("losses");
    QTest::addColumn<QString>("refuseWrite");
    QTest::addColumn<QString>("reason");

    QTest::newRow("adapter unplugged") << QStringList{"the device stopped delivering data"} << ""
                                       << "the device stopped delivering data";
    QTest::newRow("failure reported twice: one box")
        << QStringList{"Input/output error", "Input/output error"} << ""
        << "Input/output error";
    QTest::newRow("write refused") << QStringList{} << "Input/output error"
                                   << "Input/output error";
}

// However the loss is noticed, the link closes once, releases the port and raises a single notice
// naming the device and the reason. In the row with two losses, the second arrives after the link
// has closed and must add neither a close nor a box.
void TstPortSwitch::portLostWhileOpen() {
    QFETCH(QStringList, losses);
    QFETCH(QString, refuseWrite);
    QFETCH(QString, reason);
    Rig rig;
    rig.Open(2);

    for (const QString& loss : losses) rig.port.Lose(loss);
    if (!refuseWrite.isEmpty()) {
        rig.port.refuseWrite = refuseWrite;
        QVERIFY(!rig.link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));
    }

    QCOMPARE(rig.transitions, QList<bool>{false});
    QCOMPARE(rig.port.calls, QStringList{"close"});
    QCOMPARE(rig.notices.size(), 1);
    QCOMPARE(rig.notices[0].text, PortLost);
    QVERIFY(rig.notices[0].informative.contains(Device(3)));
    QVERIFY(rig.notices[0].informative.contains(reason));
    // The box is shown over a window that already reads Closed, with the port released.
    QCOMPARE(rig.openWhenNoticed, QList<bool>{false});
    QCOMPARE(rig.portOpenWhenNoticed, QList<bool>{false});
    QCOMPARE(rig.ports.OpenedPort(), 0);
    // Writing to a link that is already closed fails quietly: it returns false, and the count of
    // notices stays at 1.
    QVERIFY(!rig.link.Write({0x01}));
    QCOMPARE(rig.notices.size(), 1);
}

void TstPortSwitch::messages_data() {
    QTest::addColumn<LinkFailure>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such port -> 串口不存在！") << LinkFailure::NoSuchPort << NoSuchPort;
    QTest::newRow("held by another program -> 串口已打开！") << LinkFailure::AlreadyOpen << AlreadyOpen;
    QTest::newRow("any other reason -> 其它错误") << LinkFailure::Other << OtherError;
    QTest::newRow("lost while open -> 串口已断开！") << LinkFailure::Lost << PortLost;
}

// Maps each failure kind to its text directly, without a rig, so a wrong wording is told apart
// from a wrong kind reported by the link.
void TstPortSwitch::messages() {
    QFETCH(LinkFailure, kind);
    QFETCH(QString, message);
    QCOMPARE(sgpanel::MessageFor(kind), message);
}

// No widgets are created here, so a core application without a GUI is enough and the test needs no
// display.
QTEST_GUILESS_MAIN(TstPortSwitch)
#include "tst_port_switch.moc"
