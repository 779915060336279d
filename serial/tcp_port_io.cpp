#include "serial/tcp_port_io.h"

#include <chrono>

#include <QTcpSocket>

#include "serial/tcp_address.h"

namespace sgpanel {

namespace {

// A host that drops the connection attempt on the floor would keep the open waiting for minutes (the
// system's SYN retries); a server on the bench network answers within milliseconds.
constexpr std::chrono::milliseconds ConnectTimeout{3000};

}  // namespace

TcpPortIo::TcpPortIo(QObject* parent) : PortIo(parent), socket_(new QTcpSocket(this)) {
    connect(socket_, &QTcpSocket::readyRead, this, [this] {
        if (open_ && !failing_)
            emit DataArrived();
    });
    connect(socket_, &QTcpSocket::disconnected, this,
            [this] { Lost(QStringLiteral("the server closed the connection")); });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::SocketTimeoutError)
            return;
        Lost(socket_->errorString());
    });
}

TcpPortIo::~TcpPortIo() {
    open_ = false;
}

void TcpPortIo::Select(const QString& devicePath) {
    devicePath_ = devicePath;
}

bool TcpPortIo::Configure(const LineSettings&, QString*) {
    return true;
}

OpenOutcome TcpPortIo::Open() {
    const std::optional<TcpAddress> address = ParseTcpAddress(devicePath_);
    if (!address) {
        return {OpenFailure::NoSuchPort, QStringLiteral("not a network address of the form tcp://HOST:PORT")};
    }
    failing_ = false;
    socket_->abort();
    socket_->connectToHost(address->host, address->port);
    if (!socket_->waitForConnected(static_cast<int>(ConnectTimeout.count()))) {
        const QAbstractSocket::SocketError error = socket_->error();
        const QString reason = error == QAbstractSocket::SocketTimeoutError
                                   ? QStringLiteral("no connection within %1 ms").arg(ConnectTimeout.count())
                                   : socket_->errorString();
        socket_->abort();
        // Nobody listening, or no such host: nothing is there to talk to, as with a missing device.
        if (error == QAbstractSocket::ConnectionRefusedError || error == QAbstractSocket::HostNotFoundError)
            return {OpenFailure::NoSuchPort, reason};
        return {OpenFailure::Other, reason};
    }
    // A frame is written whole and a reply is awaited at once: Nagle's delay would hold the next request.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    open_ = true;
    ++opening_;
    return {};
}

void TcpPortIo::Close() {
    // Cleared first: aborting a connected socket reports its disconnection, which is no loss here.
    open_ = false;
    socket_->abort();
}

bool TcpPortIo::IsOpen() const {
    return open_ && !failing_ && socket_->state() == QAbstractSocket::ConnectedState;
}

bool TcpPortIo::Write(const QByteArray& bytes, QString* reason) {
    if (!IsOpen()) {
        if (reason)
            *reason = failing_ ? QStringLiteral("the connection has failed")
                               : QStringLiteral("the connection is not open");
        return false;
    }
    if (socket_->write(bytes) != bytes.size()) {
        if (reason)
            *reason = socket_->errorString();
        return false;
    }
    // Hand the frame to the system now: the caller may pause without an event loop while the reply comes.
    socket_->flush();
    return true;
}

QByteArray TcpPortIo::ReadAll() {
    return socket_->readAll();
}

void TcpPortIo::Lost(const QString& reason) {
    if (!open_ || failing_)
        return;
    failing_ = true;
    // Raised from inside the socket's own notification; the close waits until control is back in the
    // event loop, and a failure queued for this opening never closes the next one.
    QMetaObject::invokeMethod(
        this,
        [this, reason, opening = opening_] {
            if (opening != opening_ || !open_)
                return;
            Close();
            emit Failed(reason);
        },
        Qt::QueuedConnection);
}

}  // namespace sgpanel

extern "C" Q_DECL_EXPORT sgpanel::PortIo* sgpanel_new_tcp_port_io() {
    return new sgpanel::TcpPortIo;
}
