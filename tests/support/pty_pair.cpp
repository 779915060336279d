#include "pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace sgpanel::test {

PtyPair::PtyPair() {
    int slaveFd = -1;
    char name[128] = {};
    if (::openpty(&master, &slaveFd, name, nullptr, nullptr) != 0)
        return;
    slave = QString::fromLocal8Bit(name);
    ::close(slaveFd);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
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
    return n > 0 ? QByteArray(buffer, static_cast<qsizetype>(n)) : QByteArray();
}

QByteArray PtyPair::Gathered() {
    got += Take();
    return got;
}

void PtyPair::CloseMaster() {
    if (master >= 0)
        ::close(master);
    master = -1;
}

}  // namespace sgpanel::test
