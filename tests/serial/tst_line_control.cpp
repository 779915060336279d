// RS-485 direction, RTS and DTR asked of a port's driver at open. A pseudo-terminal's driver refuses all
// of them, as a USB adapter's refuses RS-485: those cases run on the kernel's own refusal. For the rest an
// on-board UART's driver stands in for the pseudo-terminal (uart_driver.h), playing the kernel's serial
// core, so the structure handed to the driver and the state read back are checked against the kernel's
// own rules. In every case the port is used afterwards: a frame written reaches the far end.

#include <cerrno>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "device_tree.h"
#include "pty_pair.h"
#include "serial/device_port_io.h"
#include "serial/line_control.h"
#include "serial/qt_serial_port_io.h"
#include "serial/serial_link.h"
#include "uart_driver.h"

using sgpanel::DirectionDelays;
using sgpanel::LineControl;
using sgpanel::QtSerialPortIo;
using sgpanel::test::DeviceTree;
using sgpanel::test::PtyPair;
using sgpanel::test::UartDriver;

namespace {

constexpr int ArrivalTimeoutMs = 10000;
const QByteArray Frame = QByteArray::fromHex("010300000001840A");

constexpr std::uint32_t Enabled = SER_RS485_ENABLED;
constexpr std::uint32_t OnSend = SER_RS485_RTS_ON_SEND;
constexpr std::uint32_t AfterSend = SER_RS485_RTS_AFTER_SEND;
constexpr std::uint32_t RxDuringTx = SER_RS485_RX_DURING_TX;
constexpr std::uint32_t Terminate = SER_RS485_TERMINATE_BUS;

// The control the command line's options give; a text "-" is an option not given.
LineControl Control(const QString& rs485, const QString& rts = "-", const QString& dtr = "-",
                    QString* why = nullptr) {
    const auto given = [](const QString& v) { return v == "-" ? std::nullopt : std::optional<QString>(v); };
    return sgpanel::ParseLineControl(given(rs485), given(rts), given(dtr), why).value_or(LineControl{});
}

// What the control says, in one line a row can name.
QString Described(const std::optional<LineControl>& control) {
    if (!control)
        return "refused";
    const auto level = [](const std::optional<bool>& l) { return l ? (*l ? "on" : "off") : "-"; };
    const auto ms = [](const std::optional<std::uint32_t>& d) { return d ? QString::number(*d) : "-"; };
    const QString rs485 = control->rs485
                              ? QStringLiteral("%1 before %2 after %3")
                                    .arg(sgpanel::PolarityName(control->rs485->polarity),
                                         ms(control->rs485->delayBeforeMs), ms(control->rs485->delayAfterMs))
                              : "-";
    return QStringLiteral("rs485 %1; rts %2; dtr %3").arg(rs485, level(control->rts), level(control->dtr));
}

// The notes told, as "device: note", for the length of a case.
struct ToldNotes {
    ToldNotes() {
        sgpanel::TellLineNotesTo(
            [this](const QString& device, const QString& note) { told << device + ": " + note; });
    }
    ~ToldNotes() { sgpanel::TellLineNotesTo({}); }
    QStringList told;
};

// The port opened on `path`, with `control`; the far end (the pty's master) gets a frame through it.
bool OpensAndCarries(QtSerialPortIo& io, const QString& path, const LineControl& control, PtyPair& pty) {
    io.SetLineControl(control);
    io.Select(path);
    if (!io.Configure({}, nullptr) || !io.Open().Ok() || !io.Write(Frame, nullptr))
        return false;
    pty.got.clear();
    return QTest::qWaitFor([&] { return pty.Gathered() == Frame; }, ArrivalTimeoutMs);
}

}  // namespace

class TstLineControl : public QObject {
    Q_OBJECT
private slots:
    void options_data();
    void options();
    void bareRs485_data();
    void bareRs485();
    void rs485AskedAtOpen_data();
    void rs485AskedAtOpen();
    void modemLines_data();
    void modemLines();
    void refusedByARealPtyToldOnce();
    void runControlReachesTheLink();
    void cleanup() { sgpanel::test::Unplug(); }
};

