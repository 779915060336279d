#pragma once

// Which device stands behind a port's name, so that a port reopened after it was lost is known to be the
// same device and not another one that took its name meanwhile: an adapter of another kind plugged in
// where the old one was (ttyUSB0 again), or a pty number the kernel gave to another program.

#include <sys/types.h>

#include <optional>

#include <QString>

#include "serial/usb_adapters.h"

namespace sgpanel {

struct DeviceIdentity {
    QString usbSerial;  // the USB adapter's serial number; empty for other devices and adapters without one
    QString network;    // a serial-device server's address as given (tcp://…), compared without case
    dev_t rdev = 0;     // the device node's number
    dev_t dev = 0;      // where the node lies, and which node it is
    ino_t ino = 0;
    // When the node came to be: a pty number given out again gets a new node of the same number, whose
    // status-change time is that of its making.
    time_t madeSeconds = 0;
    long madeNanoseconds = 0;
};

// The identity of what `path` (a device, a link to one, "usb:SERIAL" or "tcp://…") leads to now; the
// reason in `why` and no identity when nothing is there. USB adapters are looked up under `deviceRoot`
// (usb_adapters.h).
std::optional<DeviceIdentity> IdentityOf(const QString& path, QString* why,
                                         const QString& deviceRoot = QLatin1String(SystemDeviceRoot));

// Empty when `now` is the device `before` was; otherwise how it differs, in words
// ("another USB adapter (serial B) is there now").
QString HowDeviceDiffers(const DeviceIdentity& before, const DeviceIdentity& now);

}  // namespace sgpanel
