#pragma once

// The port the panel and sgctl open: a local serial device through QSerialPort, or a serial-device server
// when the selected path is tcp://HOST:PORT. The link never learns which one it talks to.

#include "serial/portio.h"
#include "serial/qt_serial_port_io.h"
#include "serial/tcp_port_io.h"

namespace sgpanel {

class DevicePortIo final : public PortIo {
    Q_OBJECT
public:
    explicit DevicePortIo(QObject* parent = nullptr);

    // Picks the implementation for the path; the other one stays closed.
    void Select(const QString& devicePath) override;
    bool Configure(const LineSettings& settings, QString* reason) override;
    OpenOutcome Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool Write(const QByteArray& bytes, QString* reason) override;
    QByteArray ReadAll() override;

    bool OnNetwork() const { return current_ == &tcp_; }

private:
    QtSerialPortIo serial_;
    TcpPortIo tcp_;
    PortIo* current_ = &serial_;
};

}  // namespace sgpanel
