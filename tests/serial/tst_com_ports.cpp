// Which device a COM number opens: the pin through --com or SGPANEL_COM<n>, the order of the devices present,
// the tooltip text, and the look at the ports that runs off the asking thread.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QElapsedTimer>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "pty_ends.h"
#include "serial/com_ports.h"

using sgpanel::DescribeComPort;
using sgpanel::OrderComDevices;
using sgpanel::PresentComDevices;
using sgpanel::ResolveComPort;
using sgpanel::ResolveComPortAmong;

namespace {

// The look runs niced: on a machine whose cores are all busy it gets a small share of the CPU and may come
// seconds after it was asked for. The waits for it end as soon as it has come.
constexpr int LookBoundMs = 120000;

// Sets SGPANEL_COM<n> for one test and restores it afterwards.
class PinnedPort {
public:
    PinnedPort(int n, const QByteArray& value) : name_("SGPANEL_COM" + QByteArray::number(n)) {
        had_ = qEnvironmentVariableIsSet(name_.constData());
        old_ = qgetenv(name_.constData());
        qputenv(name_.constData(), value);
    }
    ~PinnedPort() {
        if (had_)
            qputenv(name_.constData(), old_);
        else
            qunsetenv(name_.constData());
    }

private:
    QByteArray name_;
    QByteArray old_;
    bool had_ = false;
};

}  // namespace

class TstComPorts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void order_data();
    void order();
    void pinned_data();
    void pinned();
    void commandLinePinOutranksTheVariable_data();
    void commandLinePinOutranksTheVariable();
    void parseComPin_data();
    void parseComPin();
    void withoutPinTheNthDevicePresent_data();
    void withoutPinTheNthDevicePresent();
    void describePinnedPty();
    void describeNoDevice();
    void describeBuiltInPort_data();
    void describeBuiltInPort();
    void scanRunsOffTheAskingThread();
    void refreshDuringALookGetsOneMoreLook();
    void lookIsNicedNotStarved();
};

void TstComPorts::initTestCase() {
    // The machine's own pins must not leak into these cases.
    for (int n = 0; n <= 10; ++n) qunsetenv(("SGPANEL_COM" + QByteArray::number(n)).constData());
}

void TstComPorts::order_data() {
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("comOrder");

    QTest::newRow("ttyUSB by number, not by text: 2 before 10")
        << QStringList{"/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/ttyUSB0"}
        << QStringList{"/dev/ttyUSB0", "/dev/ttyUSB2", "/dev/ttyUSB10"};
    QTest::newRow("ttyUSB, then ttyACM, then the rest")
        << QStringList{"/dev/ttyS0", "/dev/ttyACM1", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/rfcomm0"}
        << QStringList{"/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/rfcomm0", "/dev/ttyS0"};
    QTest::newRow("the rest by name, then number: ttyS2 before ttyS10")
        << QStringList{"/dev/ttyS10", "/dev/ttyS2", "/dev/ttyAMA0"}
        << QStringList{"/dev/ttyAMA0", "/dev/ttyS2", "/dev/ttyS10"};
    QTest::newRow("a device listed twice counts once")
        << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyUSB0"}
        << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"};
    QTest::newRow("none") << QStringList{} << QStringList{};
}

void TstComPorts::order() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, comOrder);
    QCOMPARE(OrderComDevices(present), comOrder);
}

void TstComPorts::pinned_data() {
    QTest::addColumn<int>("n");
    QTest::addColumn<QByteArray>("pin");
    QTest::addColumn<std::optional<QString>>("device");

    QTest::newRow("COM1 pinned to a by-id link")
        << 1 << QByteArray("/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0")
        << std::optional<QString>("/dev/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0");
    QTest::newRow("COM9 pinned to a pty")
        << 9 << QByteArray("/dev/pts/7") << std::optional<QString>("/dev/pts/7");
    QTest::newRow("COM0 has no pin: no port") << 0 << QByteArray("/dev/pts/7") << std::optional<QString>();
    QTest::newRow("COM10 has no pin: no port") << 10 << QByteArray("/dev/pts/7") << std::optional<QString>();
}

void TstComPorts::pinned() {
    QFETCH(int, n);
    QFETCH(QByteArray, pin);
    QFETCH(std::optional<QString>, device);
    PinnedPort pinned(n, pin);
    QCOMPARE(ResolveComPort(n), device);
}

