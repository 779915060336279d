#pragma once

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

}  // namespace sgpanel::test
