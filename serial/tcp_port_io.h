#pragma once

// A port reached through a serial-device server: the RTU frames travel unchanged over one TCP
// connection, so the link sees the same byte stream as on a local line. Line settings do not apply.

#include <optional>

#include <QString>

#include "serial/portio.h"

class QTcpSocket;

namespace sgpanel {

// "tcp://" in any letter case starts a network address where a device path is expected.
bool IsTcpAddress(const QString& devicePath);

struct TcpAddress {
    QString host;
    quint16 port = 0;
};
// "tcp://HOST:PORT" (an IPv6 host in brackets); no value for anything else, a path or a query included.
std::optional<TcpAddress> ParseTcpAddress(const QString& devicePath);

class TcpPortIo final : public PortIo {
    Q_OBJECT
public:
    explicit TcpPortIo(QObject* parent = nullptr);
    ~TcpPortIo() override;

    void Select(const QString& devicePath) override;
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
    int opening_ = 0;       // counts successful opens, so a failure queued for one opening never hits the next
};

}  // namespace sgpanel
