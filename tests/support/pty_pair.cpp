/*
 * Offers a pseudo-terminal pair to Qt code, keeping only the non-blocking master and the slave's
 * path. Reads never wait, so a test polls for a frame by gathering repeatedly.
 */
#include "pty_pair.h"

#include <unistd.h>

#include <QFileInfo>

#include "pty_ends.h"
#include "serial/qt_serial_port_io.h"

namespace sgpanel::test {

PtyPair::PtyPair() {
    Pty pty({.nonBlockingMaster = true});
    if (!pty.Ok())
        return;
    slave = QString::fromStdString(pty.Path());
    master = pty.ReleaseMaster();
    // The slave closes with `pty` here.
}

PtyPair::~PtyPair() {
    CloseMaster();
}

bool PtyPair::Send(const QByteArray& bytes) const {
    return ::write(master, bytes.constData(), bytes.size()) == bytes.size();
}

QByteArray PtyPair::Take() const {
    char buffer[256];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // With nothing waiting, the non-blocking read returns -1, which becomes an empty array.
    return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
}

QByteArray PtyPair::Gathered() {
    // Adds at most 256 bytes per call; bytes fetched by calling Take() directly never get into
    // got.
    got += Take();
    return got;
}

void PtyPair::CloseMaster() {
    if (master >= 0)
        ::close(master);
    master = -1;
}

std::unique_ptr<PtyPair> PtyPairWithoutLock(std::vector<std::unique_ptr<PtyPair>>& aside) {
    constexpr std::size_t MostAside = 64;
    auto fresh = std::make_unique<PtyPair>();
    // The limit counts pairs already in aside from earlier calls. A pair that failed to open also
    // ends the loop, so the caller still has to check Ok().
    while (fresh->Ok() && QFileInfo::exists(QtSerialPortIo::LockFilePath(fresh->slave)) &&
           aside.size() < MostAside) {
        aside.push_back(std::move(fresh));
        fresh = std::make_unique<PtyPair>();
    }
    return fresh;
}

}  // namespace sgpanel::test
