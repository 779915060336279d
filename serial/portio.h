#pragma once

// The small port interface the link is written against: the real port (QSerialPort) and the scripted
// fake of the tests are interchangeable behind it.

#include <chrono>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace sgpanel {

// How an open failed, as the probe reports it.
enum class OpenFailure {
    None,
    NoSuchPort,   // no device at the path, or no path at all
    AlreadyOpen,  // held by another program (its lock file, or busy under exclusive access)
    Other,        // anything else, permission denied included
};

struct OpenOutcome {
    OpenFailure failure = OpenFailure::None;
    QString reason;  // the system's words, for the box's informative text
    bool Ok() const { return failure == OpenFailure::None; }
};

// Line settings parsed from a settings string such as "9600,N,8,1".
struct LineSettings {
    qint32 baud = 9600;
    char parity = 'N';  // 'N', 'O' or 'E'
    int dataBits = 8;
    int stopBits = 1;
    friend bool operator==(const LineSettings&, const LineSettings&) = default;
};

// How long the port's driver drives the line before a frame's first bit and after its last one before it
// switches back to receiving (the RS-485 delays of an on-board UART, serial/line_control.h), as it took
// them at the last open. Both are part of a request's line time: the silence between frames counts from
// the end of `after`.
struct DirectionDelays {
    std::chrono::milliseconds before{0};
    std::chrono::milliseconds after{0};
    friend bool operator==(const DirectionDelays&, const DirectionDelays&) = default;
};

class PortIo : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~PortIo() override = default;

    // Which device the next Open() uses. Only called while closed.
    virtual void Select(const QString& devicePath) = 0;
    // Settings for the next Open(); a real port may refuse values its platform cannot use.
    virtual bool Configure(const LineSettings& settings, QString* reason) = 0;
    virtual OpenOutcome Open() = 0;
    // Releases the device at once; harmless when already closed.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Hands all bytes to the driver and returns; false (with a reason) when the port refuses them.
    virtual bool Write(const QByteArray& bytes, QString* reason) = 0;
    // Every waiting byte in arrival order, 0x00 included; empty when nothing waits.
    virtual QByteArray ReadAll() = 0;
    // Blocks the thread until a byte waits (DataArrived is raised before it returns) or `bound` has
    // passed; true when a byte came. The thread does nothing else meanwhile: no event is handled. A port
    // that cannot wait so sleeps `bound` and leaves what came to the event loop.
    virtual bool WaitForBytes(std::chrono::microseconds bound);
    // The device the last Open() reached, as logs name it: the path selected, or the node a selection
    // stands for ("usb:SERIAL" is looked up at each open). Empty before the first selection.
    virtual QString OpenedDevice() const = 0;
    // The direction delays of the open port; zero where nothing switches direction (a USB adapter does it
    // in its hardware; a pseudo-terminal, a network port, an on-board UART without RS-485 asked).
    virtual DirectionDelays LineDirectionDelays() const { return {}; }

signals:
    // At least one byte waits.
    void DataArrived();
    // The open port failed (device gone, read or write error): the link must close.
    void Failed(const QString& reason);
};

}  // namespace sgpanel
