#pragma once

// One conversation with the module: the port opened through the panel's own link (its one open, which
// is also the probe; its failure kinds; its unplug handling), a request written, and the reply judged by
// the protocol as soon as it is complete or once the line has been silent for the given time. Never waits
// a fixed time for a reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QString>

#include "protocol/exchange.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/device_port_io.h"
#include "serial/line_exchange.h"
#include "serial/serial_link.h"

namespace sgctl {

// A device chosen by --port: the entry COMn of the panel's list, resolved at every open as the panel
// resolves it, or a path (tty, tcp://HOST:PORT, usb:SERIAL) opened as given.
struct PortChoice {
    std::optional<int> com;
    QString device;
};
PortChoice ChoosePort(const QString& portText);
// n for a text "COMn" (any case, up to three digits; 0 and numbers above 9 included, to be refused);
// no value for anything else.
std::optional<int> ComNumber(const QString& portText);

// How an exchange ended: the reply's fault as the protocol judges it, or the port lost on the way.
struct Outcome {
    sgpanel::ReplyFault fault = sgpanel::ReplyFault::Silence;
    bool portLost = false;  // the port failed while the request was out (unplugged, connection dropped)
    std::uint8_t exceptionCode = 0;
    sgpanel::Frame sent;      // the complete request
    sgpanel::Frame received;  // what came in answer, frames set aside not included
    sgpanel::Frame drained;   // bytes that were waiting on the line before the write
    sgpanel::Frame setAside;  // whole frames that answered something else, and bytes waiting before
    std::vector<sgpanel::AsideFrame> asideFrames;  // the frames set aside after the write, where they lay
    std::vector<sgpanel::Frame> asideBytes;        // the bytes of each of them
    sgpanel::Frame echo;  // the line's echo of the request, taken off before the reply was judged
    std::vector<std::uint16_t> registers;  // of a good read reply, decoded once by the sorting
    // A write of one register answered by an exact copy of itself on a line whose echo is not yet known:
    // the module's reply, or only the line's echo. Good all the same; the caller confirms it.
    bool mayBeEcho = false;
    QString message;  // what went wrong and what to try, in words; empty when good
    bool Good() const { return !portLost && fault == sgpanel::ReplyFault::None; }
    // No module answered: nothing came, or only the line's echo of the request.
    bool Unanswered() const {
        return !portLost && (fault == sgpanel::ReplyFault::Silence || fault == sgpanel::ReplyFault::EchoOnly);
    }
};

class Session {
public:
    // `trace` prints "Send: …", "Rece: …" and "Aside: …" lines on standard error. USB adapters
    // ("usb:SERIAL") are looked up under `deviceRoot` (serial/usb_adapters.h).
    explicit Session(bool trace, const QString& deviceRoot = QLatin1String(sgpanel::SystemDeviceRoot));

    // Opens at `baud` (a rate text); on failure `message` says what happened, the device, the system's
    // reason and what to do next.
    bool Open(const PortChoice& port, const QString& baud, QString* message);
    // Closes and opens again at another rate.
    bool Reopen(const PortChoice& port, const QString& baud, QString* message);
    bool IsOpen() const { return link_ && link_->IsOpen(); }
    // What the line has shown of an echo since the port opened.
    sgpanel::LineEcho Echo() const {
        return exchange_ ? exchange_->Echo() : sgpanel::LineEcho::Unknown;
    }
    bool OnNetwork() const { return io_.OnNetwork(); }
    QString DevicePath() const { return link_ ? link_->DevicePath() : QString(); }
    const std::optional<sgpanel::DeviceIdentity>& OpenedIdentity() const { return io_.OpenedIdentity(); }

    // Writes the request once the line has kept its silence and waits for its reply, `timeout` at most
    // from the write: until the sorting of what came (protocol/exchange.h) expects no more, or the
    // deadline. Bytes waiting before the write, and whole frames that answer something else (another
    // unit's traffic, a reply too late for an earlier command), are set aside; they never stretch the
    // wait. A reply of this unit's still coming in at the deadline is given the line time of its rest and
    // ReplyGap, once. With `turnaround`, the reply's first byte is also due by the request's line time
    // plus `turnaround` after the write (a prompt module starts its reply within its turnaround after the
    // request's last byte); when nothing of it has come by then, the wait ends there. Not on a
    // serial-device server, where the network's delay comes on top. A bare copy of a write of one
    // register on a line whose echo is not known is settled by a read of register 13 (the engine's one
    // policy) before the outcome is told. All of it is the engine's (serial/line_exchange.h); the session
    // keeps the words.
    Outcome Exchange(const sgpanel::RequestBody& request, std::chrono::milliseconds timeout,
                     std::optional<std::chrono::milliseconds> turnaround = std::nullopt);

    // Writes a broadcast, which no module answers, and gives the modules all of `turnaround` to carry it
    // out: nothing that comes (an echo, a module's copy) cuts the pause. Good unless the port failed.
    Outcome Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround);

    // Waits `span` and returns what came meanwhile (replies too late for the last exchange), taking it
    // off the line.
    sgpanel::Frame Drain(std::chrono::milliseconds span);

    // Every exchange of every session from now on is also written to the traffic log at `path`, under
    // the name of the run's `command`.
    static void LogTrafficTo(const QString& path, const QString& command);

private:
    Outcome Run(const sgpanel::RequestBody& request, const sgpanel::WaitRule& rule);
    void Log(const sgpanel::LineOutcome& line, const Outcome& outcome, const QString& verdict) const;
    void Trace(const char* label, const sgpanel::Frame& bytes) const;

    bool trace_;
    sgpanel::DevicePortIo io_;
    std::unique_ptr<sgpanel::SerialLink> link_;  // made at the open
    std::unique_ptr<sgpanel::LineExchange> exchange_;
    std::optional<sgpanel::LinkFault> lost_;
};

using sgpanel::LineTime;
using sgpanel::ReplyGap;

// The outcome of an exchange from the one sorting of what came: the fault, the reply, the echo, the
// frames set aside, and in words what came and what to try next; `waited` is how long the wait lasted
// when no reply came.
Outcome OutcomeOf(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
                  const sgpanel::Sorted& sorted, std::chrono::milliseconds waited);

}  // namespace sgctl
