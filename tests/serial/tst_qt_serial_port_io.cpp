// The real port on a pseudo-terminal pair: bytes cross the kernel's tty layer, the far end (the pty
// master) plays the module. The busy and permission cases run as an unprivileged user, because root
// ignores exclusive access and file modes.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSerialPort>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "pty_pair.h"
#include "serial/qt_serial_port_io.h"
#include "serial/serial_link.h"
#include "unprivileged_run.h"

using sgpanel::LineSettings;
using sgpanel::LinkFailure;
using sgpanel::LinkFault;
using sgpanel::QtSerialPortIo;
using sgpanel::SerialLink;

Q_DECLARE_METATYPE(sgpanel::LineSettings)
Q_DECLARE_METATYPE(sgpanel::LinkFailure)

namespace {

// Plenty for a pty on a loaded CI machine; the waits end as soon as the condition holds.
constexpr int ArrivalTimeoutMs = 5000;
// Event-loop passes watched after a failure: a device still signalled would be handled on every one.
constexpr int IdlePasses = 1000;

using Pty = sgpanel::test::PtyPair;

// The link on the real port, for the slave of `pty`.
struct Rig {
    explicit Rig(const Pty& pty) : link(io), device(pty.slave) {
        QObject::connect(&link, &SerialLink::OpenChanged, [this](bool open) { transitions << open; });
        QObject::connect(&link, &SerialLink::Lost, [this](const LinkFault& fault) { faults << fault; });
    }
    // Opens the slave; a failure is kept with the losses, in the order told.
    void Open(const LineSettings& settings = LineSettings{}) {
        if (const std::optional<LinkFault> fault = link.Open(device, settings))
            faults << *fault;
    }
    QtSerialPortIo io;
    SerialLink link;
    QString device;
    QList<bool> transitions;
    QList<LinkFault> faults;
};

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

class TstQtSerialPortIo : public QObject {
    Q_OBJECT
private slots:
    void receive_data();
    void receive();
    void lineSettings_data();
    void lineSettings();
    void writeReachesTheFarEnd();
    void readBufferIsBounded();
    void farEndClosedWhileOpen();
    void accessRefused_data();
    void accessRefused();
    void probeOfAPathThatIsNoPort_data();
    void probeOfAPathThatIsNoPort();
    void failureKinds_data();
    void failureKinds();
};

void TstQtSerialPortIo::receive_data() {
    QTest::addColumn<QList<QByteArray>>("deliveries");
    QTest::addColumn<QStringList>("receStrAfterEach");

    QTest::newRow("01 03 then 1C 00 -> \"01 03 1C 00 \"")
        << QList<QByteArray>{QByteArray::fromHex("0103"), QByteArray::fromHex("1C00")}
        << QStringList{"01 03 ", "01 03 1C 00 "};
    QTest::newRow("00 passes") << QList<QByteArray>{QByteArray::fromHex("000100")}
                               << QStringList{"00 01 00 "};
    QTest::newRow("CR LF XON XOFF pass unchanged")
        << QList<QByteArray>{QByteArray::fromHex("0D0A1113")} << QStringList{"0D 0A 11 13 "};
    QTest::newRow("FF 7F and the control keys pass unchanged")
        << QList<QByteArray>{QByteArray::fromHex("FF7F031A1C04")} << QStringList{"FF 7F 03 1A 1C 04 "};
}

void TstQtSerialPortIo::receive() {
    QFETCH(QList<QByteArray>, deliveries);
    QFETCH(QStringList, receStrAfterEach);
    Pty pty;
    QVERIFY(pty.Ok());
    Rig rig(pty);
    rig.Open();
    QVERIFY(rig.link.IsOpen());

    for (qsizetype i = 0; i < deliveries.size(); ++i) {
        QVERIFY(pty.Send(deliveries[i]));
        QTRY_COMPARE_WITH_TIMEOUT(Text(rig.link.ReceStr()), receStrAfterEach[i], ArrivalTimeoutMs);
    }
    QVERIFY(rig.faults.isEmpty());
}

void TstQtSerialPortIo::lineSettings_data() {
    QTest::addColumn<LineSettings>("settings");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStopBits");
    QTest::addColumn<QSerialPort::Parity>("parity");
    QTest::addColumn<QSerialPort::DataBits>("dataBits");

    // The pty driver keeps its slave at 8 data bits without parity whatever is asked, so those two fields
    // are checked on what the port was told; rate, stop bits and the binary line on the tty itself.
    QTest::newRow("9600,N,8,1") << LineSettings{9600, 'N', 8, 1} << int(B9600) << false
                                << QSerialPort::NoParity << QSerialPort::Data8;
    QTest::newRow("19200,E,7,2") << LineSettings{19200, 'E', 7, 2} << int(B19200) << true
                                 << QSerialPort::EvenParity << QSerialPort::Data7;
    QTest::newRow("4800,O,8,1") << LineSettings{4800, 'O', 8, 1} << int(B4800) << false
                                << QSerialPort::OddParity << QSerialPort::Data8;
    QTest::newRow("115200,N,8,1") << LineSettings{115200, 'N', 8, 1} << int(B115200) << false
                                  << QSerialPort::NoParity << QSerialPort::Data8;
}

void TstQtSerialPortIo::lineSettings() {
    QFETCH(LineSettings, settings);
    QFETCH(int, speed);
    QFETCH(bool, twoStopBits);
    QFETCH(QSerialPort::Parity, parity);
    QFETCH(QSerialPort::DataBits, dataBits);
    Pty pty;
    QVERIFY(pty.Ok());
    Rig rig(pty);
    rig.Open(settings);
    QVERIFY(rig.link.IsOpen());

    // The master of a pty reports the termios of its slave, as the port set it.
    termios t{};
    QCOMPARE(::tcgetattr(pty.master, &t), 0);
    QCOMPARE(int(::cfgetospeed(&t)), speed);
    QCOMPARE(int(::cfgetispeed(&t)), speed);
    QCOMPARE(bool(t.c_cflag & CSTOPB), twoStopBits);
    // No flow control, binary: no handshake lines, no XON/XOFF, no CR/LF mapping, no line editing.
    QCOMPARE(int(t.c_cflag & CRTSCTS), 0);
    QCOMPARE(int(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP)), 0);
    QCOMPARE(int(t.c_lflag & (ICANON | ECHO | ISIG)), 0);
    QCOMPARE(int(t.c_oflag & OPOST), 0);
    QCOMPARE(rig.io.SerialPort().parity(), parity);
    QCOMPARE(rig.io.SerialPort().dataBits(), dataBits);
    QCOMPARE(rig.io.SerialPort().flowControl(), QSerialPort::NoFlowControl);
}

