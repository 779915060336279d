#include "serial/qt_serial_port_io.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSerialPort>

#include "serial/usb_adapters.h"

namespace sgpanel {

namespace {

// The receive buffer of the port: far above the longest reply (33 bytes); when it is full the rest
// waits in the driver instead of growing without bound.
constexpr qint64 ReadBufferBytes = 1024;

QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// What an operator has to do about a refused permission: the device's own group decides who may use it.
QString PermissionFix(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    const struct group* owner = ::getgrgid(info.st_gid);
    // The command stands on a line of its own, so the box never breaks it and it can be copied whole.
    if (info.st_gid == 0 || owner == nullptr) {
        return QStringLiteral(
            " The device belongs to root only: ask the administrator for a udev rule that "
            "gives it to the group dialout, then join that group and log out and in again:\n"
            "sudo adduser $USER dialout");
    }
    const QString name = QString::fromLocal8Bit(owner->gr_name);
    return QStringLiteral(
               " The device belongs to the group \"%1\": add your account to it, then log out and in "
               "again:\nsudo adduser $USER %1")
        .arg(name);
}

QString LockHolder(const QString& lockPath) {
    if (lockPath.isEmpty() || !QFileInfo::exists(lockPath))
        return {};
    QLockFile lock(lockPath);
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock.getLockInfo(&pid, &host, &app) && pid > 0) {
        const QString who =
            app.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(QFileInfo(app).fileName());
        return QStringLiteral("lock file %1, held by process %2%3").arg(lockPath).arg(pid).arg(who);
    }
    return QStringLiteral("lock file %1").arg(lockPath);
}

QSerialPort::Parity ToQtParity(char parity) {
    switch (parity) {
        case 'O':
            return QSerialPort::OddParity;
        case 'E':
            return QSerialPort::EvenParity;
        default:
            return QSerialPort::NoParity;
    }
}

}  // namespace

QtSerialPortIo::QtSerialPortIo(QObject* parent) : PortIo(parent), port_(new QSerialPort(this)) {
    connect(port_, &QSerialPort::readyRead, this, &PortIo::DataArrived);
    connect(port_, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { OnError(static_cast<int>(error)); });
}

QtSerialPortIo::~QtSerialPortIo() = default;

QString QtSerialPortIo::LockFilePath(const QString& devicePath) {
    // The directories QSerialPort (Qt 6.4) tries, in its order: the first readable one that already holds
    // the lock or may take it wins. The name is the device's path below /dev with '/' made '_'.
    static const QStringList directories{
        QStringLiteral("/var/lock"),         QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
        QStringLiteral("/var/spool/uucp"),   QStringLiteral("/tmp"),       QStringLiteral("/var/tmp"),
        QStringLiteral("/var/lock/lockdev"), QStringLiteral("/run/lock")};
    QString name = devicePath.startsWith(QLatin1String("/dev/")) ? devicePath.mid(5) : devicePath;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    name.prepend(QLatin1String("/LCK.."));
    for (const QString& directory : directories) {
        const QString path = directory + name;
        const QFileInfo info(directory);
        if (info.isReadable() && (QFile::exists(path) || info.isWritable()))
            return path;
    }
    return {};
}

void QtSerialPortIo::Select(const QString& devicePath) {
    devicePath_ = devicePath;
    // A by-id link or a socat link is opened as the device it points to, so that the lock file has the
    // name other programs use for that device.
    const QString real = QFileInfo(devicePath).canonicalFilePath();
    port_->setPortName(real.isEmpty() ? devicePath : real);
}

bool QtSerialPortIo::Configure(const LineSettings& settings, QString* reason) {
    const bool usable = settings.baud > 0 &&
                        (settings.parity == 'N' || settings.parity == 'O' || settings.parity == 'E') &&
                        settings.dataBits >= 5 && settings.dataBits <= 8 &&
                        (settings.stopBits == 1 || settings.stopBits == 2);
    if (!usable) {
        if (reason)
            *reason = QStringLiteral("these line settings cannot be used on this port");
        return false;
    }
    settings_ = settings;
    return true;
}

