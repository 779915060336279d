#include "files/json_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "files/system_reason.h"

namespace sgpanel {

namespace {

ssize_t WriteOnce(int fd, std::string_view bytes) {
    ssize_t written = 0;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    return written;
}

// Cuts the file back to `start` when it still ends at `end`, the end of this line's bytes. 0 when cut,
// else the reason (-1: another program's bytes stand behind them).
int CutBack(int fd, off_t start, off_t end) {
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return errno;
    if (now.st_size != end)
        return -1;
    int cut = 0;
    do {
        cut = ::ftruncate(fd, start);
    } while (cut != 0 && errno == EINTR);
    return cut == 0 ? 0 : errno;
}

}  // namespace

std::string UtcTime(std::chrono::microseconds sinceEpoch, int fractionDigits) {
    const auto micros = sinceEpoch.count();
    // Floored, so that a time before the epoch still has a fraction between 0 and 1.
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    for (int d = 6; d > fractionDigits; --d) fraction /= 10;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*ldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fractionDigits, fraction);
    return text;
}

QString LineAppended::Reason() const {
    return SystemReason(error);
}

JsonLinesFile::JsonLinesFile(const QString& path, mode_t newFileMode, Access access) {
    // Past a file-size limit (ulimit -f) the kernel cuts the first write short and answers the next with
    // EFBIG, not SIGXFSZ, once the file is opened by the rule: the part is cut away and the limit said.
    SafeFile file = access == Access::Append ? OpenForAppending(path, newFileMode)
                                             : OpenForReadingAndAppending(path, newFileMode);
    fd_ = std::move(file.fd);
    refusal_ = file.refusal;
}

LineAppended JsonLinesFile::Append(std::string_view line) {
    LineAppended out;
    const int fd = fd_.Get();
    const ssize_t written = WriteOnce(fd, line);
    if (written < 0) {
        out.error = errno;
        return out;
    }
    // With O_APPEND the offset after a write is the end of its bytes, wherever other programs put theirs
    // before them; the file is a plain one, so the offset is known.
    const off_t firstEnd = ::lseek(fd, 0, SEEK_CUR);
    const off_t start = firstEnd - written;
    off_t end = firstEnd;
    if (static_cast<size_t>(written) < line.size()) {
        const std::string_view rest = line.substr(static_cast<size_t>(written));
        const ssize_t more = WriteOnce(fd, rest);
        if (more != static_cast<ssize_t>(rest.size())) {
            out.error = more < 0 ? errno : ENOSPC;
            const int cut = CutBack(fd, start, firstEnd + (more > 0 ? more : 0));
            out.partLeft = cut != 0;
            out.cutError = cut > 0 ? cut : 0;
            return out;
        }
        end = ::lseek(fd, 0, SEEK_CUR);
    }
    // On the disk before it counts: a power cut loses at most the line being written.
    if (::fdatasync(fd) != 0) {
        out.error = errno;
        // Not known to be on the disk, so not a record: cut away, so that a later line does not stand
        // behind one that may vanish. Only a line that lies in one piece is cut; it is whole either way,
        // so a cut that fails leaves no part of a line.
        if (end - start == static_cast<off_t>(line.size()))
            CutBack(fd, start, end);
    }
    return out;
}

}  // namespace sgpanel