void TstQtSerialPortIo::writeReachesTheFarEnd() {
    Pty pty;
    QVERIFY(pty.Ok());
    Rig rig(pty);
    rig.Open();
    QVERIFY(rig.link.IsOpen());
    const QByteArray frame = QByteArray::fromHex("01030000000EC40E");

    QVERIFY(rig.link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));

    // The write hands the frame to the driver before it returns: no event loop is needed for it to leave,
    // as the command's pause after writing runs none.
    QByteArray arrived;
    pollfd far{pty.master, POLLIN, 0};
    while (arrived.size() < frame.size() && ::poll(&far, 1, ArrivalTimeoutMs) == 1) arrived += pty.Take();
    QCOMPARE(arrived, frame);
}

void TstQtSerialPortIo::readBufferIsBounded() {
    Pty pty;
    QVERIFY(pty.Ok());
    // A second descriptor on the slave, opened before the port takes it for itself, shows how many bytes
    // wait in the tty's input queue without taking any.
    const int watch = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(watch >= 0);
    QtSerialPortIo io;
    io.Select(pty.slave);
    QVERIFY(io.Configure(sgpanel::LineSettings{}, nullptr));
    QVERIFY(io.Open().Ok());
    QList<QByteArray> deliveries;
    connect(&io, &sgpanel::PortIo::DataArrived, [&] { deliveries << io.ReadAll(); });

    // Three times the buffer, all waiting before the port gets to read any of it.
    QByteArray sent;
    for (int i = 0; i < 3000; ++i) sent += char(i % 251);
    QVERIFY(pty.Send(sent));
    // Polled without running the event loop, which would let the port read before all have arrived; the
    // wait ends as soon as they have.
    int waiting = 0;
    for (int pass = 0; pass < ArrivalTimeoutMs && waiting < sent.size(); ++pass) {
        QCOMPARE(::ioctl(watch, FIONREAD, &waiting), 0);
        if (waiting < sent.size())
            ::usleep(1000);
    }
    QCOMPARE(waiting, sent.size());

    QTRY_COMPARE_WITH_TIMEOUT(deliveries.join(), sent, ArrivalTimeoutMs);
    ::close(watch);
    QVERIFY(deliveries.size() >= 3);
    for (const QByteArray& delivery : deliveries) QVERIFY(delivery.size() <= 1024);
}

