#pragma once

// Network addresses where a device path is expected: a serial-device server as tcp://HOST:PORT.

#include <optional>

#include <QString>

namespace sgpanel {

// "tcp://" in any letter case starts a network address.
bool IsTcpAddress(const QString& devicePath);

struct TcpAddress {
    QString host;
    quint16 port = 0;
};
// "tcp://HOST:PORT" (an IPv6 host in brackets); no value for anything else, a path or a query included.
std::optional<TcpAddress> ParseTcpAddress(const QString& devicePath);

}  // namespace sgpanel
