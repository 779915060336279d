// The port of a serial-device server, on the loopback address only: socat bridges a local TCP port to
// sgsim's pseudo-terminal, so the link's bytes cross a real TCP connection and a real tty. Drops are
// played by a server in this process, which can close a connection at a chosen moment.

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "serial/com_ports.h"
#include "serial/device_port_io.h"
#include "serial/serial_link.h"
#include "serial/tcp_address.h"
#include "sim_process.h"
#include "tcp_bridge.h"

using sgpanel::DevicePortIo;
using sgpanel::LineSettings;
using sgpanel::LinkFailure;
using sgpanel::LinkFault;
using sgpanel::SerialLink;
using sgpanel::e2e::RefusingPort;
using sgpanel::e2e::SimProcess;
using sgpanel::e2e::TcpBridge;

namespace {

constexpr int ArrivalTimeoutMs = 10000;
constexpr int IdlePasses = 1000;

const LineSettings Line{9600, 'N', 8, 1};

// The link on the port the panel owns, for `device`.
struct Rig {
    explicit Rig(const QString& device) : link(io), device(device) {
        QObject::connect(&link, &SerialLink::OpenChanged, [this](bool open) { transitions << open; });
        QObject::connect(&link, &SerialLink::Lost, [this](const LinkFault& fault) { faults << fault; });
    }
    // Command1's click: closes an open link, else opens it; a failure is kept with the losses, in the order
    // told.
    void Toggle() {
        if (link.IsOpen()) {
            link.Close();
            return;
        }
        if (const std::optional<LinkFault> fault = link.Open(device, Line))
            faults << *fault;
    }
    DevicePortIo io;
    SerialLink link;
    QString device;
    QList<bool> transitions;
    QList<LinkFault> faults;
};

// sgsim's own trace line of what it sent, as trace text.
std::string SentBySim(SimProcess& sim, int from) {
    const int line = sim.WaitForTrace("tx ", from, ArrivalTimeoutMs);
    return line < 0 ? std::string() : sim.Trace()[line].mid(3).toStdString() + " ";
}

}  // namespace

class TstTcpPortIo : public QObject {
    Q_OBJECT
private slots:
    void addresses_data();
    void addresses();
    void exchangeThroughAServer();
    void openFailures_data();
    void openFailures();
    void serverDropsTheConnection();
    void serverTakesOneConnection();
    void sameLinkOpensATtyAfterAServer();
    void pinnedComPort();
};

void TstTcpPortIo::addresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");  // 0: refused

    QTest::newRow("IPv4 and port") << "tcp://127.0.0.1:4001"
                                   << "127.0.0.1" << 4001;
    QTest::newRow("host name, upper-case scheme") << "TCP://moxa-3.bench:950"
                                                  << "moxa-3.bench" << 950;
    QTest::newRow("IPv6 in brackets") << "tcp://[::1]:4001"
                                      << "::1" << 4001;
    QTest::newRow("trailing slash") << "tcp://127.0.0.1:4001/"
                                    << "127.0.0.1" << 4001;
    QTest::newRow("no port") << "tcp://127.0.0.1"
                             << "" << 0;
    QTest::newRow("port 0") << "tcp://127.0.0.1:0"
                            << "" << 0;
    QTest::newRow("port past 65535") << "tcp://127.0.0.1:65536"
                                     << "" << 0;
    QTest::newRow("a path after it") << "tcp://127.0.0.1:4001/dev/ttyS0"
                                     << "" << 0;
    QTest::newRow("a query") << "tcp://127.0.0.1:4001?baud=9600"
                             << "" << 0;
    QTest::newRow("user name") << "tcp://root@127.0.0.1:4001"
                               << "" << 0;
    QTest::newRow("an empty user part") << "tcp://@127.0.0.1:4001"
                                        << "" << 0;
    QTest::newRow("an empty user part with a colon") << "tcp://:@127.0.0.1:4001"
                                                     << "" << 0;
    QTest::newRow("no host") << "tcp://:4001"
                             << "" << 0;
    QTest::newRow("another scheme") << "udp://127.0.0.1:4001"
                                    << "" << 0;
    QTest::newRow("a device path") << "/dev/ttyUSB0"
                                   << "" << 0;
}

