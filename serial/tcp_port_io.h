#pragma once

// A port reached through a serial-device server: the RTU frames travel unchanged over one TCP
// connection, so the link sees the same byte stream as on a local line. Line settings do not apply.
// Built as a module of its own (Qt Network and its libraries are loaded only when a tcp:// port is
// chosen); DevicePortIo makes it through TcpPortIoFactoryName.

#include <QString>

#include "serial/portio.h"

class QTcpSocket;

namespace sgpanel {

// The module's one entry point: `extern "C" PortIo* sgpanel_new_tcp_port_io()`, owned by the caller.
inline constexpr char TcpPortIoFactoryName[] = "sgpanel_new_tcp_port_io";
using TcpPortIoFactory = PortIo* (*)();

class TcpPortIo final : public PortIo {
    Q_OBJECT
public:
    explicit TcpPortIo(QObject* parent = nullptr);
    ~TcpPortIo() override;

    void Select(const QString& devicePath) override;
    QString OpenedDevice() const override { return devicePath_; }
    // Accepted and ignored: the server's own serial side has its rate set on the server.
    bool Configure(const LineSettings& settings, QString* reason) override;
    OpenOutcome Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool Write(const QByteArray& bytes, QString* reason) override;
    QByteArray ReadAll() override;

private:
    void Lost(const QString& reason);

    QTcpSocket* socket_;
    QString devicePath_;
    bool open_ = false;
    bool failing_ = false;  // Failed was raised (or is queued) for this opening
    int opening_ = 0;  // counts successful opens, so a failure queued for one opening never hits the next
};

}  // namespace sgpanel