void TstLineControl::options_data() {
    QTest::addColumn<QString>("rs485");  // "-": not given
    QTest::addColumn<QString>("rts");
    QTest::addColumn<QString>("dtr");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("refusal");  // a part of the refusal's words

    const QString form = "give rts-on-send or rts-after-send, then delay-before=MS and delay-after=MS";
    QTest::newRow("--rs485 alone -> rts-on-send, the driver's delays")
        << ""
        << "-"
        << "-"
        << "rs485 rts-on-send before - after -; rts -; dtr -"
        << "";
    QTest::newRow("rts-after-send") << "rts-after-send"
                                    << "-"
                                    << "-"
                                    << "rs485 rts-after-send before - after -; rts -; dtr -"
                                    << "";
    QTest::newRow("both delays at their ends, no polarity")
        << "delay-before=0,delay-after=1000"
        << "-"
        << "-"
        << "rs485 rts-on-send before 0 after 1000; rts -; dtr -"
        << "";
    QTest::newRow("polarity and one delay, with --dtr on")
        << "rts-after-send,delay-after=1"
        << "-"
        << "on"
        << "rs485 rts-after-send before - after 1; rts -; dtr on"
        << "";
    QTest::newRow("--rts off --dtr on") << "-"
                                        << "off"
                                        << "on"
                                        << "rs485 -; rts off; dtr on"
                                        << "";
    QTest::newRow("nothing given") << "-"
                                   << "-"
                                   << "-"
                                   << "rs485 -; rts -; dtr -"
                                   << "";

    QTest::newRow("an unknown mode") << "sideways"
                                     << "-"
                                     << "-"
                                     << "refused"
                                     << "--rs485=sideways: " + form;
    QTest::newRow("both polarities") << "rts-on-send,rts-after-send"
                                     << "-"
                                     << "-"
                                     << "refused" << form;
    QTest::newRow("the polarity after a delay") << "delay-after=1,rts-on-send"
                                                << "-"
                                                << "-"
                                                << "refused" << form;
    QTest::newRow("a delay above 1000 ms") << "delay-after=1001"
                                           << "-"
                                           << "-"
                                           << "refused"
                                           << "(MS 0-1000)";
    QTest::newRow("a signed delay") << "delay-before=+5"
                                    << "-"
                                    << "-"
                                    << "refused" << form;
    QTest::newRow("a delay without its number") << "delay-after="
                                                << "-"
                                                << "-"
                                                << "refused" << form;
    QTest::newRow("a delay twice") << "delay-before=1,delay-before=2"
                                   << "-"
                                   << "-"
                                   << "refused" << form;
    QTest::newRow("an empty item") << "rts-on-send,"
                                   << "-"
                                   << "-"
                                   << "refused" << form;
    QTest::newRow("--rts maybe") << "-"
                                 << "maybe"
                                 << "-"
                                 << "refused"
                                 << "--rts maybe: give on or off";
    QTest::newRow("--dtr 1") << "-"
                             << "-"
                             << "1"
                             << "refused"
                             << "--dtr 1: give on or off";
    // The driver drives RTS around every frame in RS-485 mode; a level held on it would fight that.
    QTest::newRow("--rts with --rs485") << ""
                                        << "on"
                                        << "-"
                                        << "refused"
                                        << "--rts and --rs485 both drive RTS";
}

void TstLineControl::options() {
    QFETCH(QString, rs485);
    QFETCH(QString, rts);
    QFETCH(QString, dtr);
    QFETCH(QString, control);
    QFETCH(QString, refusal);
    const auto given = [](const QString& v) { return v == "-" ? std::nullopt : std::optional<QString>(v); };
    QString why;
    const std::optional<LineControl> parsed =
        sgpanel::ParseLineControl(given(rs485), given(rts), given(dtr), &why);
    QCOMPARE(Described(parsed), control);
    if (refusal.isEmpty())
        QVERIFY2(why.isEmpty(), qPrintable(why));
    else
        QVERIFY2(why.contains(refusal), qPrintable(why));
}

