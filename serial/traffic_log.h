#pragma once

// The traffic log (--log FILE) of the panel and sgctl: one JSON object per line for every exchange, so a
// fault met in the field can be shown afterwards and played back with sgsim --replay. The lines go through
// the one JSON-lines writer (files/json_lines.h): one write each on a file opened for appending, so a
// killed program loses none of the lines it logged and two programs logging to one file never interleave
// inside a line.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <QString>

#include "files/json_lines.h"
#include "protocol/frame.h"
#include "serial/serial_link.h"

namespace sgpanel {

struct TrafficRecord {
    std::chrono::system_clock::time_point time;  // when the request was written
    QString port;                                // the device
    QString command;                             // read, set, output, address, scan
    Frame sent;                                  // the request, checksum included
    Frame received;                              // everything that came after it, an echo included
    Frame echo;                                  // the leading part of `received` that was the line's echo
    std::optional<std::chrono::microseconds> firstByte;  // from the write to the first byte read
    QString verdict;                                     // good, silence, wrong-length, …
    QString why;                                         // what was wrong, in words; empty when good
};

// The record of the exchange just made on `link`: written at the link's last write, its first byte as the
// link timed it, on the device the link's port reached. `received` is every byte that came after the
// write; its first `echoBytes` (the sorting's echoBytes) were the line's echo. An exchange made earlier
// (the panel's first half of a settled copy) takes its own time and first byte afterwards.
TrafficRecord ExchangeRecord(const SerialLink& link, const QString& command, const Frame& sent,
                             const Frame& received, std::size_t echoBytes, const QString& verdict,
                             const QString& why);

// The record as one JSON object and a newline: time (UtcTime to the microsecond), port, command, sent,
// received, echo (null when none), first_byte_ms (null when nothing came), verdict, why. Bytes as the trace
// shows them, without its trailing blank.
std::string TrafficLine(const TrafficRecord& record);

class TrafficLog {
public:
    // Opens `path` for appending, made when missing (0644 less the umask), by the programs' one opening rule
    // (files/safe_open.h): never through a link another user planted in a shared sticky folder, nor a
    // link to nothing, nor into a FIFO or a device. A file that cannot be opened is said once on standard
    // error, as "<program>: …", and the program goes on without a log.
    TrafficLog(const QString& path, const QString& program);
    ~TrafficLog();
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    bool Writing() const { return file_.Opened(); }
    // Appends the record's line and syncs it. The line is in the file whole or not at all: what a write cut
    // short left is cut away again. A refused write is said once with the system's reason ("No space left
    // on device"), and nothing more is logged in this run.
    void Record(const TrafficRecord& record);

private:
    void Refused(const QString& why);

    QString path_;
    QString program_;
    JsonLinesFile file_;
};

}  // namespace sgpanel
