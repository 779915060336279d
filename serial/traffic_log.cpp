#include "serial/traffic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <QFile>

namespace sgpanel {

namespace {

std::string JsonText(const QString& text) {
    return JsonString(text.toStdString());
}

// Trace text ends each byte with a blank; the log's hex reads as the trace without the last one.
std::string Hex(const Frame& bytes) {
    std::string trace = AppendHex({}, bytes);
    if (!trace.empty())
        trace.pop_back();
    return trace;
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);  // +0100; ISO 8601's extended form is +01:00
    char text[64];
    std::snprintf(text, sizeof text, "%s.%06ld%.3s:%.2s", date, fraction, zone, zone + 3);
    return text;
}

std::string TrafficLine(const TrafficRecord& record) {
    std::string line = "{\"time\":" + JsonString(IsoTime(record.time));
    line += ",\"port\":" + JsonText(record.port);
    line += ",\"command\":" + JsonText(record.command);
    line += ",\"sent\":" + JsonString(Hex(record.sent));
    line += ",\"received\":" + JsonString(Hex(record.received));
    line += ",\"echo\":" + (record.echo.empty() ? std::string("null") : JsonString(Hex(record.echo)));
    if (record.firstByte) {
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(record.firstByte->count()) / 1000.0);
        line += std::string(",\"first_byte_ms\":") + ms;
    } else {
        line += ",\"first_byte_ms\":null";
    }
    line += ",\"verdict\":" + JsonText(record.verdict);
    line += ",\"why\":" + JsonText(record.why);
    return line + "}\n";
}

TrafficLog::TrafficLog(const QString& path, const QString& program) : path_(path), program_(program) {
    fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0)
        Refused(QString::fromLocal8Bit(std::strerror(errno)));
}

TrafficLog::~TrafficLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

void TrafficLog::Record(const TrafficRecord& record) {
    if (fd_ < 0)
        return;
    const std::string line = TrafficLine(record);
    // One write per line: O_APPEND puts it whole at the end, and once write() has returned the line is
    // the kernel's, whatever happens to this process.
    ssize_t written = 0;
    do {
        written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size()))
        return;
    Refused(written < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("a short write"));
    ::close(fd_);
    fd_ = -1;
}

void TrafficLog::Refused(const QString& why) {
    std::fprintf(stderr, "%s: the traffic log %s cannot be written (%s); going on without it\n",
                 program_.toLocal8Bit().constData(), path_.toLocal8Bit().constData(),
                 why.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace sgpanel