void TstLineControl::bareRs485_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("parsed");
    QTest::newRow("bare -> with =") << QStringList{"sgctl", "--rs485", "read"}
                                    << QStringList{"sgctl", "--rs485=", "read"};
    QTest::newRow("with a value -> unchanged") << QStringList{"sgctl", "--rs485=rts-after-send", "read"}
                                               << QStringList{"sgctl", "--rs485=rts-after-send", "read"};
    QTest::newRow("after -- -> unchanged")
        << QStringList{"sgpanel", "--", "--rs485"} << QStringList{"sgpanel", "--", "--rs485"};
}

void TstLineControl::bareRs485() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, parsed);
    QCOMPARE(sgpanel::WithBareRs485(arguments), parsed);
}

void TstLineControl::rs485AskedAtOpen_data() {
    QTest::addColumn<QString>("option");      // the value of --rs485
    QTest::addColumn<uint>("supported");      // the UART's RS-485 flags; 0: none
    QTest::addColumn<int>("refuseWith");      // errno of TIOCSRS485
    QTest::addColumn<QList<uint>>("before");  // what the driver holds: flags, delay before, delay after
    QTest::addColumn<QList<uint>>("handed");  // what TIOCSRS485 is handed; empty: nothing
    QTest::addColumn<QString>("taken");       // the state the port reports; empty: none
    QTest::addColumn<QStringList>("notes");
    QTest::addColumn<bool>("usb");           // the port is a USB adapter
    QTest::addColumn<QList<int>>("delays");  // the port's direction delays, ms: before, after

    const uint common = Enabled | OnSend | AfterSend;
    QTest::newRow("--rs485 on a UART receiving while sending, bus terminated -> receiver off, rest kept")
        << "" << (common | RxDuringTx | Terminate) << 0 << QList<uint>{RxDuringTx | Terminate, 3, 4}
        << QList<uint>{Enabled | OnSend | Terminate, 3, 4}
        << "RS-485 on (rts-on-send, delay-before 3 ms, delay-after 4 ms)" << QStringList{} << false
        << QList<int>{3, 4};
    QTest::newRow("rts-after-send,delay-before=2,delay-after=1 -> taken as asked")
        << "rts-after-send,delay-before=2,delay-after=1" << common << 0 << QList<uint>{Enabled | OnSend, 0, 0}
        << QList<uint>{Enabled | AfterSend, 2, 1}
        << "RS-485 on (rts-after-send, delay-before 2 ms, delay-after 1 ms)" << QStringList{} << false
        << QList<int>{2, 1};
    QTest::newRow("delay-after=500 -> the driver keeps 100 ms, said")
        << "delay-after=500" << common << 0 << QList<uint>{0, 0, 0} << QList<uint>{Enabled | OnSend, 0, 500}
        << "RS-485 on (rts-on-send, delay-before 0 ms, delay-after 100 ms)"
        << QStringList{"the driver took RS-485 on (rts-on-send, delay-before 0 ms, delay-after 100 ms), not "
                       "--rs485=rts-on-send,delay-after=500"}
        << false << QList<int>{0, 100};
    QTest::newRow("rts-after-send on a UART that raises RTS for sending only -> rts-on-send, said")
        << "rts-after-send" << (Enabled | OnSend) << 0 << QList<uint>{0, 0, 0}
        << QList<uint>{Enabled | AfterSend, 0, 0}
        << "RS-485 on (rts-on-send, delay-before 0 ms, delay-after 0 ms)"
        << QStringList{"the driver took RS-485 on (rts-on-send, delay-before 0 ms, delay-after 0 ms), not "
                       "--rs485=rts-after-send"}
        << false << QList<int>{0, 0};
    QTest::newRow("a UART without RS-485 (ENOTTY) -> said, the port used as it is")
        << "" << 0u << 0 << QList<uint>{0, 0, 0} << QList<uint>{} << ""
        << QStringList{"this port's driver cannot switch RS-485 direction"} << false << QList<int>{0, 0};
    QTest::newRow("the driver refuses the settings (EINVAL) -> said with the system's words")
        << "delay-before=5" << common << EINVAL << QList<uint>{0, 0, 0} << QList<uint>{Enabled | OnSend, 5, 0}
        << "" << QStringList{"this port's driver cannot switch RS-485 direction (Invalid argument)"} << false
        << QList<int>{0, 0};
    QTest::newRow("a USB adapter (ENOTTY) -> it switches direction itself")
        << "" << 0u << 0 << QList<uint>{0, 0, 0} << QList<uint>{} << ""
        << QStringList{"the adapter switches direction itself; --rs485 is for on-board ports"} << true
        << QList<int>{0, 0};
}

