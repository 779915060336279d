#include "serial/com_ports.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <tuple>

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSerialPortInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "serial/tcp_address.h"
#include "serial/usb_adapters.h"

namespace sgpanel {

namespace {

// The order a bench expects: USB-serial adapters first, then CDC-ACM devices (many USB-RS485 sticks and
// boards), then whatever else the system lists (on-board UARTs), each by its number.
std::tuple<int, QString, qint64, QString> OrderKey(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    int group = 2;
    if (name.startsWith(QLatin1String("ttyUSB")))
        group = 0;
    else if (name.startsWith(QLatin1String("ttyACM")))
        group = 1;
    qsizetype digits = name.size();
    while (digits > 0 && name.at(digits - 1).isDigit()) --digits;
    bool ok = false;
    const qint64 number = name.mid(digits).toLongLong(&ok);
    return {group, name.left(digits), ok ? number : -1, path};
}

// The looks run on threads of their own, niced: woken beside the window's thread, a look at normal
// niceness kept the CPU while the window waited on the display server, and opening the list stalled by
// milliseconds. Niced rather than at idle priority (SCHED_IDLE): beside busy processes an idle thread
// gets almost no CPU, so tooltips came minutes late and closing the panel, which waits for a look in
// flight, hung as long. A look costs about 150 ms of CPU; at niceness +10 beside two busy loops it
// still gets a tenth of a core. The pool is the looks' alone, so no other work inherits the niceness.
constexpr int LookNicenessAbove = 10;
std::atomic<int> lookNiceness{0};

QThreadPool* LookPool() {
    static std::mutex mutex;
    static QPointer<QThreadPool> pool;
    const std::lock_guard lock(mutex);
    if (!pool) {
        // Owned by the application, which waits for a look in flight as it ends, before the libraries
        // the look uses are torn down.
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setObjectName(QStringLiteral("port look"));
        errno = 0;
        const int own = ::getpriority(PRIO_PROCESS, 0);
        lookNiceness = std::min(19, (errno == 0 ? own : 0) + LookNicenessAbove);
    }
    return pool;
}

QString EnvName(int portNumber) {
    return QStringLiteral("SGPANEL_COM%1").arg(portNumber);
}

// The tooltips are made on a pool thread while the window's thread may pin a port.
std::mutex pinsMutex;
std::array<QString, 9> commandLinePins;

struct Pin {
    QString device;  // empty: COMn is not pinned
    QString source;  // what pinned it, for the tooltip
};

Pin PinOf(int portNumber) {
    if (portNumber < 1 || portNumber > 9)
        return {};
    QString given;
    {
        const std::lock_guard lock(pinsMutex);
        given = commandLinePins[static_cast<std::size_t>(portNumber - 1)];
    }
    if (!given.isEmpty())
        return {given, QStringLiteral("--com")};
    return {qEnvironmentVariable(EnvName(portNumber).toLatin1().constData()), EnvName(portNumber)};
}

}  // namespace

QStringList OrderComDevices(QStringList devicePaths) {
    devicePaths.removeDuplicates();
    std::sort(devicePaths.begin(), devicePaths.end(),
              [](const QString& a, const QString& b) { return OrderKey(a) < OrderKey(b); });
    return devicePaths;
}

namespace {

QStringList PresentDevices(const QList<QSerialPortInfo>& infos) {
    QStringList paths;
    const QDir dev(QStringLiteral("/dev"));
    // Prefix tests rather than wildcard name filters: a filter is a regular expression compiled for every
    // listing, whose engine would stay in memory for the rest of the run.
    for (const QString& name : dev.entryList(QDir::System | QDir::Files)) {
        if (name.startsWith(QLatin1String("ttyUSB")) || name.startsWith(QLatin1String("ttyACM")))
            paths << dev.filePath(name);
    }
    for (const QSerialPortInfo& info : infos) paths << info.systemLocation();
    return OrderComDevices(paths);
}

std::optional<QString> Resolve(int portNumber, const QStringList& present) {
    if (portNumber < 1 || portNumber > 9)
        return std::nullopt;
    if (const Pin pin = PinOf(portNumber); !pin.device.isEmpty())
        return pin.device;
    if (portNumber > present.size())
        return std::nullopt;
    return present.at(portNumber - 1);
}

ComPortFacts Facts(int portNumber, const QList<QSerialPortInfo>& infos, const QStringList& present,
                   const QString& deviceRoot) {
    const std::optional<QString> device = Resolve(portNumber, present);
    ComPortFacts facts{device, {}, {}, {}, {}};
    if (!device) {
        facts.known << QStringLiteral("COM%1: no serial device is there").arg(portNumber);
        return facts;
    }

    QStringList& parts = facts.known;
    const Pin pin = PinOf(portNumber);
    // An adapter named by its serial number is wherever Linux has put it this time.
    QString usbWhy;
    const std::optional<QString> node =
        IsUsbAddress(*device) ? ResolveUsbAddress(*device, &usbWhy, deviceRoot) : device;
    if (node && *node != *device)
        parts << *node;
    const QFileInfo file(node.value_or(QString()));
    QString advice;
    if (!node) {
        parts << usbWhy;
    } else if (IsTcpAddress(*device)) {
        // Nothing on this machine to look at: whether the server answers shows only when the port opens.
        parts << QStringLiteral("serial-device server on the network");
    } else if (!file.exists()) {
        parts << QStringLiteral("not present");
    } else {
        // A by-id link or a socat link names the real device only through its target.
        const QString real = file.canonicalFilePath();
        // An on-board UART answers an open whether or not anything is wired to it, so a bench without an
        // adapter sees only replies that never come: the tooltip says what it is.
        if (QFileInfo(real).fileName().startsWith(QLatin1String("ttyS"))) {
            if (real != *device)
                parts << real;
            parts << QStringLiteral("built-in serial port");
        }
        QString serial;
        for (const QSerialPortInfo& info : infos) {
            if (info.systemLocation() != real && info.systemLocation() != *device)
                continue;
            if (real != *device && !parts.contains(real))
                parts << real;
            if (!info.description().isEmpty())
                parts << info.description();
            if (!info.manufacturer().isEmpty() && info.manufacturer() != info.description())
                parts << info.manufacturer();
            if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
                parts << QStringLiteral("%1:%2")
                             .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                             .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
            }
            serial = info.serialNumber();
            break;
        }
        if (const std::optional<UsbAdapter> adapter = UsbAdapterOf(*node, deviceRoot)) {
            // Shown as it is typed: usb:SERIAL pins the COM number to this adapter wherever it appears.
            if (!adapter->serial.isEmpty())
                parts << QStringLiteral("serial %1 (usb:%1)").arg(adapter->serial);
            advice = LatencyAdvice(*adapter);
            facts.usb = adapter;
        } else if (!serial.isEmpty()) {
            parts << QStringLiteral("serial ") + serial;
        }
    }
    if (!pin.device.isEmpty()) {
        parts << QStringLiteral("set by ") + pin.source;
        facts.pinnedBy = pin.source;
    }
    facts.advice = advice;
    return facts;
}

QString Describe(int portNumber, const QList<QSerialPortInfo>& infos, const QStringList& present,
                 const QString& deviceRoot) {
    const ComPortFacts facts = Facts(portNumber, infos, present, deviceRoot);
    if (!facts.device)
        return facts.known.join(QString());
    const QString tip = (QStringList{*facts.device} + facts.known).join(QStringLiteral(" · "));
    return facts.advice.isEmpty() ? tip : tip + QLatin1Char('\n') + facts.advice;
}

}  // namespace

