#include "serial/device_port_io.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

#include "serial/tcp_address.h"
#include "serial/tcp_port_io.h"

namespace sgpanel {

DevicePortIo::DevicePortIo(const QString& deviceRoot, QObject* parent)
    : PortIo(parent), deviceRoot_(deviceRoot), serial_(deviceRoot) {
    Adopt(serial_);
}

DevicePortIo::~DevicePortIo() = default;

QString DevicePortIo::TcpModulePath() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(SGPANEL_MODULE_DIR "/" SGPANEL_TCP_MODULE));
}

void DevicePortIo::Adopt(PortIo& port) {
    connect(&port, &PortIo::DataArrived, this, [this, &port] {
        if (&port == Current())
            emit DataArrived();
    });
    connect(&port, &PortIo::Failed, this, [this, &port](const QString& reason) {
        if (&port == Current())
            emit Failed(reason);
    });
}

PortIo* DevicePortIo::Current() const {
    if (!network_)
        return const_cast<QtSerialPortIo*>(&serial_);
    return tcp_.get();
}

void DevicePortIo::Select(const QString& devicePath) {
    const bool network = IsTcpAddress(devicePath);
    if (network != network_ && Current())
        Current()->Close();
    network_ = network;
    openedDevice_ = devicePath;
    usbAddress_ = IsUsbAddress(devicePath) ? devicePath : QString();
    if (network_ && !tcp_ && tcpUnavailable_.isEmpty()) {
        // Loaded at the first network port only: a local line never pays for Qt Network and the libraries
        // it brings (Kerberos, proxy lookup, DNS). The module stays loaded for the life of the program.
        QLibrary module(TcpModulePath());
        const auto make = reinterpret_cast<TcpPortIoFactory>(module.resolve(TcpPortIoFactoryName));
        if (make) {
            tcp_.reset(make());
            Adopt(*tcp_);
        } else {
            tcpUnavailable_ = QStringLiteral("the network port cannot be used: ") + module.errorString();
        }
    }
    if (PortIo* port = Current())
        port->Select(usbAddress_.isEmpty() ? devicePath : QString());
}

bool DevicePortIo::Configure(const LineSettings& settings, QString* reason) {
    // The serial port keeps the settings even while a network port is chosen, so a later Select of a
    // device opens as configured; the network port ignores them.
    const bool serialOk = serial_.Configure(settings, reason);
    if (!network_)
        return serialOk;
    if (reason)
        reason->clear();
    return tcp_ ? tcp_->Configure(settings, reason) : true;
}

OpenOutcome DevicePortIo::Open() {
    if (!usbAddress_.isEmpty()) {
        // Looked up now, not at the selection: the adapter may have come back under another number since.
        QString why;
        const std::optional<QString> node = ResolveUsbAddress(usbAddress_, &why, deviceRoot_);
        if (!node)
            return {OpenFailure::NoSuchPort, why};
        openedDevice_ = *node;
        serial_.Select(*node);
    }
    if (PortIo* port = Current()) {
        const OpenOutcome outcome = port->Open();
        // Taken while the device is surely there: it may be gone again before anyone asks.
        if (outcome.Ok())
            openedIdentity_ = IdentityOf(openedDevice_, nullptr, deviceRoot_);
        return outcome;
    }
    return {OpenFailure::Other, tcpUnavailable_};
}

void DevicePortIo::Close() {
    if (PortIo* port = Current())
        port->Close();
}

bool DevicePortIo::IsOpen() const {
    const PortIo* port = Current();
    return port && port->IsOpen();
}

bool DevicePortIo::Write(const QByteArray& bytes, QString* reason) {
    if (PortIo* port = Current())
        return port->Write(bytes, reason);
    if (reason)
        *reason = tcpUnavailable_;
    return false;
}

DirectionDelays DevicePortIo::LineDirectionDelays() const {
    const PortIo* port = Current();
    return port ? port->LineDirectionDelays() : DirectionDelays{};
}

QByteArray DevicePortIo::ReadAll() {
    PortIo* port = Current();
    return port ? port->ReadAll() : QByteArray();
}

bool DevicePortIo::WaitForBytes(std::chrono::microseconds bound) {
    if (PortIo* port = Current())
        return port->WaitForBytes(bound);
    return PortIo::WaitForBytes(bound);
}

}  // namespace sgpanel
