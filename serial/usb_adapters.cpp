/*
 * Finds USB serial adapters by reading sysfs and matches them to a device node or a serial number.
 * UsbAdapters scans the tty class folder and passes each candidate name to AdapterOfTty, which
 * climbs to the USB device and collects its attributes. ResolveUsbAddress searches that list by
 * serial number, and UsbAdapterOf uses it to turn a usb: address into a node before looking the
 * node up. Nothing found is kept between calls, so a replugged adapter is seen at the next one.
 * The latency functions stand apart: two build text from an adapter's timer value, and one sets a
 * driver flag on an open descriptor.
 */
#include "serial/usb_adapters.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace sgpanel {

namespace {

const QString UsbPrefix = QStringLiteral("usb:");
// A USB device sits a few levels above its tty's device folder (interface, then port for usb-serial).
constexpr int MaxLevelsUp = 4;

// What the paths below `root` begin with: nothing for the system's own "/", so its nodes read /dev/ttyUSB0.
QString Prefix(const QString& root) {
    QString prefix = root;
    while (prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    return prefix;
}

// A file that cannot be opened reads as an empty string, so a missing attribute needs no handling
// of its own by the caller.
QString ReadLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readLine(256)).trimmed();
}

// The adapter behind the tty `name` (ttyUSB0), or nothing for a tty that is no USB device.
std::optional<UsbAdapter> AdapterOfTty(const QString& root, const QString& name) {
    // The link is resolved first because cdUp works on the path: the climb must follow the real
    // device tree, not the class folder. A tty without a device link gives an empty path.
    const QString device =
        QFileInfo(root + QStringLiteral("/sys/class/tty/") + name + QStringLiteral("/device"))
            .canonicalFilePath();
    if (device.isEmpty())
        return std::nullopt;
    // The USB device is the first folder above that holds a vendor number.
    QDir usb(device);
    bool found = false;
    // Tests the device folder itself and up to four parents. From a path ending in
    // 1-2/1-2:1.0/ttyUSB0 it misses twice and stops at level 2, leaving usb on 1-2.
    for (int level = 0; level <= MaxLevelsUp && !found; ++level) {
        found = usb.exists(QStringLiteral("idVendor"));
        if (!found && !usb.cdUp())
            break;
    }
    if (!found)
        return std::nullopt;
    UsbAdapter adapter;
    adapter.device = root + QStringLiteral("/dev/") + name;
    adapter.serial = ReadLine(usb.filePath(QStringLiteral("serial")));
    // Driver and timer are read at the tty's device folder, not at the USB device found above. The
    // driver's name is the last part of the path its link leads to.
    adapter.driver = QFileInfo(QFileInfo(device + QStringLiteral("/driver")).canonicalFilePath()).fileName();
    bool ok = false;
    const int latency = ReadLine(device + QStringLiteral("/latency_timer")).toInt(&ok);
    // Empty or non-numeric text leaves latencyMs without a value, so "no timer" stays distinct
    // from a timer of 0.
    if (ok)
        adapter.latencyMs = latency;
    return adapter;
}

}  // namespace

bool IsUsbAddress(const QString& text) {
    // The scheme in any case, as tcp:// is taken; the serial number after it is compared exactly.
    return text.startsWith(UsbPrefix, Qt::CaseInsensitive);
}

QList<UsbAdapter> UsbAdapters(const QString& deviceRoot) {
    const QString root = Prefix(deviceRoot);
    QList<UsbAdapter> adapters;
    const QDir ttys(root + QStringLiteral("/sys/class/tty"));
    // Names sort as text, so ttyUSB10 comes before ttyUSB2.
    for (const QString& name : ttys.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        // Only these drivers name USB adapters; looking at the dozens of virtual consoles costs time.
        if (!name.startsWith(QLatin1String("ttyUSB")) && !name.startsWith(QLatin1String("ttyACM")))
            continue;
        if (auto adapter = AdapterOfTty(root, name))
            adapters << *adapter;
    }
    return adapters;
}

