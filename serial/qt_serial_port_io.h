#pragma once

// The real port: PortIo on QSerialPort.

#include <memory>

#include "serial/line_control.h"
#include "serial/portio.h"
#include "serial/usb_adapters.h"

class QSerialPort;

namespace sgpanel {

class QtSerialPortIo final : public PortIo {
    Q_OBJECT
public:
    // USB adapters, which are asked for low latency, are looked up under `deviceRoot` (usb_adapters.h).
    explicit QtSerialPortIo(const QString& deviceRoot = QLatin1String(SystemDeviceRoot),
                            QObject* parent = nullptr);
    ~QtSerialPortIo() override;

    void Select(const QString& devicePath) override;
    QString OpenedDevice() const override { return devicePath_; }
    bool Configure(const LineSettings& settings, QString* reason) override;
    OpenOutcome Open() override;
    void Close() override;
    bool IsOpen() const override;
    bool Write(const QByteArray& bytes, QString* reason) override;
    QByteArray ReadAll() override;
    bool WaitForBytes(std::chrono::microseconds bound) override;
    DirectionDelays LineDirectionDelays() const override;

    // What each open asks of the driver besides the line settings (RS-485, RTS, DTR); the run's own
    // (RunLineControl) from the start. What the driver refuses or changes is told (TellLineNote) once per
    // device, and the port is used as it is.
    void SetLineControl(const LineControl& control) { lineControl_ = control; }
    // What the last open's request came to.
    const LineControlResult& LineControlOutcome() const { return lineControlResult_; }

    // The port underneath, to read back what it was told (a pty keeps no parity or data bits to look at).
    const QSerialPort& SerialPort() const { return *port_; }

    // Error notifications QSerialPort has raised since this object was made (NoError excluded); shows
    // whether a failed device keeps the event loop busy.
    int ErrorNotifications() const { return errorNotifications_; }

    // Whether the last open asked the driver for low latency, and how that went.
    enum class LowLatency { NotAsked, Set, Refused };
    LowLatency LowLatencyState() const { return lowLatency_; }

    // Where Qt keeps the lock file of `devicePath` (the UUCP-style LCK..name), empty when no lock
    // directory can be used. A lock (and the ".rmlock" files beside it) left by a process that has ended on
    // this host is removed at the next open, so the port is taken over at once.
    static QString LockFilePath(const QString& devicePath);

private:
    void OnError(int error);
    OpenOutcome ClassifyOpenFailure() const;
    QString LockedPath() const;  // the device as QSerialPort opens and locks it

    QSerialPort* port_;
    QString deviceRoot_;
    QString devicePath_;
    LineSettings settings_;
    bool failing_ = false;  // Failed was raised for this opening; Qt may repeat the error in a tight loop
    int errorNotifications_ = 0;
    int opening_ = 0;  // counts successful opens, so a close queued for one opening never hits the next
    LowLatency lowLatency_ = LowLatency::NotAsked;
    LineControl lineControl_;
    LineControlResult lineControlResult_;
};

}  // namespace sgpanel
