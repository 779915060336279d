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

}  // namespace sgpanel
