#pragma once

// The port the panel and sgctl open: a local serial device through QSerialPort, or a serial-device server
// when the selected path is tcp://HOST:PORT. "usb:SERIAL" is the local adapter with that USB serial number,
// looked up at every open. The link never learns which one it talks to.

#include <memory>
#include <optional>

#include <QString>

#include "serial/device_identity.h"
#include "serial/portio.h"
#include "serial/qt_serial_port_io.h"
#include "serial/usb_adapters.h"

namespace sgpanel {

class DevicePortIo final : public PortIo {
    Q_OBJECT
public:
    // USB adapters ("usb:SERIAL") are looked up under `deviceRoot` (usb_adapters.h).
    explicit DevicePortIo(const QString& deviceRoot = QLatin1String(SystemDeviceRoot),
                          QObject* parent = nullptr);
    ~DevicePortIo() override;

    // Picks the implementation for the path; the other one is closed.
    void Select(const QString& devicePath) override;
    bool Configure(const LineSettings& settings, QString* reason) override;
    OpenOutcome Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool Write(const QByteArray& bytes, QString* reason) override;
    QByteArray ReadAll() override;
    bool WaitForBytes(std::chrono::microseconds bound) override;
    DirectionDelays LineDirectionDelays() const override;

    bool OnNetwork() const { return network_; }
    // For "usb:SERIAL" the node it was found at, else the path selected.
    QString OpenedDevice() const override { return openedDevice_; }
    // What that device was at the moment it opened, so that it can be told from another one that takes
    // its name after it is gone; no value before the first open.
    const std::optional<DeviceIdentity>& OpenedIdentity() const { return openedIdentity_; }

    // Where the network port's module is looked for: beside the program, as installed.
    static QString TcpModulePath();

private:
    PortIo* Current() const;
    void Adopt(PortIo& port);

    QString deviceRoot_;
    QtSerialPortIo serial_;
    std::unique_ptr<PortIo> tcp_;  // made on the first tcp:// selection
    QString tcpUnavailable_;       // why the network port could not be made
    bool network_ = false;
    QString usbAddress_;  // "usb:SERIAL" when that is what was selected
    QString openedDevice_;
    std::optional<DeviceIdentity> openedIdentity_;
};

}  // namespace sgpanel
