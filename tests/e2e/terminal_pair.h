#pragma once

// A pair of terminals joined by socat, standing in for a real device and its adapter: unlike a
// pseudo-terminal's own end, each side keeps the line settings (termios) it is given, so a rate set on
// one can be read back. The simulator serves A() as a device; the master opens B().

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace sgpanel::e2e {

class TerminalPair {
public:
    TerminalPair();
    ~TerminalPair();
    TerminalPair(const TerminalPair&) = delete;
    TerminalPair& operator=(const TerminalPair&) = delete;
    // Waits until both ends are there.
    bool Ready();
    QString A() const { return dir_.filePath("a"); }
    QString B() const { return dir_.filePath("b"); }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

}  // namespace sgpanel::e2e
