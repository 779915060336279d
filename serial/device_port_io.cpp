#include "serial/device_port_io.h"

namespace sgpanel {

DevicePortIo::DevicePortIo(QObject* parent) : PortIo(parent) {
    for (PortIo* port : {static_cast<PortIo*>(&serial_), static_cast<PortIo*>(&tcp_)}) {
        connect(port, &PortIo::DataArrived, this, [this, port] {
            if (port == current_)
                emit DataArrived();
        });
        connect(port, &PortIo::Failed, this, [this, port](const QString& reason) {
            if (port == current_)
                emit Failed(reason);
        });
    }
}

void DevicePortIo::Select(const QString& devicePath) {
    PortIo* next = IsTcpAddress(devicePath) ? static_cast<PortIo*>(&tcp_) : static_cast<PortIo*>(&serial_);
    if (next != current_)
        current_->Close();
    current_ = next;
    current_->Select(devicePath);
}

bool DevicePortIo::Configure(const LineSettings& settings, QString* reason) {
    // Both keep the settings, so a later Select of the other kind opens as configured.
    QString tcpReason;
    const bool tcpOk = tcp_.Configure(settings, &tcpReason);
    const bool serialOk = serial_.Configure(settings, reason);
    if (current_ == &tcp_) {
        if (reason)
            *reason = tcpReason;
        return tcpOk;
    }
    return serialOk;
}

OpenOutcome DevicePortIo::Open() {
    return current_->Open();
}

void DevicePortIo::Close() {
    current_->Close();
}

bool DevicePortIo::IsOpen() const {
    return current_->IsOpen();
}

bool DevicePortIo::Write(const QByteArray& bytes, QString* reason) {
    return current_->Write(bytes, reason);
}

QByteArray DevicePortIo::ReadAll() {
    return current_->ReadAll();
}

}  // namespace sgpanel