void TstComPorts::commandLinePinOutranksTheVariable_data() {
    QTest::addColumn<QByteArray>("variable");  // null: not set
    QTest::addColumn<QString>("option");       // empty: no --com for COM3
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("source");

    QTest::newRow("option alone") << QByteArray() << "/dev/ttyNOSUCH3"
                                  << "/dev/ttyNOSUCH3"
                                  << "--com";
    QTest::newRow("option and variable: the option") << QByteArray("/dev/ttyNOSUCH7") << "/dev/ttyNOSUCH3"
                                                     << "/dev/ttyNOSUCH3"
                                                     << "--com";
    QTest::newRow("option and empty variable: the option") << QByteArray("") << "/dev/ttyNOSUCH3"
                                                           << "/dev/ttyNOSUCH3"
                                                           << "--com";
    QTest::newRow("a TCP address passes as it is") << QByteArray() << "tcp://127.0.0.1:4001"
                                                   << "tcp://127.0.0.1:4001"
                                                   << "--com";
    QTest::newRow("variable alone") << QByteArray("/dev/ttyNOSUCH7") << ""
                                    << "/dev/ttyNOSUCH7"
                                    << "SGPANEL_COM3";
}

void TstComPorts::commandLinePinOutranksTheVariable() {
    QFETCH(QByteArray, variable);
    QFETCH(QString, option);
    QFETCH(QString, device);
    QFETCH(QString, source);
    std::optional<PinnedPort> pinned;
    if (!variable.isNull())
        pinned.emplace(3, variable);
    sgpanel::PinComPort(3, option);

    const std::optional<QString> resolved = ResolveComPort(3);
    const QString tip = DescribeComPort(3);
    const std::optional<QString> neighbour = ResolveComPort(4);
    sgpanel::PinComPort(3, QString());

    QCOMPARE(resolved, std::optional<QString>(device));
    QVERIFY2(tip.startsWith(device) && tip.endsWith(QStringLiteral("set by ") + source), qPrintable(tip));
    // A pin is for its own number only.
    QVERIFY(neighbour != std::optional<QString>(device));
    // Without the option's pin the variable counts again.
    if (!variable.isEmpty())
        QCOMPARE(ResolveComPort(3), std::optional<QString>(QString::fromLocal8Bit(variable)));
}

void TstComPorts::parseComPin_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");  // 0: refused
    QTest::addColumn<QString>("device");

    QTest::newRow("1=/dev/ttyUSB0") << "1=/dev/ttyUSB0" << 1 << "/dev/ttyUSB0";
    QTest::newRow("9=a by-id link") << "9=/dev/serial/by-id/usb-x-port0" << 9
                                    << "/dev/serial/by-id/usb-x-port0";
    QTest::newRow("a path with = in it keeps it") << "2=/tmp/a=b" << 2 << "/tmp/a=b";
    QTest::newRow("a relative path") << "4=COM4" << 4 << "COM4";
    QTest::newRow("0=… refused: there is no COM0") << "0=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("10=… refused") << "10=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("01=… refused") << "01=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("+1=… refused") << "+1=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("blank before N refused") << " 1=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("a non-ASCII digit refused") << QString::fromUtf8("\u0661=/dev/ttyUSB0") << 0 << "";
    QTest::newRow("no device refused") << "1=" << 0 << "";
    QTest::newRow("no = refused") << "/dev/ttyUSB0" << 0 << "";
    QTest::newRow("no N refused") << "=/dev/ttyUSB0" << 0 << "";
    QTest::newRow("empty refused") << "" << 0 << "";
}

void TstComPorts::parseComPin() {
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, device);
    const auto pin = sgpanel::ParseComPin(text);
    if (n == 0) {
        QVERIFY(!pin);
        return;
    }
    QVERIFY(pin);
    QCOMPARE(pin->first, n);
    QCOMPARE(pin->second, device);
}

void TstComPorts::withoutPinTheNthDevicePresent_data() {
    QTest::addColumn<QStringList>("present");  // the devices present, in COM order
    QTest::addColumn<QByteArray>("pin");       // SGPANEL_COM2; null: not set
    QTest::addColumn<QStringList>("com");      // COM1 … COM9; empty: no device

    const QStringList three{"/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0"};
    const QStringList none(9);
    QTest::newRow("no variable: COM1-3 the three devices, COM4-9 none")
        << three << QByteArray() << (three + QStringList(6));
    QTest::newRow("empty variable: as if not set") << three << QByteArray("") << (three + QStringList(6));
    QTest::newRow("COM2 pinned: COM1 and COM3 keep their devices")
        << three << QByteArray("/dev/pts/7")
        << (QStringList{"/dev/ttyUSB0", "/dev/pts/7", "/dev/ttyS0"} + QStringList(6));
    QTest::newRow("no device present: none anywhere") << QStringList{} << QByteArray() << none;
    QStringList ten;
    for (int i = 0; i < 10; ++i) ten << QStringLiteral("/dev/ttyUSB%1").arg(i);
    QTest::newRow("ten devices: COM9 the ninth, the tenth has no number")
        << ten << QByteArray() << ten.mid(0, 9);
}

