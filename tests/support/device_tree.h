#pragma once

// A device tree of the test's own, in place of /sys and /dev (Root() is handed to the look-ups of
// serial/usb_adapters.h and to the ports that use them): USB-serial adapters plugged in and out under any tty
// name, each with a USB serial number, a driver and a latency timer, and a node that leads to a tty the test
// holds (a pseudo-terminal, sgsim's link). Replugging an adapter under another name is what Linux does when
// it renumbers.

#include <optional>

#include <QString>
#include <QTemporaryDir>

namespace sgpanel::test {

class DeviceTree {
public:
    DeviceTree();
    DeviceTree(const DeviceTree&) = delete;
    DeviceTree& operator=(const DeviceTree&) = delete;

    bool Ok() const { return dir_.isValid(); }
    QString Root() const { return dir_.path(); }
    QString Node(const QString& name) const { return Root() + QStringLiteral("/dev/") + name; }

    // Plugs an adapter in as the tty `name` (ttyUSB0) whose node leads to `target`; no serial number when
    // `serial` is empty, no latency timer when `latencyMs` has no value.
    bool Plug(const QString& name, const QString& serial, const QString& target,
              std::optional<int> latencyMs = 16, const QString& driver = QStringLiteral("ftdi_sio"));
    void Unplug(const QString& name);

private:
    QTemporaryDir dir_;
    int plugged_ = 0;
};

}  // namespace sgpanel::test