void TstLineControl::rs485AskedAtOpen() {
    QFETCH(QString, option);
    QFETCH(uint, supported);
    QFETCH(int, refuseWith);
    QFETCH(QList<uint>, before);
    QFETCH(QList<uint>, handed);
    QFETCH(QString, taken);
    QFETCH(QStringList, notes);
    QFETCH(bool, usb);
    QFETCH(QList<int>, delays);
    PtyPair pty;
    DeviceTree tree;
    QVERIFY(pty.Ok() && tree.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", pty.slave));
    UartDriver& driver = sgpanel::test::StandInFor(pty.slave);
    driver.supported = supported;
    driver.refuseWith = refuseWith;
    driver.state.flags = before[0];
    driver.state.delay_rts_before_send = before[1];
    driver.state.delay_rts_after_send = before[2];
    ToldNotes told;
    QtSerialPortIo io(tree.Root());

    // A name of this case's own (notes are told once per device for the whole run, and pty numbers come
    // again): the adapter's node, or a link to the pty as a by-path link would be.
    const QString line = tree.Root() + "/line";
    QVERIFY(QFile::link(pty.slave, line));
    QVERIFY(OpensAndCarries(io, usb ? tree.Node("ttyUSB0") : line, Control(option), pty));

    QCOMPARE(driver.given.size(), handed.isEmpty() ? std::size_t{0} : std::size_t{1});
    if (!handed.isEmpty()) {
        QCOMPARE(uint(driver.given[0].flags), handed[0]);
        QCOMPARE(uint(driver.given[0].delay_rts_before_send), handed[1]);
        QCOMPARE(uint(driver.given[0].delay_rts_after_send), handed[2]);
    }
    const auto& outcome = io.LineControlOutcome();
    QCOMPARE(outcome.rs485 ? sgpanel::Rs485StateText(*outcome.rs485) : QString(), taken);
    QCOMPARE(outcome.notes, notes);
    QCOMPARE(told.told.size(), notes.size());
    QCOMPARE(io.LineDirectionDelays(),
             (DirectionDelays{std::chrono::milliseconds(delays[0]), std::chrono::milliseconds(delays[1])}));
    io.Close();
    // A closed port drives nothing.
    QCOMPARE(io.LineDirectionDelays(), DirectionDelays{});
}

void TstLineControl::modemLines_data() {
    QTest::addColumn<QString>("rs485");
    QTest::addColumn<QString>("rts");
    QTest::addColumn<QString>("dtr");
    QTest::addColumn<int>("refusal");  // errno of TIOCMBIS and TIOCMBIC
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<int>("lines");  // raised after the open
    QTest::addColumn<QStringList>("notes");

    QTest::newRow("--rts on --dtr off -> DTR dropped, RTS raised")
        << "-"
        << "on"
        << "off" << 0 << QStringList{"TIOCMBIC DTR", "TIOCMBIS RTS"} << int(TIOCM_RTS) << QStringList{};
    QTest::newRow("--rts off -> RTS dropped, DTR as the open left it")
        << "-"
        << "off"
        << "-" << 0 << QStringList{"TIOCMBIC RTS"} << int(TIOCM_DTR) << QStringList{};
    QTest::newRow("--dtr on --rts off refused (EIO) -> each said, the lines as they were")
        << "-"
        << "off"
        << "on" << EIO << QStringList{"TIOCMBIS DTR", "TIOCMBIC RTS"} << int(TIOCM_RTS | TIOCM_DTR)
        << QStringList{"this port's driver cannot set DTR (Input/output error)",
                       "this port's driver cannot set RTS (Input/output error)"};
    QTest::newRow("--rs485 --dtr off -> the RS-485 mode first, read back, then DTR")
        << ""
        << "-"
        << "off" << 0 << QStringList{"TIOCGRS485", "TIOCSRS485", "TIOCGRS485", "TIOCMBIC DTR"}
        << int(TIOCM_RTS) << QStringList{};
    QTest::newRow("nothing asked -> the driver is not asked")
        << "-"
        << "-"
        << "-" << 0 << QStringList{} << int(TIOCM_RTS | TIOCM_DTR) << QStringList{};
}

void TstLineControl::modemLines() {
    QFETCH(QString, rs485);
    QFETCH(QString, rts);
    QFETCH(QString, dtr);
    QFETCH(int, refusal);
    QFETCH(QStringList, requests);
    QFETCH(int, lines);
    QFETCH(QStringList, notes);
    PtyPair pty;
    QVERIFY(pty.Ok());
    UartDriver& driver = sgpanel::test::StandInFor(pty.slave);
    driver.modemRefusal = refusal;
    ToldNotes told;
    QtSerialPortIo io;

    QVERIFY(OpensAndCarries(io, pty.slave, Control(rs485, rts, dtr), pty));

    QCOMPARE(driver.requests, requests);
    QCOMPARE(driver.modemLines, lines);
    QCOMPARE(io.LineControlOutcome().notes, notes);
}

void TstLineControl::refusedByARealPtyToldOnce() {
    // The kernel's own pty driver: no RS-485 mode and no modem lines (ENOTTY for both). However often the
    // port opens, each refusal is told once for the device, and the port carries frames every time.
    ToldNotes told;
    const LineControl control = Control("delay-after=2", "-", "on");
    PtyPair first;
    PtyPair second;
    QTemporaryDir dir;
    QVERIFY(first.Ok() && second.Ok() && dir.isValid());
    // Names of this case's own: pty numbers come again, and a note is told once per device for the run.
    const QString firstLine = dir.filePath("first");
    const QString secondLine = dir.filePath("second");
    QVERIFY(QFile::link(first.slave, firstLine) && QFile::link(second.slave, secondLine));
    QtSerialPortIo io;
    for (int open = 0; open < 3; ++open) {
        QVERIFY(OpensAndCarries(io, firstLine, control, first));
        QCOMPARE(io.LineControlOutcome().notes.size(), 2);
        QCOMPARE(io.LineDirectionDelays(), DirectionDelays{});
        io.Close();
    }
    QCOMPARE(told.told, (QStringList{firstLine + ": this port's driver cannot switch RS-485 direction",
                                     firstLine + ": this port's driver cannot set DTR"}));
    // Another device is told of its own.
    QtSerialPortIo other;
    QVERIFY(OpensAndCarries(other, secondLine, control, second));
    QCOMPARE(told.told.size(), 4);
    QCOMPARE(told.told.mid(2),
             (QStringList{secondLine + ": this port's driver cannot switch RS-485 direction",
                          secondLine + ": this port's driver cannot set DTR"}));
}

void TstLineControl::runControlReachesTheLink() {
    // As the programs do it: the command line's control set for the run before the port is made, and the
    // delays the driver took read from the open link, where the exchange counts the line time.
    PtyPair pty;
    QTemporaryDir dir;
    QVERIFY(pty.Ok() && dir.isValid());
    const QString line = dir.filePath("line");
    QVERIFY(QFile::link(pty.slave, line));
    UartDriver& driver = sgpanel::test::StandInFor(pty.slave);
    sgpanel::UseLineControl(Control("delay-before=2,delay-after=300"));
    sgpanel::DevicePortIo io;
    sgpanel::SerialLink link(io);
    sgpanel::UseLineControl({});

    QVERIFY(!link.Open(line, sgpanel::LineSettings{}));

    QCOMPARE(driver.given.size(), std::size_t{1});
    // The driver keeps 100 ms of the 300 asked: what it took is what the line time counts.
    QCOMPARE(link.LineDirectionDelays(),
             (DirectionDelays{std::chrono::milliseconds(2), std::chrono::milliseconds(100)}));
    QVERIFY(link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
    QTRY_COMPARE_WITH_TIMEOUT(pty.Gathered(), Frame, ArrivalTimeoutMs);
    link.Close();
    QCOMPARE(link.LineDirectionDelays(), DirectionDelays{});
}

QTEST_GUILESS_MAIN(TstLineControl)
#include "tst_line_control.moc"