OpenOutcome QtSerialPortIo::Open() {
    if (devicePath_.isEmpty())
        return {OpenFailure::NoSuchPort, QStringLiteral("no device")};
    failing_ = false;
    port_->setBaudRate(settings_.baud);
    port_->setParity(ToQtParity(settings_.parity));
    port_->setDataBits(static_cast<QSerialPort::DataBits>(settings_.dataBits));
    port_->setStopBits(settings_.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    port_->setReadBufferSize(ReadBufferBytes);
    lowLatency_ = LowLatency::NotAsked;
    if (port_->open(QIODevice::ReadWrite)) {
        ++opening_;
        // A USB adapter holds received bytes up to its latency timer (16 ms on the common FTDI chip) before
        // passing them on; the driver's low-latency flag shortens that to 1 ms. Refused, the port works
        // as before, only slower, so a refusal changes nothing.
        if (UsbAdapterOf(devicePath_)) {
            lowLatency_ = RequestLowLatency(static_cast<int>(port_->handle()), nullptr) ? LowLatency::Set
                                                                                        : LowLatency::Refused;
        }
        return {};
    }
    return ClassifyOpenFailure();
}

OpenOutcome QtSerialPortIo::ClassifyOpenFailure() const {
    const QString path = port_->portName().startsWith(QLatin1Char('/'))
                             ? port_->portName()
                             : QStringLiteral("/dev/") + port_->portName();
    switch (port_->error()) {
        case QSerialPort::DeviceNotFoundError:
            return {OpenFailure::NoSuchPort, port_->errorString()};
        case QSerialPort::PermissionError:
            break;
        default:
            return {OpenFailure::Other, port_->errorString()};
    }

    // QSerialPort says PermissionError for a lock file held by another program, for a device another
    // program holds under exclusive access (EBUSY) and for a refused permission (EACCES). Opening the
    // device here tells them apart: if it opens, only the lock stood in the way.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        const QString holder = LockHolder(LockFilePath(path));
        return {OpenFailure::AlreadyOpen, QStringLiteral("another program holds the port (%1)")
                                              .arg(holder.isEmpty() ? port_->errorString() : holder)};
    }
    const int error = errno;
    switch (error) {
        case EBUSY:
            return {OpenFailure::AlreadyOpen,
                    QStringLiteral("another program has the port open for exclusive use (%1)")
                        .arg(SystemReason(error))};
        case EACCES:
        case EPERM:
            return {OpenFailure::Other, SystemReason(error) + QLatin1Char('.') + PermissionFix(path)};
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return {OpenFailure::NoSuchPort, SystemReason(error)};
        default:
            return {OpenFailure::Other, SystemReason(error)};
    }
}

void QtSerialPortIo::Close() {
    if (port_->isOpen())
        port_->close();
}

bool QtSerialPortIo::IsOpen() const {
    return port_->isOpen() && !failing_;
}

bool QtSerialPortIo::Write(const QByteArray& bytes, QString* reason) {
    if (!IsOpen()) {
        if (reason)
            *reason =
                failing_ ? QStringLiteral("the port has failed") : QStringLiteral("the port is not open");
        return false;
    }
    if (port_->write(bytes) != bytes.size()) {
        if (reason)
            *reason = port_->errorString();
        return false;
    }
    // Hand the frame to the driver now: the caller pauses without an event loop, and the bytes must be on
    // the line while it waits for the reply.
    port_->flush();
    if (failing_) {
        if (reason)
            *reason = port_->errorString();
        return false;
    }
    return true;
}

QByteArray QtSerialPortIo::ReadAll() {
    return port_->readAll();
}

void QtSerialPortIo::OnError(int error) {
    const auto code = static_cast<QSerialPort::SerialPortError>(error);
    if (code == QSerialPort::NoError)
        return;
    ++errorNotifications_;
    // Errors raised while opening are the outcome of Open(); a timeout is no fault of the line.
    if (code == QSerialPort::TimeoutError || !port_->isOpen() || failing_)
        return;
    failing_ = true;

    QString reason;
    switch (code) {
        case QSerialPort::ReadError:
            // Qt 6.4 reads 0 bytes from a vanished or hung-up device and says ReadError with whatever
            // errno was left over, so the system's words would mislead here.
            reason = QStringLiteral("the device stopped delivering data (unplugged or hung up)");
            break;
        case QSerialPort::WriteError:
            reason = QStringLiteral("writing failed: ") + port_->errorString();
            break;
        case QSerialPort::ResourceError:
            reason = QStringLiteral("the device became unavailable: ") + port_->errorString();
            break;
        default:
            reason = port_->errorString();
            break;
    }
    // The error arrives from inside QSerialPort's notifier, which closing would delete under its own feet;
    // the close runs as soon as control is back in the event loop, and failing_ mutes the repeats until then.
    QMetaObject::invokeMethod(
        this,
        [this, reason, opening = opening_] {
            if (opening != opening_)
                return;
            Close();
            emit Failed(reason);
        },
        Qt::QueuedConnection);
}

}  // namespace sgpanel