void TstQtSerialPortIo::farEndClosedWhileOpen() {
    Pty pty;
    QVERIFY(pty.Ok());
    Rig rig(pty);
    rig.Open();
    QVERIFY(rig.link.IsOpen());

    pty.CloseMaster();

    QTRY_VERIFY_WITH_TIMEOUT(!rig.link.IsOpen(), ArrivalTimeoutMs);
    QCOMPARE(rig.transitions, (QList<bool>{true, false}));
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.faults[0].kind, LinkFailure::Lost);
    QCOMPARE(rig.faults[0].device, pty.slave);
    QVERIFY(!rig.io.IsOpen());

    // Qt 6.4 raises ReadError on every pass of the event loop while a hung-up tty stays open; once the
    // port is closed no pass handles anything more.
    const int errorsAtClose = rig.io.ErrorNotifications();
    for (int i = 0; i < IdlePasses; ++i) QCoreApplication::processEvents();
    qInfo("error notifications handled: %d until the close, %d after it (over %d event-loop passes)",
          errorsAtClose, rig.io.ErrorNotifications() - errorsAtClose, IdlePasses);
    QCOMPARE(rig.io.ErrorNotifications(), errorsAtClose);
    QVERIFY(errorsAtClose >= 1);
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.transitions.size(), 2);

    // The same passes over a bare QSerialPort on a hung-up pty, to show what the close prevents.
    Pty bare;
    QVERIFY(bare.Ok());
    QSerialPort port(bare.slave);
    QVERIFY(port.open(QIODevice::ReadWrite));
    int bareErrors = 0;
    connect(&port, &QSerialPort::errorOccurred, [&bareErrors](QSerialPort::SerialPortError e) {
        if (e != QSerialPort::NoError)
            ++bareErrors;
    });
    bare.CloseMaster();
    for (int i = 0; i < IdlePasses; ++i) QCoreApplication::processEvents();
    qInfo("a bare QSerialPort left open handled %d error notifications over the same %d passes", bareErrors,
          IdlePasses);
    // Left open, the hung-up tty is reported again pass after pass: the link's count stands still because
    // it closed the port, not because these passes handle nothing.
    QVERIFY2(bareErrors > 1, qPrintable(QString::number(bareErrors)));
}

void TstQtSerialPortIo::accessRefused_data() {
    QTest::addColumn<QString>("holder");
    QTest::addColumn<LinkFailure>("kind");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("lock file held by another program -> already open")
        << "lock file" << LinkFailure::AlreadyOpen << "lock file";
    QTest::newRow("held under exclusive access (EBUSY) -> already open")
        << "exclusive" << LinkFailure::AlreadyOpen << "Device or resource busy";
    QTest::newRow("open in another QSerialPort -> already open")
        << "qserialport" << LinkFailure::AlreadyOpen << "another program";
    QTest::newRow("permission denied -> other, naming the device's group")
        << "no permission" << LinkFailure::Other << "Permission denied";
}

void TstQtSerialPortIo::accessRefused() {
    QFETCH(QString, holder);
    QFETCH(LinkFailure, kind);
    QFETCH(QString, reasonHas);

    if (::geteuid() == 0) {
        // Root opens a busy tty and a mode-000 file alike: the case runs again as an unprivileged user,
        // from a copy of this binary in a directory that user can reach.
        const auto run = sgpanel::test::RunCurrentRowAsNobody(QStringLiteral("TstQtSerialPortIo"),
                                                              QStringLiteral("accessRefused"));
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
        return;
    }

    // A lock file that a crashed program of another user (a root test killed mid-run) left for a pty
    // number cannot be cleared by this user and would stand in the way of every case: numbers with a
    // lock file are held aside and a fresh one taken.
    std::vector<std::unique_ptr<Pty>> aside;
    const auto fresh = sgpanel::test::PtyPairWithoutLock(aside);
    const Pty& pty = *fresh;
    QVERIFY(pty.Ok());
    QVERIFY2(!QFileInfo::exists(QtSerialPortIo::LockFilePath(pty.slave)), qPrintable(pty.slave));
    QtSerialPortIo other;
    QLockFile lock(QtSerialPortIo::LockFilePath(pty.slave));
    int exclusive = -1;
    if (holder == QLatin1String("lock file")) {
        QVERIFY(lock.tryLock());
    } else if (holder == QLatin1String("exclusive")) {
        // A program that takes the tty for itself without a lock file.
        exclusive = ::open(QFile::encodeName(pty.slave).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(exclusive >= 0);
        QCOMPARE(::ioctl(exclusive, TIOCEXCL), 0);
    } else if (holder == QLatin1String("qserialport")) {
        other.Select(pty.slave);
        QVERIFY(other.Open().Ok());
    } else {
        QCOMPARE(::chmod(QFile::encodeName(pty.slave).constData(), 0), 0);
    }
    Rig rig(pty);

    rig.Open();

    if (exclusive >= 0)
        ::close(exclusive);
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(rig.transitions.isEmpty());
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.faults[0].kind, kind);
    QCOMPARE(rig.faults[0].device, pty.slave);
    const QString informative = rig.faults[0].Details();
    QVERIFY2(informative.contains(pty.slave), qPrintable(informative));
    QVERIFY2(informative.contains(reasonHas), qPrintable(informative));
    if (holder == QLatin1String("lock file")) {
        // The details name the process that holds the lock (here this one), so the operator knows what to
        // close; without its number they name only the file.
        const QString process = QStringLiteral("held by process %1 (%2)")
                                    .arg(QCoreApplication::applicationPid())
                                    .arg(QCoreApplication::applicationName());
        QVERIFY2(informative.contains(process), qPrintable(informative));
    }
    if (holder == QLatin1String("no permission")) {
        // The fix names the group that owns the device, read from the device itself.
        const QString group = QFileInfo(pty.slave).group();
        QVERIFY(!group.isEmpty());
        QVERIFY2(informative.contains(QStringLiteral("\"%1\"").arg(group)), qPrintable(informative));
        // The command is a line of its own, the form the README gives, so the box never breaks it.
        QCOMPARE(informative.split(QLatin1Char('\n')).last(),
                 QStringLiteral("sudo adduser $USER %1").arg(group));
    }
}