void TstComPorts::withoutPinTheNthDevicePresent() {
    QFETCH(QStringList, present);
    QFETCH(QByteArray, pin);
    QFETCH(QStringList, com);
    std::optional<PinnedPort> pinned;
    if (!pin.isNull())
        pinned.emplace(2, pin);
    for (int n = 1; n <= 9; ++n) {
        const QString expected = com[n - 1];
        QCOMPARE(ResolveComPortAmong(n, present),
                 expected.isEmpty() ? std::nullopt : std::optional<QString>(expected));
    }
    QCOMPARE(ResolveComPortAmong(0, present), std::optional<QString>());
    QCOMPARE(ResolveComPortAmong(10, present), std::optional<QString>());
}

void TstComPorts::describePinnedPty() {
    sgpanel::test::Pty pty;
    QVERIFY(pty.Ok());
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyV0"));
    QVERIFY(QFile::link(QString::fromStdString(pty.Path()), link));
    PinnedPort pinned(4, QFile::encodeName(link));

    const QString tip = DescribeComPort(4);
    const QStringList tips = sgpanel::DescribeComPorts();
    pty.CloseSlave();
    pty.CloseMaster();

    QVERIFY2(tip.startsWith(link), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("SGPANEL_COM4")), qPrintable(tip));
    QVERIFY2(!tip.contains(QStringLiteral("built-in")), qPrintable(tip));
    QCOMPARE(tips.size(), 9);
    QCOMPARE(tips[3], tip);
}

void TstComPorts::describeNoDevice() {
    {
        PinnedPort pinned(5, "/dev/ttyNOSUCH0");
        QCOMPARE(DescribeComPort(5), QStringLiteral("/dev/ttyNOSUCH0 · not present · set by SGPANEL_COM5"));
        // The facts the tip is made of, for a caller that words them its own way.
        const sgpanel::ComPortFacts facts = sgpanel::LookAtComPorts().at(4);
        QVERIFY(facts.device == QStringLiteral("/dev/ttyNOSUCH0"));
        QCOMPARE(facts.known, (QStringList{"not present", "set by SGPANEL_COM5"}));
        QCOMPARE(facts.pinnedBy, QStringLiteral("SGPANEL_COM5"));
        QVERIFY(!facts.usb && facts.advice.isEmpty());
    }

    const qsizetype present = PresentComDevices().size();
    if (present >= 9)
        QSKIP("nine or more serial devices present: every COM number has one");
    const int n = static_cast<int>(present) + 1;
    QCOMPARE(DescribeComPort(n), QStringLiteral("COM%1: no serial device is there").arg(n));
    QVERIFY(!sgpanel::LookAtComPorts().at(n - 1).device);
}

void TstComPorts::describeBuiltInPort_data() {
    QTest::addColumn<QString>("pin");  // a file name in the temporary directory, or an absolute path
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("builtIn");

    QTest::newRow("/dev/ttyS0 itself") << "/dev/ttyS0"
                                       << "" << true;
    QTest::newRow("a by-path link to /dev/ttyS0 names both") << "platform-serial8250-port0"
                                                             << "/dev/ttyS0" << true;
    QTest::newRow("a link named ttyS5 to a pty is no UART") << "ttyS5"
                                                            << "pty" << false;
}

void TstComPorts::describeBuiltInPort() {
    QFETCH(QString, pin);
    QFETCH(QString, target);
    QFETCH(bool, builtIn);
    if ((pin.startsWith(QLatin1String("/dev/ttyS")) || target.startsWith(QLatin1String("/dev/ttyS"))) &&
        !QFile::exists(QStringLiteral("/dev/ttyS0")))
        QSKIP("this machine has no /dev/ttyS0");
    sgpanel::test::Pty pty;
    QVERIFY(pty.Ok());
    QTemporaryDir dir;
    QString device = pin;
    if (!target.isEmpty()) {
        device = dir.filePath(pin);
        QVERIFY(QFile::link(target == QLatin1String("pty") ? QString::fromStdString(pty.Path()) : target,
                            device));
    }
    PinnedPort pinned(1, QFile::encodeName(device));

    const QString tip = sgpanel::DescribeComPorts().value(0);
    pty.CloseSlave();
    pty.CloseMaster();

    QVERIFY2(tip.startsWith(device), qPrintable(tip));
    QCOMPARE(tip.contains(QStringLiteral(" · built-in serial port")), builtIn);
    if (builtIn && device != QLatin1String("/dev/ttyS0"))
        QVERIFY2(tip.contains(QStringLiteral(" · /dev/ttyS0 · ")), qPrintable(tip));
}

