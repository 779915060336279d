#include "serial/device_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include <QFile>

#include "files/system_reason.h"
#include "serial/tcp_address.h"

namespace sgpanel {

std::optional<DeviceIdentity> IdentityOf(const QString& path, QString* why, const QString& deviceRoot) {
    DeviceIdentity identity;
    if (IsTcpAddress(path)) {
        identity.network = path;
        return identity;
    }
    QString node = path;
    if (IsUsbAddress(path)) {
        const std::optional<QString> found = ResolveUsbAddress(path, why, deviceRoot);
        if (!found)
            return std::nullopt;
        node = *found;
    }
    struct stat st {};
    if (::stat(QFile::encodeName(node).constData(), &st) != 0) {
        if (why)
            *why = SystemReason(errno);
        return std::nullopt;
    }
    if (const std::optional<UsbAdapter> adapter = UsbAdapterOf(node, deviceRoot))
        identity.usbSerial = adapter->serial;
    identity.rdev = st.st_rdev;
    identity.dev = st.st_dev;
    identity.ino = st.st_ino;
    identity.madeSeconds = st.st_ctim.tv_sec;
    identity.madeNanoseconds = st.st_ctim.tv_nsec;
    return identity;
}

QString HowDeviceDiffers(const DeviceIdentity& before, const DeviceIdentity& now) {
    if (!before.network.isEmpty() || !now.network.isEmpty())
        return before.network.compare(now.network, Qt::CaseInsensitive) == 0
                   ? QString()
                   : QStringLiteral("another address is given now");
    // An adapter with a serial number is the same adapter wherever it comes back, under a new node too.
    if (!before.usbSerial.isEmpty() && !now.usbSerial.isEmpty())
        return before.usbSerial == now.usbSerial
                   ? QString()
                   : QStringLiteral("another USB adapter (serial %1) is there now").arg(now.usbSerial);
    if (!before.usbSerial.isEmpty())
        return QStringLiteral("a device that is not the USB adapter %1 is there now").arg(before.usbSerial);
    if (before.rdev != now.rdev || before.dev != now.dev || before.ino != now.ino)
        return QStringLiteral("another device is there now");
    // Without a serial number to go by, a node made anew may be anyone's: a pty number given to another
    // program, or an adapter plugged in again that cannot be told from another of its kind.
    if (before.madeSeconds != now.madeSeconds || before.madeNanoseconds != now.madeNanoseconds)
        return QStringLiteral(
            "the device there was made anew since (another program's pty, or an adapter "
            "without a serial number plugged in again)");
    return {};
}

}  // namespace sgpanel
