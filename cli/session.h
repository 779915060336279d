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

#include <QString>

#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/device_port_io.h"
#include "serial/serial_link.h"

namespace sgctl {

// A device chosen by --port: the entry COMn of the panel's list, or a path (tty or tcp://HOST:PORT).
struct PortChoice {
    int selectedIndex = 0;
    sgpanel::ComResolver resolver;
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
    sgpanel::Frame setAside;  // whole frames that answered something else, and bytes waiting before
    sgpanel::Frame echo;      // the line's echo of the request, taken off before the reply was judged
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
    // `trace` prints "Send: …", "Rece: …" and "Aside: …" lines on standard error.
    explicit Session(bool trace);

    // Opens at `baud` (a rate text); on failure `message` says what happened, the device, the system's
    // reason and what to do next.
    bool Open(const PortChoice& port, const QString& baud, QString* message);
    // Closes and opens again at another rate.
    bool Reopen(const PortChoice& port, const QString& baud, QString* message);
    bool IsOpen() const { return link_ && link_->IsOpen(); }
    bool OnNetwork() const { return io_.OnNetwork(); }
    QString DevicePath() const { return link_ ? link_->DevicePath() : QString(); }
    const std::optional<sgpanel::DeviceIdentity>& OpenedIdentity() const { return io_.OpenedIdentity(); }

    // Writes the request and waits for its reply: until a whole reply has come, or the line has been
    // silent for `silence`. Bytes waiting before the write, and whole frames that answer another request
    // (a reply that came too late for an earlier command), are set aside and the wait goes on.
    // With `turnaround`, the reply's first byte is also due by the request's line time plus `turnaround`
    // after the write (a module starts its reply within its turnaround after the request's last byte);
    // when nothing of it has come by then, the module is silent and the wait ends there. Not on a
    // serial-device server, where the network's delay comes on top.
    Outcome Exchange(const sgpanel::RequestBody& request, std::chrono::milliseconds silence,
                     std::optional<std::chrono::milliseconds> turnaround = std::nullopt);

    // Writes a broadcast, which no module answers, and gives the modules `turnaround` to carry it out.
    // An echo the module sends anyway is taken off the line. Good unless the port failed.
    Outcome Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround);

    // Every exchange of every session from now on is also written to the traffic log at `path`, under
    // the name of the run's `command`.
    static void LogTrafficTo(const QString& path, const QString& command);

private:
    Outcome Unlogged(const sgpanel::RequestBody& request, std::chrono::milliseconds silence,
                     std::optional<std::chrono::milliseconds> turnaround = std::nullopt);
    void Log(const Outcome& outcome, const QString& verdict) const;
    void Trace(const char* label, const sgpanel::Frame& bytes) const;
    // Returns how long the line was waited on when nothing came: `silence`, or the first byte's deadline.
    std::chrono::milliseconds Wait(const sgpanel::Frame& request, std::chrono::milliseconds silence,
                                   std::optional<std::chrono::milliseconds> firstByteDeadline);

    bool trace_;
    int baud_ = 0;  // the rate of the last open
    sgpanel::DevicePortIo io_;
    std::unique_ptr<sgpanel::SerialLink> link_;  // made at the open, for the chosen port's resolver
    std::optional<sgpanel::Notice> notice_;
};

// The time `bytes` take on the line at `baud` with 8N1: a start bit, eight data bits and a stop bit each.
std::chrono::microseconds LineTime(std::size_t bytes, int baud);

// How the bytes received so far stand: the first `setAside` of them are whole frames that answer
// another request; `complete` once the rest holds a whole frame (by its header's length) or as many bytes
// as the request's reply has, so waiting longer cannot help.
struct Arrival {
    std::size_t setAside = 0;
    bool complete = false;
};
Arrival SortArrival(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received);

// Judges `received` against `request` and words the fault, with what to try next; `silence` is the wait
// that ended with nothing.
Outcome Judge(std::span<const std::uint8_t> request, std::span<const std::uint8_t> received,
              std::chrono::milliseconds silence);

}  // namespace sgctl
