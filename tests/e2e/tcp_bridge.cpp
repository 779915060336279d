#include "tcp_bridge.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace sgpanel::e2e {

TcpBridge::TcpBridge(const QString& ttyPath) : port_(FreePort()) {
    process_.setProgram(QStringLiteral("socat"));
    // One child at a time, gone as soon as its client hangs up: two children on one tty would share out
    // the module's replies between them. A connection made meanwhile waits in the listen queue.
    process_.setArguments(
        {QStringLiteral("-t0"),
         QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,max-children=1").arg(port_),
         QStringLiteral("FILE:%1,raw,echo=0").arg(ttyPath)});
    process_.start();
}

TcpBridge::~TcpBridge() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

quint16 TcpBridge::FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool TcpBridge::Ready(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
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
    return QString::fromUtf8(process_.readAllStandardError());
}

}  // namespace sgpanel::e2e