void TstComPorts::scanRunsOffTheAskingThread() {
    QSemaphore release;
    std::atomic<QThread*> lookedFrom{nullptr};
    // A look as slow as the system cares to make it: it ends only when the test lets it (or after a
    // bound, so a failing case never leaves a pool thread stuck).
    sgpanel::ComPortScanner scanner([&] {
        lookedFrom = QThread::currentThread();
        release.tryAcquire(1, 10000);
        return QStringList{"COM1 tip", "COM2 tip"};
    });
    QSignalSpy described(&scanner, &sgpanel::ComPortScanner::Described);

    QElapsedTimer asked;
    asked.start();
    scanner.Refresh();
    const qint64 returnedAfter = asked.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(lookedFrom.load() != nullptr, LookBoundMs);
    QVERIFY(scanner.Scanning());
    QVERIFY(described.isEmpty());
    release.release();

    QVERIFY(described.wait(LookBoundMs));
    QVERIFY(lookedFrom.load() != QThread::currentThread());
    // Generous: a held look would keep it here for ten seconds.
    QVERIFY2(returnedAfter < 5000, qPrintable(QString::number(returnedAfter)));
    QCOMPARE(described.size(), 1);
    QCOMPARE(described[0][0].toStringList(), (QStringList{"COM1 tip", "COM2 tip"}));
}

void TstComPorts::refreshDuringALookGetsOneMoreLook() {
    QSemaphore release;
    std::atomic<int> state{1};  // what the "system" would show now
    std::atomic<int> looks{0};
    sgpanel::ComPortScanner scanner([&] {
        ++looks;
        const int seen = state.load();
        release.tryAcquire(1, 10000);
        return QStringList{QStringLiteral("state %1").arg(seen)};
    });
    QSignalSpy described(&scanner, &sgpanel::ComPortScanner::Described);

    scanner.Refresh();
    QTRY_COMPARE_WITH_TIMEOUT(looks.load(), 1, LookBoundMs);
    // An adapter plugged in while the first look runs; the list is opened twice more meanwhile.
    state = 2;
    scanner.Refresh();
    scanner.Refresh();
    release.release(2);

    QTRY_COMPARE_WITH_TIMEOUT(described.size(), 2, LookBoundMs);
    QCOMPARE(looks.load(), 2);
    QCOMPARE(described.last()[0].toStringList(), QStringList{"state 2"});
    // A third look would have started before the second result was handed over.
    QVERIFY(!scanner.Scanning());
    QCOMPARE(looks.load(), 2);
}

namespace {

// The calling thread's niceness (Linux keeps one per thread); getpriority may rightly return -1.
int OwnNiceness() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? nice : -100;
}

}  // namespace

// At idle priority (SCHED_IDLE) a look beside busy processes got almost no CPU: tooltips came minutes late,
// and the panel's exit, which waits for a look in flight, hung as long. The look must yield to the window's
// thread by niceness, in the normal scheduling class, and leave the asking thread's niceness alone.
void TstComPorts::lookIsNicedNotStarved() {
    const int asking = OwnNiceness();
    QVERIFY(asking != -100);
    std::atomic<int> policy{-1};
    std::atomic<int> nice{-100};
    std::atomic<int> looks{0};
    sgpanel::ComPortScanner scanner([&] {
        policy = ::sched_getscheduler(0);
        nice = OwnNiceness();
        ++looks;
        return QStringList{};
    });
    QSignalSpy described(&scanner, &sgpanel::ComPortScanner::Described);

    // Twice: a pool thread kept from the first look must still be niced, and no more than once over.
    for (int look = 1; look <= 2; ++look) {
        scanner.Refresh();
        QTRY_COMPARE_WITH_TIMEOUT(described.size(), look, LookBoundMs);
        QCOMPARE(looks.load(), look);
        QCOMPARE(policy.load(), SCHED_OTHER);
        QVERIFY2(nice.load() > asking || asking == 19,
                 qPrintable(QStringLiteral("look at %1, asked from %2").arg(nice.load()).arg(asking)));
        QVERIFY2(nice.load() <= std::min(19, asking + 10), qPrintable(QString::number(nice.load())));
        QCOMPARE(OwnNiceness(), asking);
    }
}

QTEST_GUILESS_MAIN(TstComPorts)
#include "tst_com_ports.moc"
