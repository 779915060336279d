#pragma once

// The station file sgstation starts from (sgstation --config line-1.json): the parameter file, the
// sockets, the new address, the output, the unit-id pattern, the station's name, the record file and
// the database, the part, its revision, the work order and the lot, the language and the sound. Read
// once at start; a damaged file is refused with the file, the key and the reason, before any port is
// opened. Keys this release does not know are left alone, so a line's set-up files stay valid across
// versions.

#include <optional>

#include <QList>
#include <QString>

#include "station/station.h"

namespace sgstation {

struct StationSocket {
    QString port;              // as sgctl's --port: COMn, a tty path, usb:SERIAL, tcp://HOST:PORT
    QString baud;              // the unit's factory rate
    std::uint8_t address = 1;  // the unit's factory address
};

struct StationConfig {
    QString path;               // the file as named
    sgctl::ProvisionPlan plan;  // the same for every socket, but for its socket
    QList<StationSocket> sockets;
    QString language;  // "zh" or "en"; empty: not named
    bool sound = true;
};

// The file read and checked; without a value, `why` holds "FILE: KEY: REASON".
std::optional<StationConfig> ReadStationConfig(const QString& path, QString* why);

}  // namespace sgstation
