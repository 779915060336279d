#pragma once

// USB-serial adapters as the kernel lists them under /sys/class/tty: each one's device node, USB serial
// number, driver and latency timer. "usb:SERIAL" names an adapter by its serial number, looked up at
// every open, so it follows the adapter whatever ttyUSB number Linux gives it. Every look-up takes the root
// it finds sys/ and dev/ under from its caller: the real "/" on a running system, a folder of its own in a
// test.

#include <optional>

#include <QList>
#include <QString>

namespace sgpanel {

struct UsbAdapter {
    QString device;                // its node: /dev/ttyUSB0
    QString serial;                // the USB device's serial number; empty when it has none
    QString driver;                // ftdi_sio, ch341-uart, cdc_acm, …; empty when unknown
    std::optional<int> latencyMs;  // the chip's latency timer, where the driver has one
};

// "usb:SERIAL" as --port, --com and SGPANEL_COM<n> take it, the scheme in any case ("USB:SERIAL").
bool IsUsbAddress(const QString& text);

// The root the system's own sys/ and dev/ lie under.
inline constexpr const char* SystemDeviceRoot = "/";

// Every USB-serial adapter present now under `root`, by node name.
QList<UsbAdapter> UsbAdapters(const QString& root = QLatin1String(SystemDeviceRoot));
// The adapter behind `device` (its node, a link to it, or "usb:SERIAL"); no value for anything else.
std::optional<UsbAdapter> UsbAdapterOf(const QString& device,
                                       const QString& root = QLatin1String(SystemDeviceRoot));

// The node of the adapter "usb:SERIAL" names, looked up now; no value, with the reason in `why`, when no
// adapter or more than one has that serial number.
std::optional<QString> ResolveUsbAddress(const QString& address, QString* why,
                                         const QString& root = QLatin1String(SystemDeviceRoot));

// For a latency timer above 1 ms: what it costs and the one-line udev rule that sets 1 ms for good
// (the rule on a line of its own, so it can be copied whole). Empty otherwise.
QString LatencyAdvice(const UsbAdapter& adapter);
// The udev rule alone; empty when the timer is 1 ms or the driver has none.
QString LatencyRule(const UsbAdapter& adapter);

// Asks the serial driver of an open descriptor for low latency (the flag an ordinary user may set; the
// common FTDI driver then passes bytes on after 1 ms). False, with the system's words, when refused.
bool RequestLowLatency(int fd, QString* why);

}  // namespace sgpanel
