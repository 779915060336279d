// Whether the device behind a port's name is still the one opened before: real pseudo-terminals given out
// again by the kernel, and USB adapters in a device tree of the test's own, replugged under other names.

#include <sys/stat.h>

#include <utility>

#include <QTemporaryFile>
#include <QTest>

#include "device_tree.h"
#include "pty_pair.h"
#include "serial/device_identity.h"
#include "serial/usb_adapters.h"

using namespace sgpanel;
using sgpanel::test::DeviceTree;
using sgpanel::test::PtyPair;

class TstDeviceIdentity : public QObject {
    Q_OBJECT
private slots:
    void pty();
    void usbAdapter_data();
    void usbAdapter();
    void schemesInAnyCase_data();
    void schemesInAnyCase();
};

// The same pty looked at twice is the same device; once it is closed, the next pty the kernel gives out,
// under the same number or another, is not.
void TstDeviceIdentity::pty() {
    auto first = std::make_unique<PtyPair>();
    QVERIFY(first->Ok());
    const QString name = first->slave;
    const auto before = IdentityOf(name, nullptr);
    QVERIFY(before);
    const auto again = IdentityOf(name, nullptr);
    QVERIFY(again);
    QCOMPARE(HowDeviceDiffers(*before, *again), QString());

    first.reset();
    // The kernel stamps a node with its coarse clock: the next pty is made once that clock has moved on,
    // as it always has when a program is started again.
    QTemporaryFile clock;
    QVERIFY(clock.open());
    const auto stamp = [&clock] {
        struct stat st {};
        clock.write("x");
        clock.flush();
        ::fstat(clock.handle(), &st);
        return std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    QTRY_VERIFY(stamp() > std::pair(before->madeSeconds, before->madeNanoseconds));
    PtyPair next;
    QVERIFY(next.Ok());
    const auto now = IdentityOf(next.slave, nullptr);
    QVERIFY(now);
    const QString differs = HowDeviceDiffers(*before, *now);
    QVERIFY2(!differs.isEmpty(), qPrintable(next.slave + QStringLiteral(" after ") + name));
}

void TstDeviceIdentity::usbAdapter_data() {
    QTest::addColumn<QString>("firstSerial");
    QTest::addColumn<QString>("backAs");  // the tty name it comes back under
    QTest::addColumn<QString>("backSerial");
    QTest::addColumn<QString>("differs");  // in the words; empty: the same device

    QTest::newRow("the same adapter under another number -> the same") << "A50285BI"
                                                                       << "ttyUSB1"
                                                                       << "A50285BI"
                                                                       << "";
    QTest::newRow("another adapter where it was -> not the same") << "A50285BI"
                                                                  << "ttyUSB0"
                                                                  << "FT9XQ2LZ"
                                                                  << "another USB adapter (serial FT9XQ2LZ)";
    QTest::newRow("an adapter without a serial number where it was -> not the same")
        << "A50285BI"
        << "ttyUSB0"
        << ""
        << "not the USB adapter A50285BI";
}

void TstDeviceIdentity::usbAdapter() {
    QFETCH(QString, firstSerial);
    QFETCH(QString, backAs);
    QFETCH(QString, backSerial);
    QFETCH(QString, differs);
    DeviceTree tree;
    QVERIFY(tree.Ok());
    PtyPair line;
    QVERIFY(line.Ok());
    QVERIFY(tree.Plug(QStringLiteral("ttyUSB0"), firstSerial, line.slave));
    const QString node = tree.Node(QStringLiteral("ttyUSB0"));
    const auto before = IdentityOf(node, nullptr, tree.Root());
    QVERIFY(before);
    QCOMPARE(before->usbSerial, firstSerial);

    tree.Unplug(QStringLiteral("ttyUSB0"));
    QVERIFY(tree.Plug(backAs, backSerial, line.slave));
    // A port given by its node follows the node; one given as usb:SERIAL follows the adapter.
    const auto now =
        IdentityOf(backAs == QLatin1String("ttyUSB0") ? node : QStringLiteral("usb:") + firstSerial, nullptr,
                   tree.Root());

    QVERIFY(now);
    const QString said = HowDeviceDiffers(*before, *now);
    if (differs.isEmpty())
        QCOMPARE(said, QString());
    else
        QVERIFY2(said.contains(differs), qPrintable(said));
}

void TstDeviceIdentity::schemesInAnyCase_data() {
    QTest::addColumn<QString>("port");
    QTest::newRow("usb:") << "usb:A50285BI";
    QTest::newRow("USB:") << "USB:A50285BI";
    QTest::newRow("Usb:") << "Usb:A50285BI";
}

// usb: is a scheme as tcp:// is, taken in any case; the serial number after it is the adapter's exactly.
void TstDeviceIdentity::schemesInAnyCase() {
    QFETCH(QString, port);
    DeviceTree tree;
    PtyPair line;
    QVERIFY(tree.Ok() && line.Ok());
    QVERIFY(tree.Plug(QStringLiteral("ttyUSB3"), QStringLiteral("A50285BI"), line.slave));
    QVERIFY(IsUsbAddress(port));
    QString why;
    QCOMPARE(ResolveUsbAddress(port, &why, tree.Root()),
             std::optional<QString>(tree.Node(QStringLiteral("ttyUSB3"))));
    QCOMPARE(ResolveUsbAddress(port.left(4) + QStringLiteral("a50285bi"), &why, tree.Root()), std::nullopt);
}

QTEST_GUILESS_MAIN(TstDeviceIdentity)
#include "tst_device_identity.moc"
