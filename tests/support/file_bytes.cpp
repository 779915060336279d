/*
 * Moves whole files, and whatever a callback prints on standard error, into byte arrays or out of
 * them.
 */
#include "file_bytes.h"

#include <unistd.h>

#include <cstdio>

#include <QFile>

namespace sgpanel::test {

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray Stderr(const std::function<void()>& run) {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0)
        return "<no capture>";
    // Text buffered earlier goes to the real stderr, not into the capture.
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(ends[1], 2);
    ::close(ends[1]);
    run();
    // Flushed while descriptor 2 is still the pipe. Restoring it then closes the last write end
    // held here, which lets the read loop meet end of file.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QByteArray printed;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) printed.append(buffer, got);
    ::close(ends[0]);
    return printed;
}

}  // namespace sgpanel::test
