#include "serial/traffic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <QFile>

#include "serial/safe_open.h"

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
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%06ldZ", date, fraction);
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
    SafeFile file = OpenForAppending(path, 0644);
    if (!file.Opened()) {
        Refused(file.refusal);
        return;
    }
    fd_ = file.fd.Release();
}

TrafficLog::~TrafficLog() {
    if (fd_ >= 0)
        ::close(fd_);
}

void TrafficLog::Record(const TrafficRecord& record) {
    if (fd_ >= 0 && !Append(TrafficLine(record))) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TrafficLog::Append(const std::string& line) {
    // One write per line: O_APPEND puts it whole at the end, so two programs logging to one file never
    // cut into each other's lines.
    ssize_t written = 0;
    do {
        written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
        // On the disk before the next exchange: a power cut loses at most the line being written.
        if (::fdatasync(fd_) == 0)
            return true;
        Refused(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (written < 0) {
        Refused(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A short write (the disk filled up, a file-size limit) left part of a line, which a reader such as
    // sgsim --replay would take for a damaged record. The rest is written once more, to finish the line or
    // to learn the system's reason, and what this line left behind is cut away again.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    ssize_t rest = 0;
    do {
        rest = ::write(fd_, line.data() + written, line.size() - static_cast<size_t>(written));
    } while (rest < 0 && errno == EINTR);
    if (rest == static_cast<ssize_t>(line.size()) - written) {
        // Whole after all; only the sync may still fail.
        if (::fdatasync(fd_) == 0)
            return true;
        Refused(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const int reason = rest < 0 ? errno : ENOSPC;
    struct stat now {};
    // Cut back only while this line is still the file's last: another program may have appended since.
    const off_t start = end - written;
    const bool cut = end >= 0 && ::fstat(fd_, &now) == 0 && now.st_size == end + std::max<ssize_t>(rest, 0) &&
                     ::ftruncate(fd_, start) == 0;
    Refused(QString::fromLocal8Bit(std::strerror(reason)) +
            (cut ? QString() : QStringLiteral("; the last line may be left incomplete")));
    return false;
}

void TrafficLog::Refused(const QString& why) {
    std::fprintf(stderr, "%s: the traffic log %s cannot be written (%s); going on without it\n",
                 program_.toLocal8Bit().constData(), path_.toLocal8Bit().constData(),
                 why.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace sgpanel
