#pragma once

// One conversation with the module: the port opened through the panel's own link (its probe, its
// failure words, its unplug handling), a request written, and the reply judged as soon as it is complete
// or once the line has been silent for the given time. Never waits a fixed time for a reply.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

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

// Every way an exchange can end.
enum class Verdict {
    Good,         // the panel's reply check accepts it and it has the length the request asks for
    Silence,      // nothing came before the line was silent for the whole wait
    BadChecksum,  // the length is right but the last two bytes are not the checksum of the rest
    Exception,    // the module refused the request with an exception reply
    WrongLength,  // bytes came, but not as many as the request asks for
    WrongReply,   // as long as asked, checksum good, but not from this unit or for this function
    PortLost,     // the port failed while the request was out (unplugged, connection dropped)
};

struct Outcome {
    Verdict verdict = Verdict::Silence;
    int exceptionCode = 0;
    std::string SendStr;
    std::string ReceStr;
    QString message;  // what went wrong, in words; empty when Good
    bool Good() const { return verdict == Verdict::Good; }
};

// The reply length a request asks for; an exception reply is always 5 bytes.
inline constexpr std::size_t ReadReplyBytes = 33;
inline constexpr std::size_t WriteReplyBytes = 8;
inline constexpr std::size_t ExceptionReplyBytes = 5;

class Session {
public:
    // `trace` prints "Send: …" and "Rece: …" lines on standard error.
    explicit Session(bool trace);

    // Opens at `baud` (a rate text); on failure the panel's probe words with the device and the
    // system's reason in `message`.
    bool Open(const PortChoice& port, const QString& baud, QString* message);
    // Closes and opens again at another rate.
    bool Reopen(const PortChoice& port, const QString& baud, QString* message);
    bool OnNetwork() const { return io_.OnNetwork(); }
    QString DevicePath() const { return link_ ? link_->DevicePath() : QString(); }

    // Writes the request and waits for a reply of `expected` bytes, or until the line has been silent
    // for `silence`.
    Outcome Exchange(const sgpanel::RequestBody& request, std::size_t expected,
                     std::chrono::milliseconds silence);

    // Writes a broadcast, which no module answers, and gives the modules `turnaround` to carry it out.
    // An echo the module sends anyway is taken off the line. Good unless the port failed.
    Outcome Broadcast(const sgpanel::RequestBody& request, std::chrono::milliseconds turnaround);

private:
    void Trace(const char* label, const std::string& text) const;
    void Wait(std::size_t expected, std::chrono::milliseconds silence);

    bool trace_;
    sgpanel::DevicePortIo io_;
    std::unique_ptr<sgpanel::SerialLink> link_;  // made at the open, for the chosen port's resolver
    std::optional<sgpanel::Notice> notice_;
};

// Judges a received trace text against the request it answers.
Outcome Judge(const std::string& SendStr, const std::string& ReceStr, std::size_t expected,
              std::chrono::milliseconds silence);

// The register values of an accepted read reply (registers 0 … n-1).
std::vector<std::uint16_t> ReplyRegisters(const std::string& ReceStr);

}  // namespace sgctl
