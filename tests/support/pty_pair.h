#pragma once

#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

namespace sgpanel::test {

// A pseudo-terminal pair: the code under test opens the slave by its path, the test drives the master
// (non-blocking). The slave is closed at once, so the first open of it is the code's own.
struct PtyPair {
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master >= 0; }
    bool Send(const QByteArray& bytes) const;
    // What has reached the master since the last call (empty when nothing has).
    QByteArray Take() const;
    // Everything that has reached the master so far, for waits on a whole frame.
    QByteArray Gathered();
    void CloseMaster();

    int master = -1;
    QString slave;
    QByteArray got;
};

// A pair whose slave has no lock file. A lock file that a crashed program of another user (a root test
// killed mid-run) left for a pty number cannot be cleared by this user and would stand in the way of
// every case: the pairs of such numbers are held open in `aside`, so that the kernel hands out other
// numbers for as long as the caller keeps it. After 64 passed over, the next pair is taken as it is.
std::unique_ptr<PtyPair> PtyPairWithoutLock(std::vector<std::unique_ptr<PtyPair>>& aside);

}  // namespace sgpanel::test
