/*
 * Turns one exchange on a serial link into a line of JSON and appends it to the log file.
 * ExchangeRecord gathers the bytes, the verdict and the link's own timing, TrafficLine renders
 * that record as text, and TrafficLog::Record hands the text to the JSON-lines file. Whether that
 * file is open is the log's only state: a refusal at opening or at a write is reported on standard
 * error, and a failed write also closes the file, so callers need not handle either.
 */
#include "serial/traffic_log.h"

#include <algorithm>

#include "protocol/json_object.h"

namespace sgpanel {

namespace {

// Trace text ends each byte with a blank; the log's hex reads as the trace without the last one.
std::string Hex(const Frame& bytes) {
    std::string trace = AppendHex({}, bytes);
    // Empty input gives an empty trace, on which pop_back would be undefined.
    if (!trace.empty())
        trace.pop_back();
    return trace;
}

}  // namespace

TrafficRecord ExchangeRecord(const SerialLink& link, const QString& command, const Frame& sent,
                             const Frame& received, std::size_t echoBytes, const QString& verdict,
                             const QString& why) {
    TrafficRecord record;
    record.time = link.WrittenAt();
    record.port = link.OpenedDevice();
    record.command = command;
    record.sent = sent;
    record.received = received;
    // Clamped so the echo never runs past the received bytes: with echoBytes 8 and 5 bytes
    // received, the echo is those 5.
    const auto echoEnd = received.begin() + static_cast<std::ptrdiff_t>(std::min(echoBytes, received.size()));
    record.echo = Frame(received.begin(), echoEnd);
    record.firstByte = link.FirstByteAfterWrite();
    record.verdict = verdict;
    record.why = why;
    return record;
}

std::string TrafficLine(const TrafficRecord& record) {
    JsonObject line;
    line.Add(
            "time",
            UtcTime(std::chrono::duration_cast<std::chrono::microseconds>(record.time.time_since_epoch()), 6))
        .Add("port", record.port.toStdString())
        .Add("command", record.command.toStdString())
        .Add("sent", Hex(record.sent))
        .Add("received", Hex(record.received));
    if (record.echo.empty())
        line.AddNull("echo");
    else
        line.Add("echo", Hex(record.echo));
    // The count is in microseconds, so 12345 is passed on as 12.345 ms; a missing time becomes
    // null, which keeps it apart from a true 0.
    if (record.firstByte)
        line.AddFixed("first_byte_ms", static_cast<double>(record.firstByte->count()) / 1000.0, 3);
    else
        line.AddNull("first_byte_ms");
    line.Add("verdict", record.verdict.toStdString()).Add("why", record.why.toStdString());
    return line.Text() + "\n";
}

TrafficLog::TrafficLog(const QString& path, const QString& program)
    : path_(path), program_(program), file_(path, 0644, JsonLinesFile::Access::Append) {
    // The object stays usable after a failed opening, because Record tests the same state first.
    if (!file_.Opened())
        Refused(file_.Refusal());
}

TrafficLog::~TrafficLog() = default;

void TrafficLog::Record(const TrafficRecord& record) {
    if (!file_.Opened())
        return;
    const LineAppended appended = file_.Append(TrafficLine(record));
    if (appended.Done())
        return;
    // A line left in part would be taken for a damaged record by a reader such as sgsim --replay.
    Refused(appended.Reason() +
            (appended.partLeft ? QStringLiteral("; the last line may be left incomplete") : QString()));
    file_.Close();
}

void TrafficLog::Refused(const QString& why) {
    std::fprintf(stderr, "%s: the traffic log %s cannot be written (%s); going on without it\n",
                 program_.toLocal8Bit().constData(), path_.toLocal8Bit().constData(),
                 why.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace sgpanel
