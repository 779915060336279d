#pragma once

// Which device a COM number opens: a pin when there is one (the command line's --com n=PATH, else
// SGPANEL_COM<n>; a device path or tcp://HOST:PORT), else the n-th serial device present (/dev/ttyUSB* by
// number, then /dev/ttyACM* by number, then the rest by name).

#include <optional>
#include <utility>

#include <QString>
#include <QStringList>

namespace sgpanel {

std::optional<QString> ResolveComPort(int portNumber);

// Pins COMn (1 … 9) to `device` for the rest of the run, ahead of SGPANEL_COM<n>: a pin given for one
// start outranks one inherited from the session. An empty device removes the pin.
void PinComPort(int portNumber, const QString& device);

// "N=PATH" as --com takes it: N is 1 … 9, PATH is everything after the first "=" and not empty.
std::optional<std::pair<int, QString>> ParseComPin(const QString& text);

// Tooltip for the entry COMn: the device and what is known of it, or that no device is there.
QString DescribeComPort(int portNumber);

// The tooltips of COM1 … COM9 from one look at the system's ports (each look takes milliseconds).
QStringList DescribeComPorts();

// The serial devices present now, in COM order (COM1 first). Pinned ports do not change this list.
QStringList PresentComDevices();

// Puts device paths in COM order: ttyUSB by number, then ttyACM by number, then the rest by name and
// number (ttyS2 before ttyS10); duplicates removed.
QStringList OrderComDevices(QStringList devicePaths);

}  // namespace sgpanel
