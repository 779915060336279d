#pragma once

// A scripted port for the link and window tests: it records what the link asks of it and misbehaves on
// demand (refused open, refused settings, refused write, device gone, replies of any shape).

#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "serial/portio.h"

namespace sgpanel::test {

class FakePort final : public PortIo {
    Q_OBJECT
public:
    using PortIo::PortIo;

    // --- what the link did
    QString selected;
    QList<QString> selectHistory;
    std::optional<LineSettings> configured;
    int openCalls = 0;
    int closeCalls = 0;
    QList<QByteArray> written;
    // Every port operation in call order: "select <path>", "configure 9600,N,8,1", "open", "close".
    QStringList calls;

    // --- the script
    // Outcomes for the next Open() calls, oldest first; once empty, every open succeeds.
    QList<OpenOutcome> openScript;
    // Reason text when Configure() must refuse; empty accepts.
    QString refuseConfigure;
    // Reason text when Write() must refuse; empty accepts.
    QString refuseWrite;
    // Called after every accepted write, e.g. to deliver a reply.
    std::function<void(const QByteArray&)> onWrite;

    // Puts bytes into the receive buffer and raises DataArrived, as the driver would.
    void Deliver(const QByteArray& bytes);
    // The device vanishes while open: raises Failed once with `reason`.
    void Lose(const QString& reason);

    void Select(const QString& devicePath) override;
    QString OpenedDevice() const override { return selected; }
    bool Configure(const LineSettings& settings, QString* reason) override;
    OpenOutcome Open() override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool Write(const QByteArray& bytes, QString* reason) override;
    QByteArray ReadAll() override;

private:
    bool open_ = false;
    QByteArray buffer_;
};

}  // namespace sgpanel::test
