// The low-latency request the real port makes of a USB adapter's driver. A pseudo-terminal has no serial
// driver and refuses it, so this test stands a driver in for it: ioctl is defined here, in the test
// program, where the link and Qt's serial port reach it before the C library's; it answers TIOCGSERIAL
// and TIOCSSERIAL as a USB serial driver would, records what was asked, and hands every other request on.

#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdarg>

#include <QTest>

#include "device_tree.h"
#include "pty_pair.h"
#include "serial/qt_serial_port_io.h"

using sgpanel::QtSerialPortIo;
using sgpanel::test::DeviceTree;
using sgpanel::test::PtyPair;

namespace {

// The driver this test plays: its flags, whether it takes TIOCSSERIAL, and the flags it was given.
int driverFlags = 0;
bool driverRefuses = false;
int setCalls = 0;
int flagsSet = 0;

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCGSERIAL) {
        auto* info = static_cast<serial_struct*>(argument);
        *info = serial_struct{};
        info->flags = driverFlags;
        return 0;
    }
    if (request == TIOCSSERIAL) {
        ++setCalls;
        if (driverRefuses) {
            errno = EPERM;
            return -1;
        }
        flagsSet = static_cast<const serial_struct*>(argument)->flags;
        driverFlags = flagsSet;
        return 0;
    }
    using Real = int (*)(int, unsigned long, ...);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}

class TstLowLatency : public QObject {
    Q_OBJECT
private slots:
    void requested_data();
    void requested();
};

void TstLowLatency::requested_data() {
    QTest::addColumn<int>("flagsBefore");
    QTest::addColumn<bool>("refuses");
    QTest::addColumn<int>("calls");  // TIOCSSERIAL requests
    QTest::addColumn<QtSerialPortIo::LowLatency>("state");

    QTest::newRow("flag not set -> set, the other flags kept")
        << int(ASYNC_SKIP_TEST) << false << 1 << QtSerialPortIo::LowLatency::Set;
    QTest::newRow("flag already set -> nothing asked")
        << int(ASYNC_LOW_LATENCY) << false << 0 << QtSerialPortIo::LowLatency::Set;
    QTest::newRow("driver refuses -> refused, the port works")
        << 0 << true << 1 << QtSerialPortIo::LowLatency::Refused;
}

void TstLowLatency::requested() {
    QFETCH(int, flagsBefore);
    QFETCH(bool, refuses);
    QFETCH(int, calls);
    QFETCH(QtSerialPortIo::LowLatency, state);
    driverFlags = flagsBefore;
    driverRefuses = refuses;
    setCalls = 0;
    flagsSet = 0;
    DeviceTree tree;
    PtyPair pty;
    QVERIFY(tree.Ok() && pty.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", pty.slave));
    QtSerialPortIo io(tree.Root());
    io.Select(tree.Node("ttyUSB0"));
    QVERIFY(io.Configure({}, nullptr));

    QVERIFY(io.Open().Ok());

    QCOMPARE(io.LowLatencyState(), state);
    QCOMPARE(setCalls, calls);
    if (calls > 0 && !refuses)
        QCOMPARE(flagsSet, flagsBefore | ASYNC_LOW_LATENCY);
    QVERIFY(io.Write("\x01\x03", nullptr));
    QTRY_COMPARE_WITH_TIMEOUT(pty.Gathered(), QByteArray("\x01\x03"), 10000);
    io.Close();
}

QTEST_GUILESS_MAIN(TstLowLatency)
#include "tst_low_latency.moc"