void TstTcpPortIo::addresses() {
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    const auto address = sgpanel::ParseTcpAddress(text);
    QCOMPARE(address.has_value(), port != 0);
    if (address) {
        QCOMPARE(address->host, host);
        QCOMPARE(int(address->port), port);
    }
}

void TstTcpPortIo::exchangeThroughAServer() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    TcpBridge bridge(sim.Link());
    QVERIFY2(bridge.Ready(), qPrintable(bridge.Errors()));
    Rig rig(bridge.Address());

    rig.Toggle();
    QVERIFY(rig.link.IsOpen());
    QVERIFY(rig.io.OnNetwork());
    QCOMPARE(rig.faults.size(), 0);
    QCOMPARE(rig.link.DevicePath(), bridge.Address());

    const int from = static_cast<int>(sim.Trace().size());
    QVERIFY(rig.link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));
    QVERIFY(sim.WaitForTrace("rx 01 03 00 00 00 0E C4 0E", from, ArrivalTimeoutMs) >= 0);
    const std::string sent = SentBySim(sim, from);
    QCOMPARE(sent.size(), std::size_t{99});
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.ReceStr(), sent, ArrivalTimeoutMs);

    rig.Toggle();
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(!rig.io.IsOpen());
    QCOMPARE(rig.transitions, (QList<bool>{true, false}));
    QCOMPARE(rig.faults.size(), 0);
}

void TstTcpPortIo::openFailures_data() {
    QTest::addColumn<QString>("device");  // "REFUSING": a loopback port held by the test, not listening
    QTest::addColumn<QString>("reason");

    QTest::newRow("nobody listening: no such port") << "REFUSING"
                                                    << "refused";
    QTest::newRow("no port in the address: no such port") << "tcp://127.0.0.1"
                                                          << "tcp://HOST:PORT";
}

void TstTcpPortIo::openFailures() {
    QFETCH(QString, device);
    QFETCH(QString, reason);
    RefusingPort refusing;
    if (device == QLatin1String("REFUSING")) {
        QVERIFY(refusing.Ok());
        device = refusing.Address();
    }
    Rig rig(device);
    rig.Toggle();
    QVERIFY(!rig.link.IsOpen());
    QVERIFY(rig.transitions.isEmpty());
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.faults[0].kind, LinkFailure::NoSuchPort);
    QVERIFY2(rig.faults[0].Details().startsWith(device + QStringLiteral(": ")),
             qPrintable(rig.faults[0].Details()));
    QVERIFY2(rig.faults[0].reason.contains(reason, Qt::CaseInsensitive), qPrintable(rig.faults[0].reason));
}

void TstTcpPortIo::serverDropsTheConnection() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket*> accepted;
    connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) accepted << s;
    });
    Rig rig(QStringLiteral("tcp://127.0.0.1:%1").arg(server.serverPort()));
    rig.Toggle();
    QVERIFY(rig.link.IsOpen());
    // One connection per open: the probe is the open.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, ArrivalTimeoutMs);

    accepted.back()->abort();

    QTRY_VERIFY_WITH_TIMEOUT(!rig.link.IsOpen(), ArrivalTimeoutMs);
    for (int i = 0; i < IdlePasses; ++i) QCoreApplication::processEvents();
    QCOMPARE(rig.transitions, (QList<bool>{true, false}));
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.faults[0].kind, LinkFailure::Lost);
    QVERIFY(rig.faults[0].Details().startsWith(rig.link.DevicePath()));
    QVERIFY(!rig.io.IsOpen());
    // Nothing goes out on a lost connection, and the operator is not told twice.
    QVERIFY(!rig.link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));
    QCOMPARE(rig.faults.size(), 1);

    // Opened again, the port connects afresh: the lost connection leaves nothing behind.
    rig.Toggle();
    QVERIFY(rig.link.IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 2, ArrivalTimeoutMs);
    QByteArray got;
    QVERIFY(rig.link.Write({0x01, 0x06, 0x00, 0x0D, 0x00, 0x01, 0xD9, 0xC9}));
    QTRY_VERIFY_WITH_TIMEOUT((got += accepted.back()->readAll()).size() == 8, ArrivalTimeoutMs);
    QCOMPARE(got, QByteArray::fromHex("0106000D0001D9C9"));
    accepted.back()->write(QByteArray::fromHex("0106000D0001D9C9"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.ReceStr(), std::string("01 06 00 0D 00 01 D9 C9 "), ArrivalTimeoutMs);
    QCOMPARE(rig.faults.size(), 1);
}

