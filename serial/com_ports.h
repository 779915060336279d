#pragma once

// Which device a COM number opens: SGPANEL_COM<n> when set, else the n-th serial device present
// (/dev/ttyUSB* by number, then /dev/ttyACM* by number, then the rest by name).

#include <optional>

#include <QString>
#include <QStringList>

namespace sgpanel {

std::optional<QString> ResolveComPort(int portNumber);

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
