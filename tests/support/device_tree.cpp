/*
 * Builds and takes apart, with real directories, files and symlinks under one temporary root, the
 * parts of /sys and /dev that describe USB-serial adapters. Construction lays the directories that
 * later links are placed in, plugging adds a device chain and the links into it, and unplugging
 * follows those links back to find what to delete.
 */
#include "device_tree.h"

#include <QDir>
#include <QFile>

namespace sgpanel::test {

namespace {

bool WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    // The newline adds one byte to the expected count: "0403" must report 5 written.
    return file.open(QIODevice::WriteOnly) && file.write(text + '\n') == text.size() + 1;
}

}  // namespace

DeviceTree::DeviceTree() {
    QDir root(Root());
    root.mkpath(QStringLiteral("sys/class/tty"));
    root.mkpath(QStringLiteral("dev"));
    // A tty with no device behind it, as the virtual consoles are.
    root.mkpath(QStringLiteral("sys/class/tty/ttyUSB9"));
}

bool DeviceTree::Plug(const QString& name, const QString& serial, const QString& target,
                      std::optional<int> latencyMs, const QString& driver) {
    // Laid out as the kernel lays out a usb-serial port: USB device, interface, port.
    ++plugged_;
    // The counter never goes back, so a replugged ttyUSB0 gets a fresh path, such as
    // 1-2/1-2:1.0/ttyUSB0 after 1-1.
    const QString usb = Root() + QStringLiteral("/sys/devices/pci0000:00/usb1/1-%1").arg(plugged_);
    const QString port = usb + QStringLiteral("/1-%1:1.0/").arg(plugged_) + name;
    const QString drivers = Root() + QStringLiteral("/sys/bus/usb-serial/drivers/") + driver;
    QDir root(Root());
    if (!root.mkpath(port) || !root.mkpath(drivers))
        return false;
    bool ok = WriteText(usb + QStringLiteral("/idVendor"), "0403") &&
              WriteText(usb + QStringLiteral("/idProduct"), "6001");
    if (!serial.isEmpty())
        ok = ok && WriteText(usb + QStringLiteral("/serial"), serial.toUtf8());
    if (latencyMs)
        ok = ok && WriteText(port + QStringLiteral("/latency_timer"), QByteArray::number(*latencyMs));
    const QString tty = Root() + QStringLiteral("/sys/class/tty/") + name;
    // QFile::link does not replace an existing link, so plugging a name that is still plugged in
    // returns false.
    return ok && QFile::link(drivers, port + QStringLiteral("/driver")) && root.mkpath(tty) &&
           QFile::link(port, tty + QStringLiteral("/device")) && QFile::link(target, Node(name));
}

void DeviceTree::Unplug(const QString& name) {
    const QString tty = Root() + QStringLiteral("/sys/class/tty/") + name;
    // Read before the tty directory goes, as this link is the only way back to the USB device.
    const QString port = QFile::symLinkTarget(tty + QStringLiteral("/device"));
    QFile::remove(Node(name));
    QDir(tty).removeRecursively();
    if (!port.isEmpty()) {
        QDir usb(port);
        // Two steps up from 1-1/1-1:1.0/ttyUSB0 reach 1-1, which holds everything the plug wrote
        // for the device.
        usb.cdUp();
        usb.cdUp();
        usb.removeRecursively();
    }
}

}  // namespace sgpanel::test
