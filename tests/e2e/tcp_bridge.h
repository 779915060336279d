#pragma once

// A serial-device server on the loopback address: socat listens on a free local TCP port and passes each
// connection's bytes unchanged to and from a tty (sgsim's pseudo-terminal), one connection at a time.

#include <QProcess>
#include <QString>

namespace sgpanel::e2e {

class TcpBridge {
public:
    explicit TcpBridge(const QString& ttyPath);
    ~TcpBridge();
    TcpBridge(const TcpBridge&) = delete;
    TcpBridge& operator=(const TcpBridge&) = delete;

    // Waits until the port takes connections; false (with socat's words in Errors()) when it never does.
    bool Ready(int timeoutMs = 10000);
    quint16 Port() const { return port_; }
    QString Address() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port_); }
    QString Errors();

    // A loopback port nobody listens on at the moment of asking.
    static quint16 FreePort();

private:
    quint16 port_;
    QProcess process_;
};

}  // namespace sgpanel::e2e
