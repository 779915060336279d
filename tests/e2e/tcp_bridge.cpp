#include "tcp_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

namespace sgpanel::e2e {

TcpBridge::TcpBridge(const QString& ttyPath, Connections connections) : connections_(connections) {
    process_.setProgram(QStringLiteral("socat"));
    // Port 0: the system picks a free port as socat binds it, so no other test can take it between the
    // choice and the bind; socat's notices (-d -d) say which one it got. One child at a time, gone as soon
    // as its client hangs up: two children on one tty would share out the module's replies between them.
    // A connection made meanwhile waits in the listen queue.
    process_.setArguments({QStringLiteral("-d"), QStringLiteral("-d"), QStringLiteral("-t0"),
                           connections == Connections::Many
                               ? QStringLiteral("TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,max-children=1")
                               : QStringLiteral("TCP-LISTEN:0,bind=127.0.0.1,reuseaddr"),
                           QStringLiteral("FILE:%1,raw,echo=0").arg(ttyPath)});
    process_.start();
}

TcpBridge::~TcpBridge() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool TcpBridge::Ready(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    static const QRegularExpression listening(QStringLiteral(" listening on AF=2 127\\.0\\.0\\.1:(\\d+)"));
    while (port_ == 0 && !deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
        process_.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 100)));
        errors_ += process_.readAllStandardError();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(errors_));
        if (match.hasMatch())
            port_ = static_cast<quint16>(match.captured(1).toUInt());
    }
    if (connections_ == Connections::One)
        return port_ != 0;
    while (port_ != 0 && !deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
        // A connection made and dropped at once: socat's child for it opens the tty and leaves again.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.disconnectFromHost();
            return true;
        }
        process_.waitForFinished(20);  // paces the retries; ends at once should socat exit
    }
    return false;
}

QString TcpBridge::Errors() {
    errors_ += process_.readAllStandardError();
    return QString::fromUtf8(errors_);
}

RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // No SO_REUSEADDR: while this socket holds the port, nobody else can bind it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace sgpanel::e2e
