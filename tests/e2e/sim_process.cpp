/*
 * Runs the simulator as a child process and turns its standard output into a growing list of lines
 * that tests search. Reading output goes through Trace(), which the waiting and register lookups
 * call first, so they see whatever has arrived. Lines are kept once gathered, so an index stays
 * valid as a later starting point.
 */
#include "sim_process.h"

#include <signal.h>

#include <algorithm>

#include <QDeadlineTimer>

namespace sgpanel::e2e {

SimProcess::SimProcess(const QStringList& args, const QString& device) : device_(device) {
    process_.setProgram(QStringLiteral(SGSIM_PATH));
    process_.setArguments(QStringList{device_.isEmpty() ? "--pty" : "--device", Link()} + args);
    process_.start();
}

SimProcess::~SimProcess() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QStringList SimProcess::Trace() {
    // A read may end mid-line: "ready a\nre" yields one line and leaves "re" for the next call.
    // Decoding whole lines also keeps split UTF-8 characters intact.
    partial_ += process_.readAllStandardOutput();
    qsizetype newline = 0;
    while ((newline = partial_.indexOf('\n')) >= 0) {
        lines_ << QString::fromUtf8(partial_.left(newline));
        partial_.remove(0, newline + 1);
    }
    return lines_;
}

bool SimProcess::Ready(int timeoutMs) {
    return WaitForTrace("ready ", 0, timeoutMs) >= 0;
}

int SimProcess::WaitForTrace(const QString& prefix, int from, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        const QStringList lines = Trace();
        for (qsizetype i = from; i < lines.size(); ++i) {
            if (lines[i].startsWith(prefix)) {
                return static_cast<int>(i);
            }
        }
        // Checked after the search, so lines printed just before the process ended are still
        // found.
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
            return -1;
        }
        // At least 1 ms, since a negative timeout would block forever; at most 100 ms before
        // looking again.
        process_.waitForReadyRead(static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, 100)));
    }
}

QList<int> SimProcess::LastRegisters() {
    const QStringList lines = Trace();
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (lines[i].startsWith("regs ")) {
            QList<int> values;
            // "regs 1,100" gives {1, 100}; an item that is no number becomes 0.
            for (const QString& item : lines[i].mid(5).split(',')) {
                values << item.toInt();
            }
            return values;
        }
    }
    return {};
}

void SimProcess::Control(const QString& command) {
    process_.write((command + QLatin1Char('\n')).toUtf8());
    process_.waitForBytesWritten(5000);
}

int SimProcess::Stop(bool interrupt, int timeoutMs) {
    // Once the process has ended its id is 0, and kill() on 0 would signal the test's own process
    // group.
    if (process_.state() == QProcess::NotRunning) {
        return process_.exitCode();
    }
    ::kill(static_cast<pid_t>(process_.processId()), interrupt ? SIGINT : SIGTERM);
    if (!process_.waitForFinished(timeoutMs) || process_.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    Trace();
    return process_.exitCode();
}

void SimProcess::Kill() {
    process_.kill();
    process_.waitForFinished(5000);
}

QString SimProcess::Errors() {
    return QString::fromUtf8(process_.readAllStandardError());
}

}  // namespace sgpanel::e2e