std::optional<UsbAdapter> UsbAdapterOf(const QString& device, const QString& deviceRoot) {
    if (IsUsbAddress(device)) {
        // The reason for a failure is dropped here. The node returned is a plain path, so the
        // second call goes on to the look-up below.
        const std::optional<QString> node = ResolveUsbAddress(device, nullptr, deviceRoot);
        return node ? UsbAdapterOf(*node, deviceRoot) : std::nullopt;
    }
    if (device.isEmpty())
        return std::nullopt;
    const QString root = Prefix(deviceRoot);
    const QString real = QFileInfo(device).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    // The node's own name, or the name of what a link (by-id, by-path) leads to.
    for (const QString& name : {QFileInfo(device).fileName(), QFileInfo(real).fileName()}) {
        if (!name.startsWith(QLatin1String("ttyUSB")) && !name.startsWith(QLatin1String("ttyACM")))
            continue;
        const QString node = root + QStringLiteral("/dev/") + name;
        // The name alone proves nothing: a link /tmp/ttyUSB0 to /dev/ttyUSB1 fails under its own
        // name and matches under the second. The own name is still needed where dev/ttyUSB0 is
        // itself a link, say to /dev/pts/3.
        if (QFileInfo(node).canonicalFilePath() != real)
            continue;
        if (auto adapter = AdapterOfTty(root, name))
            return adapter;
    }
    return std::nullopt;
}

std::optional<QString> ResolveUsbAddress(const QString& address, QString* why, const QString& root) {
    // The scheme is cut off by length and not checked, so "USB:AB12" gives "AB12"; test with
    // IsUsbAddress first, or other text loses its first four characters.
    const QString serial = address.mid(UsbPrefix.size());
    if (serial.isEmpty()) {
        if (why)
            *why = QStringLiteral("give the adapter's serial number after usb:");
        return std::nullopt;
    }
    const QList<UsbAdapter> adapters = UsbAdapters(root);
    QStringList matches;
    QStringList others;
    for (const UsbAdapter& adapter : adapters) {
        if (adapter.serial == serial)
            matches << adapter.device;
        else if (!adapter.serial.isEmpty())
            others << adapter.serial;
    }
    // Two adapters sharing a serial number cannot be told apart, so neither is picked.
    if (matches.size() == 1)
        return matches.front();
    if (why) {
        if (matches.size() > 1) {
            *why = QStringLiteral("%1 adapters have the serial number %2 (%3): name the device instead")
                       .arg(matches.size())
                       .arg(serial, matches.join(QStringLiteral(", ")));
        } else {
            *why = QStringLiteral("no USB adapter with the serial number %1 is plugged in").arg(serial);
            if (!others.isEmpty())
                *why += QStringLiteral(" (there are: %1)").arg(others.join(QStringLiteral(", ")));
        }
    }
    return std::nullopt;
}

QString LatencyRule(const UsbAdapter& adapter) {
    // A timer of 16 yields a rule; 1, 0 or no value yields empty text, which LatencyAdvice passes
    // on as no advice.
    if (!adapter.latencyMs || *adapter.latencyMs <= 1)
        return {};
    // The rule matches by driver, so it applies to each adapter that driver serves, not just this
    // one.
    const QString driver = adapter.driver.isEmpty() ? QStringLiteral("ftdi_sio") : adapter.driver;
    return QStringLiteral(R"(ACTION=="add", SUBSYSTEM=="usb-serial", DRIVER=="%1", ATTR{latency_timer}="1")")
        .arg(driver);
}

QString LatencyAdvice(const UsbAdapter& adapter) {
    const QString rule = LatencyRule(adapter);
    if (rule.isEmpty())
        return {};
    return QStringLiteral(
               "latency_timer %1 ms: each reply waits up to %1 ms in the adapter. To set 1 ms for good, "
               "put this line into /etc/udev/rules.d/99-usb-serial-latency.rules and replug the adapter:\n")
               .arg(*adapter.latencyMs) +
           rule;
}

bool RequestLowLatency(int fd, QString* why) {
    serial_struct info{};
    // The current settings are read first because TIOCSSERIAL takes the whole structure: only the
    // one flag may differ from what the driver holds.
    if (::ioctl(fd, TIOCGSERIAL, &info) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // A flag already set counts as success without a second request to the driver.
    if ((info.flags & ASYNC_LOW_LATENCY) != 0)
        return true;
    info.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd, TIOCSSERIAL, &info) != 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace sgpanel
