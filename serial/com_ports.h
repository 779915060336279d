#pragma once

// Which device a COM number opens: a pin when there is one (the command line's --com n=PATH, else
// SGPANEL_COM<n>; a device path or tcp://HOST:PORT), else the n-th serial device present (/dev/ttyUSB* by
// number, then /dev/ttyACM* by number, then the rest by name).

#include <functional>
#include <optional>
#include <utility>

#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <QStringList>

#include "serial/line_control.h"
#include "serial/usb_adapters.h"

namespace sgpanel {

std::optional<QString> ResolveComPort(int portNumber);
// Maps a port number 1 … 9 to a device path; no value when no device is there. ResolveComPort is one.
using ComResolver = std::function<std::optional<QString>(int portNumber)>;
// Why COMn gives no device to open, in words; only COM1 … COM9 exist, and only they can be pinned.
QString MissingComReason(int portNumber);
// The same among `present`, the serial devices in COM order (as PresentComDevices gives them), so the
// mapping can be shown on a fixed list.
std::optional<QString> ResolveComPortAmong(int portNumber, const QStringList& present);

// Pins COMn (1 … 9) to `device` for the rest of the run, ahead of SGPANEL_COM<n>: a pin given for one
// start outranks one inherited from the session. An empty device removes the pin.
void PinComPort(int portNumber, const QString& device);

// "N=PATH" as --com takes it: N is 1 … 9, PATH is everything after the first "=" and not empty.
std::optional<std::pair<int, QString>> ParseComPin(const QString& text);

// Tooltip for the entry COMn: the device and what is known of it, or that no device is there. USB adapters
// are looked up under `deviceRoot` (usb_adapters.h).
QString DescribeComPort(int portNumber, const QString& deviceRoot = QLatin1String(SystemDeviceRoot));

// The tooltips of COM1 … COM9 from one look at the system's ports (each look takes milliseconds).
QStringList DescribeComPorts();

// What the tooltip of COMn is made of: the device it opens (no value: none is there), what is known of
// it in the tooltip's order (for no device, the words that say so), what pinned it, the USB adapter it
// is, and that adapter's latency advice (empty: none).
struct ComPortFacts {
    std::optional<QString> device;
    QStringList known;
    QString pinnedBy;  // SGPANEL_COM<n> or --com; empty when nothing pinned it
    std::optional<UsbAdapter> usb;
    QString advice;
};
// The facts of COM1 … COM9 from one look at the system's ports, as DescribeComPorts has them; USB
// adapters looked up under `deviceRoot` (usb_adapters.h).
QList<ComPortFacts> LookAtComPorts(const QString& deviceRoot = QLatin1String(SystemDeviceRoot));

// The RS-485 state of a COM entry's device as its driver reports it (TIOCGRS485), for a listing of the
// ports. A USB adapter is not opened for it: it switches direction in its own hardware, and opening one
// pulses DTR, which resets some boards. Nor is the system console, which is not a bus. An on-board port is
// opened for the question alone and closed again.
struct ComRs485 {
    QString text;  // the listing's words; empty when there is nothing to say (no device, a network port)
    // "off", "on", "in-adapter" (a USB adapter), "unsupported" (a driver without the mode); empty when
    // the driver could not be asked
    QString kind;
    std::optional<Rs485State> state;  // "off" and "on": what the driver reports
};
ComRs485 LookAtComRs485(const ComPortFacts& facts);

// The serial devices present now, in COM order (COM1 first). Pinned ports do not change this list.
QStringList PresentComDevices();

// Puts device paths in COM order: ttyUSB by number, then ttyACM by number, then the rest by name and
// number (ttyS2 before ttyS10); duplicates removed.
QStringList OrderComDevices(QStringList devicePaths);

// Gives the tooltips of COM1 … COM9; called off the window's thread.
using ComDescriber = std::function<QStringList()>;

// Looks at the system's serial ports away from the thread that asks and hands the tooltips back on it:
// one look walks every tty through udev and can take seconds where Bluetooth serial ports are listed,
// and the window must not wait for it.
class ComPortScanner : public QObject {
    Q_OBJECT
public:
    // `describe` defaults to DescribeComPorts; it must be safe to call on a pool thread.
    explicit ComPortScanner(ComDescriber describe = {}, QObject* parent = nullptr);
    ~ComPortScanner() override;

    // Starts a look and returns at once. While one is running, one more follows it, so the last result
    // always describes the ports as they were after this call.
    void Refresh();
    bool Scanning() const { return watcher_.isRunning(); }

signals:
    // On the thread that owns the scanner, once per finished look.
    void Described(const QStringList& tips);

private:
    void Start();
    void OnFinished();

    ComDescriber describe_;
    QFutureWatcher<QStringList> watcher_;
    bool again_ = false;
};

}  // namespace sgpanel
