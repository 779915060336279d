#pragma once

// sgsim started on a pseudo-terminal for one test: its link lives in a temporary directory, its trace is
// gathered line by line, and it is stopped when the fixture goes.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace sgpanel::e2e {

class SimProcess {
public:
    // Starts `sgsim --pty <dir>/link <args>`, or `sgsim --device <device> <args>` when a device is given;
    // Ready() tells whether it came up.
    explicit SimProcess(const QStringList& args = {}, const QString& device = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Waits for the "ready" line; false (with the simulator's words in Errors()) when it never comes.
    bool Ready(int timeoutMs = 10000);
    // What the panel's side opens: the pseudo-terminal's link, or the device.
    QString Link() const { return device_.isEmpty() ? dir_.filePath("link") : device_; }

    // Every trace line so far, "ready" included.
    QStringList Trace();
    // Waits until a trace line after the first `from` lines starts with `prefix`; its index, or -1.
    int WaitForTrace(const QString& prefix, int from = 0, int timeoutMs = 10000);
    // The last line starting with "regs ", as the register values it lists; empty when there is none.
    QList<int> LastRegisters();

    // A command for --control on the simulator's standard input: "off", or "on" and a unit's options.
    void Control(const QString& command);

    // SIGTERM (or SIGINT) and wait; the exit code, or -1 when it did not stop.
    int Stop(bool interrupt = false, int timeoutMs = 10000);
    // SIGKILL: no chance to tidy up, as when the module is unplugged.
    void Kill();
    QString Errors();

private:
    QTemporaryDir dir_;
    QString device_;
    QProcess process_;
    QStringList lines_;
    QByteArray partial_;
};

}  // namespace sgpanel::e2e
