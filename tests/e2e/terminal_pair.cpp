#include "terminal_pair.h"

#include <QDeadlineTimer>
#include <QFileInfo>

namespace sgpanel::e2e {

namespace {
constexpr int ReadyTimeoutMs = 120000;  // generous: a loaded machine may start socat slowly
}

TerminalPair::TerminalPair() {
    process_.start(QStringLiteral("socat"), {QStringLiteral("pty,raw,echo=0,link=%1").arg(A()),
                                             QStringLiteral("pty,raw,echo=0,link=%1").arg(B())});
}

TerminalPair::~TerminalPair() {
    process_.kill();
    process_.waitForFinished(5000);
}

bool TerminalPair::Ready() {
    const auto there = [this] { return QFileInfo::exists(A()) && QFileInfo::exists(B()); };
    const QDeadlineTimer deadline(ReadyTimeoutMs);
    // socat makes the links right after it starts; the wait ends as soon as both are there.
    while (!there() && !deadline.hasExpired() && process_.state() != QProcess::NotRunning)
        process_.waitForFinished(10);
    return there();
}

}  // namespace sgpanel::e2e
