/*
 * Checks the prefix, then the raw text for a user part, then lets QUrl split host and port.
 */
#include "serial/tcp_address.h"

#include <QRegularExpression>
#include <QUrl>

namespace sgpanel {

bool IsTcpAddress(const QString& devicePath) {
    return devicePath.startsWith(QLatin1String("tcp://"), Qt::CaseInsensitive);
}

std::optional<TcpAddress> ParseTcpAddress(const QString& devicePath) {
    if (!IsTcpAddress(devicePath))
        return std::nullopt;
    // A user part, even an empty one ("tcp://@host:502"), is no part of a server's address.
    const QString authority = devicePath.mid(6).section(QRegularExpression(QStringLiteral("[/?#]")), 0, 0);
    if (authority.contains(QLatin1Char('@')))
        return std::nullopt;
    const QUrl url(devicePath, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.port() < 1 || url.port() > 65535 ||
        !url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == QLatin1String("/")) ||
        url.hasQuery() || url.hasFragment())
        return std::nullopt;
    return TcpAddress{url.host(), static_cast<quint16>(url.port())};
}

}  // namespace sgpanel