namespace {

// The ttys the kernel writes its console to ("tty0 ttyS0"), by name: the running system's, as the
// present devices are.
QStringList ConsoleTtys() {
    QFile active(QStringLiteral("/sys/class/tty/console/active"));
    if (!active.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(active.readLine(256)).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

}  // namespace

ComRs485 LookAtComRs485(const ComPortFacts& facts) {
    ComRs485 rs485;
    if (!facts.device || IsTcpAddress(*facts.device))
        return rs485;
    if (facts.usb) {
        rs485.text = QStringLiteral("RS-485 switched by the adapter itself");
        rs485.kind = QStringLiteral("in-adapter");
        return rs485;
    }
    const QFileInfo file(*facts.device);
    if (IsUsbAddress(*facts.device) || !file.exists())
        return rs485;
    if (ConsoleTtys().contains(QFileInfo(file.canonicalFilePath()).fileName())) {
        rs485.text = QStringLiteral("RS-485 not asked (the system console)");
        return rs485;
    }
    QString why;
    bool noMode = false;
    rs485.state = LookAtRs485(*facts.device, &why, &noMode);
    if (rs485.state) {
        rs485.text = Rs485StateText(*rs485.state);
        rs485.kind = rs485.state->enabled ? QStringLiteral("on") : QStringLiteral("off");
    } else {
        rs485.text = noMode ? QStringLiteral("no RS-485 in its driver")
                            : QStringLiteral("RS-485 not known (%1)").arg(why);
        if (noMode)
            rs485.kind = QStringLiteral("unsupported");
    }
    return rs485;
}

QStringList PresentComDevices() {
    return PresentDevices(QSerialPortInfo::availablePorts());
}

std::optional<QString> ResolveComPort(int portNumber) {
    // A pinned port needs no look at the system's ports.
    if (!PinOf(portNumber).device.isEmpty())
        return Resolve(portNumber, {});
    return Resolve(portNumber, PresentComDevices());
}

QString MissingComReason(int portNumber) {
    if (portNumber >= 1 && portNumber <= 9)
        return QStringLiteral(
                   "COM%1: no serial device is there (plug one in, or name one with SGPANEL_COM%1)")
            .arg(portNumber);
    return QStringLiteral("COM%1: the ports are COM1 … COM9").arg(portNumber);
}

std::optional<QString> ResolveComPortAmong(int portNumber, const QStringList& present) {
    return Resolve(portNumber, present);
}

void PinComPort(int portNumber, const QString& device) {
    if (portNumber < 1 || portNumber > 9)
        return;
    const std::lock_guard lock(pinsMutex);
    commandLinePins[static_cast<std::size_t>(portNumber - 1)] = device;
}

std::optional<std::pair<int, QString>> ParseComPin(const QString& text) {
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    // One digit, so that "01" or "+1" cannot stand for COM1 by accident of a number parser.
    if (equals != 1 || text.at(0) < QLatin1Char('1') || text.at(0) > QLatin1Char('9'))
        return std::nullopt;
    const QString device = text.mid(equals + 1);
    if (device.isEmpty())
        return std::nullopt;
    return std::pair{text.at(0).digitValue(), device};
}

QString DescribeComPort(int portNumber, const QString& deviceRoot) {
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    return Describe(portNumber, infos, PresentDevices(infos), deviceRoot);
}

QStringList DescribeComPorts() {
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    const QStringList present = PresentDevices(infos);
    QStringList tips;
    for (int n = 1; n <= 9; ++n) tips << Describe(n, infos, present, QLatin1String(SystemDeviceRoot));
    return tips;
}

QList<ComPortFacts> LookAtComPorts(const QString& deviceRoot) {
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    const QStringList present = PresentDevices(infos);
    QList<ComPortFacts> facts;
    for (int n = 1; n <= 9; ++n) facts << Facts(n, infos, present, deviceRoot);
    return facts;
}

ComPortScanner::ComPortScanner(ComDescriber describe, QObject* parent)
    : QObject(parent), describe_(describe ? std::move(describe) : ComDescriber(DescribeComPorts)) {
    connect(&watcher_, &QFutureWatcher<QStringList>::finished, this, &ComPortScanner::OnFinished);
}

// A look still running finishes on its pool thread; its result is dropped with the watcher.
ComPortScanner::~ComPortScanner() = default;

void ComPortScanner::Refresh() {
    if (watcher_.isRunning()) {
        again_ = true;
        return;
    }
    Start();
}

void ComPortScanner::Start() {
    again_ = false;
    QThreadPool* pool = LookPool();
    const int niceness = lookNiceness.load();
    watcher_.setFuture(QtConcurrent::run(pool, [describe = describe_, niceness] {
        // A pool thread inherits the niceness of the thread that made it and keeps what it is given: it
        // is raised once and never lowered (an unprivileged thread could not lower it again).
        if (::getpriority(PRIO_PROCESS, 0) < niceness)
            ::setpriority(PRIO_PROCESS, 0, niceness);
        return describe();
    }));
}

void ComPortScanner::OnFinished() {
    const QStringList tips = watcher_.future().resultCount() > 0 ? watcher_.result() : QStringList{};
    if (again_)
        Start();
    emit Described(tips);
}

}  // namespace sgpanel
