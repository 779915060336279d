/*
 * Plays a serial port in memory: calls are logged and answered from fields the test fills in, and
 * incoming bytes wait in one buffer until read. Writes are taken only after a successful open, and
 * closing drops whatever was not read.
 */
#include "fake_port.h"

namespace sgpanel::test {

void FakePort::Deliver(const QByteArray& bytes) {
    // Buffered before the signal, so a directly connected slot can already read the bytes.
    buffer_.append(bytes);
    emit DataArrived();
}

void FakePort::Lose(const QString& reason) {
    // The port still counts as open until Close() is called.
    emit Failed(reason);
}

void FakePort::Select(const QString& devicePath) {
    selected = devicePath;
    calls << QStringLiteral("select ") + devicePath;
    selectHistory.append(devicePath);
}

bool FakePort::Configure(const LineSettings& settings, QString* reason) {
    // Logged before the refusal check: a refused attempt shows in calls, while configured keeps
    // the last accepted settings.
    calls << QStringLiteral("configure %1,%2,%3,%4")
                 .arg(settings.baud)
                 .arg(QLatin1Char(settings.parity))
                 .arg(settings.dataBits)
                 .arg(settings.stopBits);
    if (!refuseConfigure.isEmpty()) {
        if (reason)
            *reason = refuseConfigure;
        return false;
    }
    configured = settings;
    return true;
}

OpenOutcome FakePort::Open() {
    ++openCalls;
    calls << QStringLiteral("open");
    OpenOutcome outcome;
    if (!openScript.isEmpty())
        outcome = openScript.takeFirst();
    open_ = outcome.Ok();
    return outcome;
}

void FakePort::Close() {
    ++closeCalls;
    calls << QStringLiteral("close");
    open_ = false;
    buffer_.clear();
}

bool FakePort::Write(const QByteArray& bytes, QString* reason) {
    if (!open_) {
        if (reason)
            *reason = QStringLiteral("port not open");
        return false;
    }
    if (!refuseWrite.isEmpty()) {
        if (reason)
            *reason = refuseWrite;
        return false;
    }
    written.append(bytes);
    // Comes last, so a reply delivered from here finds the write already recorded.
    if (onWrite)
        onWrite(bytes);
    return true;
}

QByteArray FakePort::ReadAll() {
    QByteArray out;
    out.swap(buffer_);
    return out;
}

}  // namespace sgpanel::test