void TstQtSerialPortIo::probeOfAPathThatIsNoPort_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<LinkFailure>("kind");

    QTest::newRow("nothing at the path -> no such port") << "nothing" << LinkFailure::NoSuchPort;
    QTest::newRow("a plain file -> other") << "file" << LinkFailure::Other;
}

void TstQtSerialPortIo::probeOfAPathThatIsNoPort() {
    QFETCH(QString, what);
    QFETCH(LinkFailure, kind);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ttyNOSUCH0"));
    if (what == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QtSerialPortIo io;
    SerialLink link(io);

    const std::optional<LinkFault> fault = link.Open(path, LineSettings{});

    QVERIFY(!link.IsOpen());
    QVERIFY(!io.IsOpen());
    QVERIFY(fault.has_value());
    QCOMPARE(fault->kind, kind);
    QCOMPARE(fault->device, path);
    QVERIFY2(fault->Details().startsWith(path + QStringLiteral(": ")) && !fault->reason.isEmpty(),
             qPrintable(fault->Details()));
}

void TstQtSerialPortIo::failureKinds_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<LinkFailure>("kind");
    QTest::addColumn<QString>("reasonHas");

    QTest::newRow("no device at the path -> no such port") << "gone" << LinkFailure::NoSuchPort << "";
    QTest::newRow("another link has the pty -> already open")
        << "held" << LinkFailure::AlreadyOpen << "another program holds the port";
    QTest::newRow("settings the port refuses -> other, the pty never opened")
        << "settings" << LinkFailure::Other << "cannot be used";
    QTest::newRow("far end hung up while open -> lost") << "hung up" << LinkFailure::Lost << "";
}

// Every kind the link reports, each from a real pty: the device as given and the system's reason with it.
void TstQtSerialPortIo::failureKinds() {
    QFETCH(QString, how);
    QFETCH(LinkFailure, kind);
    QFETCH(QString, reasonHas);
    Pty pty;
    QVERIFY(pty.Ok());
    const QString device = how == QLatin1String("gone") ? pty.slave + QStringLiteral("-gone") : pty.slave;
    QtSerialPortIo otherIo;
    SerialLink other(otherIo);
    if (how == QLatin1String("held"))
        QCOMPARE(other.Open(pty.slave, LineSettings{}), std::nullopt);
    QtSerialPortIo io;
    SerialLink link(io);
    QList<LinkFault> lost;
    connect(&link, &SerialLink::Lost, [&lost](const LinkFault& fault) { lost << fault; });

    std::optional<LinkFault> fault =
        link.Open(device, how == QLatin1String("settings") ? LineSettings{0, 'N', 8, 1} : LineSettings{});
    if (how == QLatin1String("hung up")) {
        QCOMPARE(fault, std::nullopt);
        pty.CloseMaster();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, ArrivalTimeoutMs);
        fault = lost.front();
    }

    QVERIFY(fault.has_value());
    QCOMPARE(fault->kind, kind);
    QCOMPARE(fault->device, device);
    QVERIFY2(!fault->reason.isEmpty() && fault->reason.contains(reasonHas), qPrintable(fault->reason));
    QCOMPARE(fault->settingsRefused, how == QLatin1String("settings"));
    QVERIFY(!link.IsOpen());
    QVERIFY(!io.IsOpen());
}

QTEST_GUILESS_MAIN(TstQtSerialPortIo)
#include "tst_qt_serial_port_io.moc"
