#pragma once

// The one writer of JSON-lines files: the traffic log (--log FILE) and the station's record file. A
// reader of either (sgsim --replay, sgctl records, a station picking up after a crash) takes each line for
// one whole record, so a line goes to the file in one write(2) on a descriptor opened for appending (two
// programs appending to one file never cut into each other's lines), is synced before it counts, and is
// in the file whole or not at all: what a write cut short left (a full disk, a file-size limit) is cut
// away again. Nothing here prints; each caller says a failure in its own words.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include <QString>

#include "files/safe_open.h"

namespace sgpanel {

// A time as every file the programs write stamps it: UTC with a Z (RFC 3339), so logs and records from
// stations in other zones sort and compare as text; `fractionDigits` (1 … 6) digits of the second, cut,
// not rounded: "2026-12-22T10:23:16.123456Z" with 6 (the traffic log), "….123Z" with 3 (the records).
// Counted from the epoch in microseconds, not as a clock's time point: a record's time may come from a
// date typed by hand (--since 0999-01-01), past the nanosecond clock's ±292 years.
std::string UtcTime(std::chrono::microseconds sinceEpoch, int fractionDigits);

// What became of one line.
struct LineAppended {
    int error = 0;  // errno of the failed write or sync; 0 when the line is whole on the disk
    // Part of the line stays at the file's end: it could not be cut away, because the cut failed
    // (`cutError`) or another program appended behind it (`cutError` 0).
    bool partLeft = false;
    int cutError = 0;
    bool Done() const { return error == 0; }
    // The system's words for `error` ("No space left on device").
    QString Reason() const;
};

class JsonLinesFile {
public:
    enum class Access { Append, ReadAndAppend };

    // Not open: Append() fails with EBADF.
    JsonLinesFile() = default;
    // Opens `path` by the programs' one opening rule (files/safe_open.h), made with `newFileMode` (less
    // the umask) when missing. ReadAndAppend also reads through the descriptor, so what is read is of the
    // file appended to.
    JsonLinesFile(const QString& path, mode_t newFileMode, Access access);

    bool Opened() const { return fd_.Valid(); }
    // Why it did not open, one line without the name; empty when open.
    const QString& Refusal() const { return refusal_; }
    // For reading what the file holds; -1 when not open.
    int Descriptor() const { return fd_.Get(); }
    void Close() { fd_.Reset(); }

    // Appends `line` (one record and its newline) in one write and syncs it. A write cut short is followed
    // by one write of the rest, to finish the line or learn the system's reason; when the line is still
    // not whole, or the sync fails, what this line put in the file is cut away again, but only while it is
    // still the file's end: a line another program appended since is never cut.
    LineAppended Append(std::string_view line);

private:
    UniqueFd fd_;
    QString refusal_;
};

}  // namespace sgpanel