// Many serial-device servers take one connection at a time and refuse the next while it lasts; this
// one stops listening once it has its connection, so any second connection is refused.
void TstTcpPortIo::serverTakesOneConnection() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const quint16 port = server.serverPort();
    QList<QTcpSocket*> accepted;
    connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) accepted << s;
        server.close();
    });
    Rig rig(QStringLiteral("tcp://127.0.0.1:%1").arg(port));

    rig.Toggle();

    QVERIFY2(rig.faults.isEmpty(), qPrintable(rig.faults.value(0).Details()));
    QVERIFY(rig.link.IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, ArrivalTimeoutMs);
    QVERIFY(rig.link.Write({0x01, 0x06, 0x00, 0x0D, 0x00, 0x01, 0xD9, 0xC9}));
    QByteArray got;
    QTRY_VERIFY_WITH_TIMEOUT((got += accepted.front()->readAll()).size() == 8, ArrivalTimeoutMs);
    accepted.front()->write(got);
    QTRY_COMPARE_WITH_TIMEOUT(rig.link.ReceStr(), std::string("01 06 00 0D 00 01 D9 C9 "), ArrivalTimeoutMs);

    // Closed, and the server no longer listening: a refused connection, told as a missing port.
    rig.Toggle();
    QVERIFY(!rig.link.IsOpen());
    rig.Toggle();
    QVERIFY(!rig.link.IsOpen());
    QCOMPARE(rig.faults.size(), 1);
    QCOMPARE(rig.faults[0].kind, LinkFailure::NoSuchPort);
}

void TstTcpPortIo::sameLinkOpensATtyAfterAServer() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    TcpBridge bridge(sim.Link());
    QVERIFY2(bridge.Ready(), qPrintable(bridge.Errors()));
    // A module of its own on the tty: socat's child of a closed connection may still hold the bridged one.
    SimProcess local;
    QVERIFY2(local.Ready(), qPrintable(local.Errors()));
    DevicePortIo io;
    SerialLink link(io);

    for (const QString& next : {bridge.Address(), local.Link(), bridge.Address()}) {
        QCOMPARE(link.Open(next, Line), std::nullopt);
        QVERIFY2(link.IsOpen(), qPrintable(next));
        QCOMPARE(io.OnNetwork(), sgpanel::IsTcpAddress(next));
        link.ClearReceStr();
        QVERIFY(link.Write({0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E}));
        QTRY_COMPARE_WITH_TIMEOUT(link.ReceStr().size(), std::size_t{99}, ArrivalTimeoutMs);
        link.Close();
        QVERIFY(!link.IsOpen());
    }
}

void TstTcpPortIo::pinnedComPort() {
    const QString address = QStringLiteral("tcp://127.0.0.1:4001");
    qputenv("SGPANEL_COM3", address.toLatin1());
    QCOMPARE(sgpanel::ResolveComPort(3), std::optional<QString>(address));
    const QString tip = sgpanel::DescribeComPort(3);
    qunsetenv("SGPANEL_COM3");
    QVERIFY2(tip.startsWith(address), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("serial-device server")), qPrintable(tip));
    QVERIFY2(!tip.contains(QStringLiteral("not present")), qPrintable(tip));

    // The panel's --com option takes the same address.
    const auto pin = sgpanel::ParseComPin(QStringLiteral("5=") + address);
    QVERIFY(pin);
    QCOMPARE(pin->second, address);
    sgpanel::PinComPort(pin->first, pin->second);
    QCOMPARE(sgpanel::ResolveComPort(5), std::optional<QString>(address));
    sgpanel::PinComPort(5, QString());
}

QTEST_GUILESS_MAIN(TstTcpPortIo)
#include "tst_tcp_port_io.moc"
