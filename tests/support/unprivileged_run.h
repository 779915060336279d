#pragma once

// Root ignores file modes and exclusive tty access, so a case about them runs again as an unprivileged
// user: a copy of this test binary, in a directory that user can reach, started through setpriv as
// nobody with the current function and data row only.

#include <QString>
#include <QStringList>

namespace sgpanel::test {

struct UnprivilegedRun {
    bool skipped = false;  // the case cannot run here (no such user, no setpriv, a noexec /tmp)
    bool passed = false;
    QString output;  // the child's output, or why it was skipped
};

// testClass and function name the Qt Test class and slot whose current row is run again.
UnprivilegedRun RunCurrentRowAsNobody(const QString& testClass, const QString& function);

// Runs `program` with `args` as nobody (through setpriv), as another user of a shared machine would plant
// a link or a FIFO; skipped when there is no such user or no setpriv, or when this process is not root.
UnprivilegedRun RunAsNobody(const QString& program, const QStringList& args);

}  // namespace sgpanel::test
