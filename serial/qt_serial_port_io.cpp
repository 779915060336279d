#include "serial/qt_serial_port_io.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSysInfo>

#include "files/system_reason.h"
#include "files/unique_fd.h"

namespace sgpanel {

namespace {

// The receive buffer of the port: far above the longest reply (33 bytes); when it is full the rest
// waits in the driver instead of growing without bound.
constexpr qint64 ReadBufferBytes = 1024;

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

// What a lock file says of its holder, in each of the forms in use: the process number as text on the
// first line (the UUCP form, "%10d\n", of minicom, cu and lockdev; Qt's own first line) and, in Qt's form,
// the program on the second and the host on the third; or the number as the 4 bytes of a C int, the
// older binary form some programs still write.
struct LockInfo {
    qint64 pid = 0;
    QString program;
    QString host;
};

LockInfo ReadLockInfo(int fd) {
    char buffer[512];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    LockInfo info;
    if (got <= 0)
        return info;
    const QByteArray bytes(buffer, got);
    if (got == sizeof(std::int32_t) && !bytes.contains('\n')) {
        std::int32_t pid = 0;
        std::memcpy(&pid, buffer, sizeof pid);
        bool text = false;
        bytes.trimmed().toLongLong(&text);
        if (!text) {
            info.pid = pid;
            return info;
        }
    }
    const QList<QByteArray> lines = bytes.split('\n');
    bool ok = false;
    info.pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok)
        info.pid = 0;
    info.program = QString::fromLocal8Bit(lines.value(1).trimmed());
    info.host = QString::fromLocal8Bit(lines.value(2).trimmed());
    return info;
}

// A lock of another host (a lock folder shared over the network) cannot be judged from here; a lock that
// names no host (the UUCP form) is this host's.
bool OfThisHost(const LockInfo& info) {
    return info.host.isEmpty() || info.host == QSysInfo::machineHostName();
}

bool IsRunning(qint64 pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Another program's hold on the lock file of `lockPath`, in words for the operator ("lock file …, held by
// process 4242 (minicom)"), or empty when no live program holds it. A lock is held while its file is
// flocked (Qt's holders), while the process it names runs on this host (every form; the UUCP form has
// no flock), and, as far as anyone here can tell, while it is another host's. QSerialPort alone would
// take a lock it cannot read (the UUCP and binary forms) for stale once it is 30 s old and remove it.
QString LiveHolder(const QString& lockPath) {
    if (lockPath.isEmpty())
        return {};
    const UniqueFd fd(
        ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const LockInfo info = ReadLockInfo(fd.Get());
    const QString who =
        info.program.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(QFileInfo(info.program).fileName());
    if (info.pid > 0 && !OfThisHost(info))
        return QStringLiteral("lock file %1, held by process %2%3 on the host %4")
            .arg(lockPath)
            .arg(info.pid)
            .arg(who, info.host);
    if (IsRunning(info.pid))
        return QStringLiteral("lock file %1, held by process %2%3").arg(lockPath).arg(info.pid).arg(who);
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return QStringLiteral("lock file %1, held by a running program").arg(lockPath);
    return {};
}

// A lock file is written within microseconds of being made; one still empty after this was left by a
// program killed in between.
constexpr std::chrono::seconds UnwrittenLockAge{2};

// Whether the lock file open at `fd` was left by a process that has ended on this host. Qt's holders keep
// an flock on their lock file while they live, so a file someone holds that way is never left over; the
// UUCP form has no such lock, and there the process it names must be gone.
// An ".rmlock" only guards the removal of a lock already judged left over, so an empty one nobody holds is
// taken at once.
bool LeftByEndedProcess(int fd, bool remover) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    const LockInfo info = ReadLockInfo(fd);
    if (info.pid <= 0) {
        if (remover)
            return true;
        struct stat st {};
        return ::fstat(fd, &st) == 0 &&
               std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime) >
                   UnwrittenLockAge;
    }
    return OfThisHost(info) && !IsRunning(info.pid);
}

// Removes the lock of `lockPath` and the ".rmlock" files beside it when every one of them was left by a
// process that has ended. Qt takes a lock over from an ended holder only through its own ".rmlock"; one
// left by a program killed while it removed a lock blocks every open for up to 30 s, the age at which Qt
// takes any lock for stale. Each file is removed while this process holds its flock, and only while the
// name still leads to the file judged, so a lock taken meanwhile by a live program is never removed.
void RemoveLockOfEndedProcess(const QString& lockPath) {
    if (lockPath.isEmpty())
        return;
    QStringList chain{lockPath};
    constexpr int MaxChain = 16;
    while (chain.size() < MaxChain && QFileInfo::exists(chain.last() + QStringLiteral(".rmlock")))
        chain << chain.last() + QStringLiteral(".rmlock");
    for (auto it = chain.crbegin(); it != chain.crend(); ++it) {
        const QByteArray name = QFile::encodeName(*it);
        const UniqueFd fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.Valid())
            continue;
        struct stat opened {};
        struct stat named {};
        const bool leftOver = ::fstat(fd.Get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
                              LeftByEndedProcess(fd.Get(), *it != lockPath);
        if (leftOver && ::lstat(name.constData(), &named) == 0 && named.st_ino == opened.st_ino &&
            named.st_dev == opened.st_dev)
            ::unlink(name.constData());
        // A live remover or holder: the lock is theirs to settle.
        if (!leftOver)
            return;
    }
}

// The holder of the lock in words for the operator: the process and its program while it runs, never a
// process that has ended.
QString LockHolder(const QString& lockPath) {
    if (lockPath.isEmpty() || !QFileInfo::exists(lockPath))
        return {};
    const UniqueFd fd(
        ::open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const LockInfo info = fd.Valid() ? ReadLockInfo(fd.Get()) : LockInfo{};
    if (IsRunning(info.pid) && OfThisHost(info)) {
        const QString who = info.program.isEmpty()
                                ? QString()
                                : QStringLiteral(" (%1)").arg(QFileInfo(info.program).fileName());
        return QStringLiteral("lock file %1, held by process %2%3").arg(lockPath).arg(info.pid).arg(who);
    }
    if (info.pid > 0 && OfThisHost(info))
        return QStringLiteral("lock file %1, left by a program that has ended").arg(lockPath);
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

QtSerialPortIo::QtSerialPortIo(const QString& deviceRoot, QObject* parent)
    : PortIo(parent), port_(new QSerialPort(this)), deviceRoot_(deviceRoot), lineControl_(RunLineControl()) {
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
    lineControlResult_ = {};
    const QString lockPath = LockFilePath(LockedPath());
    RemoveLockOfEndedProcess(lockPath);
    // A live holder keeps its port, whatever form its lock has.
    if (const QString holder = LiveHolder(lockPath); !holder.isEmpty())
        return {OpenFailure::AlreadyOpen, QStringLiteral("another program holds the port (%1)").arg(holder)};
    if (port_->open(QIODevice::ReadWrite)) {
        ++opening_;
        // A USB adapter holds received bytes up to its latency timer (16 ms on the common FTDI chip) before
        // passing them on; the driver's low-latency flag shortens that to 1 ms. Refused, the port works
        // as before, only slower, so a refusal changes nothing.
        const bool usb = UsbAdapterOf(devicePath_, deviceRoot_).has_value();
        if (usb) {
            lowLatency_ = RequestLowLatency(static_cast<int>(port_->handle()), nullptr) ? LowLatency::Set
                                                                                        : LowLatency::Refused;
        }
        // The operator asked for these lines; a driver that refuses one leaves the port usable as it is,
        // so a refusal is told and the open goes on.
        if (!lineControl_.Empty()) {
            lineControlResult_ = ApplyLineControl(static_cast<int>(port_->handle()), lineControl_, usb);
            for (const QString& note : lineControlResult_.notes) TellLineNote(devicePath_, note);
        }
        return {};
    }
    return ClassifyOpenFailure();
}

QString QtSerialPortIo::LockedPath() const {
    return port_->portName().startsWith(QLatin1Char('/')) ? port_->portName()
                                                          : QStringLiteral("/dev/") + port_->portName();
}

OpenOutcome QtSerialPortIo::ClassifyOpenFailure() const {
    const QString path = LockedPath();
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

bool QtSerialPortIo::WaitForBytes(std::chrono::microseconds bound) {
    if (!IsOpen() || failing_)
        return PortIo::WaitForBytes(bound);
    // QSerialPort waits in whole milliseconds: never less than asked.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(bound);
    // Bytes read into the port's buffer already are waiting now.
    if (port_->bytesAvailable() > 0) {
        emit DataArrived();
        return true;
    }
    // A bound of 0 only looks at what the driver holds.
    return port_->waitForReadyRead(static_cast<int>(ms.count()));
}

DirectionDelays QtSerialPortIo::LineDirectionDelays() const {
    if (!lineControlResult_.rs485 || !port_->isOpen())
        return {};
    return {std::chrono::milliseconds(lineControlResult_.rs485->delayBeforeMs),
            std::chrono::milliseconds(lineControlResult_.rs485->delayAfterMs)};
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
