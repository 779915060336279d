#pragma once

// A serial-device server on the loopback address: socat listens on a local TCP port the system gives it
// and passes each connection's bytes unchanged to and from a tty (sgsim's pseudo-terminal), one
// connection at a time. And a loopback port that refuses every connection, for the cases without a
// server.

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace sgpanel::e2e {

class TcpBridge {
public:
    // Many: one connection after another, as a serial-device server takes them. One: the first connection
    // only, after which socat ends (a server that takes a single client).
    enum class Connections { Many, One };
    explicit TcpBridge(const QString& ttyPath, Connections connections = Connections::Many);
    ~TcpBridge();
    TcpBridge(const TcpBridge&) = delete;
    TcpBridge& operator=(const TcpBridge&) = delete;

    // Waits until the port takes connections; false (with socat's words in Errors()) when it never does.
    // Port() and Address() are known from then on. With Connections::One it waits for socat's own word
    // that it listens: a connection made to see would be its one.
    bool Ready(int timeoutMs = 60000);
    quint16 Port() const { return port_; }
    QString Address() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port_); }
    QString Errors();

private:
    quint16 port_ = 0;
    Connections connections_;
    QByteArray errors_;
    QProcess process_;
};

// A loopback port held bound but never listening for as long as the object lives: a connection to it is
// refused, and no other program can take the port meanwhile (one picked free and let go could be taken by
// a test running beside this one).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    bool Ok() const { return port_ != 0; }
    QString Address() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(port_); }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

}  // namespace sgpanel::e2e
