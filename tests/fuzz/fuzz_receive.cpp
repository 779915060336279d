// Received bytes as the port hands them over, in several deliveries, through the link's receive path,
// the reply check and the read-reply decoder, against each of the four requests.
//
// Input: request kind (low two bits; bit 2 seals the bytes with a good checksum), the address, then
// deliveries as a length byte followed by that many bytes, then which checksum byte to damage and how.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "fake_port.h"
#include "fuzz_check.h"
#include "protocol/codec.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/serial_link.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

// The values 0 to 3 are cast straight from the input's low two bits, so a fifth kind would need a
// wider mask, and reordering changes what saved inputs mean.
enum class Request { SetAll, ReadAll, Output, AddressChange };

PanelState Before() {
    PanelState s;
    s.fields = ApplyStartDefaults({});
    s.fields.baud = "9600";
    s.staged.PwmDuty = 50;
    s.staged.PwmFreq = 5;
    s.OutState = 1;
    return s;
}

// Builds the body for one kind and seals it. The address is decimal text, as the builders take it,
// and a body refused for any address from 0 to 255 counts as a broken promise.
Frame RequestFor(Request kind, const std::string& address) {
    std::optional<RequestBody> body;
    switch (kind) {
        case Request::SetAll: {
            StagedValues staged;
            staged.PwmVolt = 100;
            staged.PwmFreqLow = 1000;
            staged.PwmDuty = 50;
            body = BuildSetAllRequest(address, staged);
            break;
        }
        case Request::ReadAll:
            body = BuildReadAllRequest(address);
            break;
        case Request::Output:
            body = BuildOutputRequest(address, 1);
            break;
        case Request::AddressChange:
            body = BuildAddressChangeRequest(address);
            break;
    }
    Require(body.has_value(), "every address 0 … 255 gives each request");
    return AddCrc16(body->buffer, body->lastIndex);
}

// What one run leaves behind, copied out of the link because link and port end with Deliver.
struct Received {
    std::string ReceStr;
    Frame bytes;
    int arrivals = 0;
};

// A fresh link opened on the scripted port, the request written, then the deliveries.
Received Deliver(const Frame& request, const std::vector<QByteArray>& deliveries) {
    test::FakePort port;
    SerialLink link(port);
    Received r;
    // Connected without a context object, the lambda runs directly inside the emit, so arrivals is
    // counted without an event loop. It must be connected before the first delivery.
    QObject::connect(&link, &SerialLink::Received, [&r] { ++r.arrivals; });
    link.Open(QStringLiteral("/dev/fuzz"), LineSettings{9600, 'N', 8, 1});
    Require(link.IsOpen(), "the scripted port opens");
    Require(link.Write(request), "the request is written");
    // Cleared after the write and before the first delivery, so that the text compared later holds
    // delivered bytes only.
    link.ClearReceStr();
    for (const QByteArray& bytes : deliveries) {
        port.Deliver(bytes);
    }
    r.ReceStr = link.ReceStr();
    r.bytes = link.ReceBytes();
    return r;
}

// The panel's acceptance worked out plainly: a whole frame from the request's unit for its function; a
// read reply whose byte count is its data length, 1, 5, 6, 7, 8, 13 or 14 registers; a write reply that
// is the 8-byte echo of the request's first six bytes.
bool ReferenceAccepts(std::span<const std::uint8_t> request, std::span<const std::uint8_t> rx) {
    // The size test comes first: it keeps rx[0] to rx[2] in bounds and stops rx.size() - 5 below
    // from wrapping. An exception reply fails here too, as its function byte has the top bit set
    // and differs from the request's.
    if (rx.size() < 5 || !fuzz::ReferenceChecksumHolds(rx) || rx[0] != request[0] || rx[1] != request[1]) {
        return false;
    }
    if (request[1] == 0x03) {
        // Unit, function, byte count and two checksum bytes are the five that are not data: a
        // 33-byte reply must state 28, which is 14 registers. A 5-byte reply stating 0 gets past
        // this test but matches no count in the list.
        const std::size_t data = rx.size() - 5;
        if (rx[2] != data || data % 2 != 0) {
            return false;
        }
        for (const std::size_t n : {1, 5, 6, 7, 8, 13, 14}) {
            if (data / 2 == n) {
                return true;
            }
        }
        return false;
    }
    // Unit and function are already compared, so only bytes 2 to 5 are left. For a set-all request
    // these are the start address and register count, not the values written.
    return rx.size() == 8 && std::equal(rx.begin() + 2, rx.begin() + 6, request.begin() + 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const auto kind = static_cast<Request>(flags & 3);
    const bool seal = flags & 4;
    const std::string address = std::to_string(in.Byte());
    const Frame request = RequestFor(kind, address);

    std::vector<QByteArray> deliveries;
    std::vector<std::uint8_t> all;
    for (int k = 0; k < 64 && !in.Empty(); ++k) {
        const auto part = in.Bytes(in.Byte());
        deliveries.emplace_back(reinterpret_cast<const char*>(part.data()),
                                static_cast<qsizetype>(part.size()));
        all.insert(all.end(), part.begin(), part.end());
    }
    if (seal) {
        const std::uint16_t crc = fuzz::ReferenceCrc16(all);
        const std::uint8_t tail[2] = {static_cast<std::uint8_t>(crc & 0xFF),
                                      static_cast<std::uint8_t>(crc >> 8)};
        deliveries.emplace_back(reinterpret_cast<const char*>(tail), 2);
        all.insert(all.end(), tail, tail + 2);
    }

    const Received got = Deliver(request, deliveries);
    const std::size_t kept = std::min(all.size(), MaxReceBytes);
    const std::span<const std::uint8_t> held(all.data(), kept);
    Require(got.ReceStr == fuzz::ReferenceTrace(held),
            "ReceStr is the trace text of the bytes as delivered, up to MaxReceBytes");
    Require(std::equal(got.bytes.begin(), got.bytes.end(), held.begin(), held.end()),
            "ReceBytes are the bytes as delivered, up to MaxReceBytes");
    std::size_t fed = 0;
    int expectedSignals = 0;
    for (const QByteArray& bytes : deliveries) {
        if (fed < MaxReceBytes && !bytes.isEmpty()) {
            ++expectedSignals;
        }
        fed += static_cast<std::size_t>(bytes.size());
    }
    Require(got.arrivals == expectedSignals, "one Received per delivery that added bytes");

    const bool accepted = CheckReply(request, got.bytes);
    Require(accepted == ReferenceAccepts(request, held),
            "accepted exactly when unit, function, checksum, shape and what was asked hold");
    const ReplyVerdict verdict = JudgeReply(request, got.bytes);
    Require(!verdict.Good() || accepted, "a good judgement is an accepted reply");
    Require(verdict.Good() == (accepted && (kind != Request::ReadAll || held.size() == 33)),
            "the judgement is good for the full reply only; the panel takes the shorter reads besides");

    // The one sorting, on every line: the echo, the acceptance and what the line learns, each worked out
    // plainly here from the Modbus rules (the reference acceptance above, the reference checksum).
    const bool copy = std::equal(held.begin(), held.end(), request.begin(), request.end());
    const bool startsWithCopy =
        held.size() >= request.size() && std::equal(request.begin(), request.end(), held.begin());
    const bool copyCanBeReply = request.size() == 8 && request[1] == 0x06;
    const bool ownWholeFrame =
        held.size() >= 5 && fuzz::ReferenceChecksumHolds(held) && held[0] == request[0];
    for (const LineEcho line : {LineEcho::Unknown, LineEcho::Echoes, LineEcho::Clean}) {
        const Sorted v = SortReceived(request, held, line, Foreign::Judged);
        const bool echo = line != LineEcho::Clean && startsWithCopy &&
                          (!copy || line == LineEcho::Echoes || !copyCanBeReply);
        Require(v.echoBytes == (echo ? request.size() : 0),
                "the echo is a whole copy of the request at the start, never on a clean line, and a copy "
                "alone only where no reply can be one");
        Require(v.aside.empty() && v.replyOffset == v.echoBytes, "the panel's way sets nothing aside");
        const bool undecided = copy && line == LineEcho::Unknown && copyCanBeReply;
        Require(v.mayBeEcho == undecided, "a copy is undecided only on an unknown line, for a write of one");
        const auto after = held.subspan(v.echoBytes);
        Require(v.accepted == (!undecided && !(echo && after.empty()) && ReferenceAccepts(request, after)),
                "accepted exactly when what follows the echo is a reply the panel takes");
        if (v.line != line) {
            Require(line == LineEcho::Unknown, "what a line has shown stays");
            Require(v.line != LineEcho::Echoes || echo, "an echoing line is learnt from a whole copy");
            Require(v.line != LineEcho::Clean || (ownWholeFrame && !copy),
                    "a clean line is learnt from a whole frame of the unit's, never from noise or a copy");
        }
        if (!v.registers.empty()) {
            Require(v.accepted && after.size() == 5 + 2 * v.registers.size(),
                    "registers of an accepted read");
            for (std::size_t i = 0; i < v.registers.size(); ++i)
                Require(v.registers[i] == (after[3 + 2 * i] << 8 | after[4 + 2 * i]),
                        "each register is the reply's two bytes, high byte first");
        }
        Require(v.accepted || !WhatCame(request, held, v).empty(), "every bytes not taken are put in words");
    }
    if (!held.empty()) {
        std::vector<std::uint8_t> echoed(request.begin(), request.end());
        echoed.insert(echoed.end(), held.begin(), held.end());
        const Sorted v = SortReceived(request, echoed, LineEcho::Unknown, Foreign::Judged);
        Require(v.echoBytes == request.size() && v.accepted == ReferenceAccepts(request, held),
                "an echo in front of the bytes changes nothing of their judgement");
        // The copy of a request no reply can be shows the echo by itself; the copy of a write of one
        // register only in front of a whole frame (the module's own copy among them).
        // Whole by the Modbus rules: its header's length (5 + byte count for a read, 8 for a write, 5 for
        // an exception) and its checksum.
        const bool heldWhole =
            held.size() >= 5 && fuzz::ReferenceChecksumHolds(held) &&
            ((held[1] & 0x80) ? held.size() == 5
                              : held[1] == 0x03 ? held.size() == 5u + held[2]
                                                : (held[1] == 0x06 || held[1] == 0x10 || held[1] == 0x05 ||
                                                   held[1] == 0x0F) &&
                                                      held.size() == 8);
        if (!copyCanBeReply || heldWhole)
            Require(v.line == LineEcho::Echoes, "an echoing line is learnt from a copy in front of a reply");
        else
            Require(v.line != LineEcho::Clean, "a copy in front of noise shows no clean line");
    }
    // A stray byte in front of a copy is noise: the line learns nothing from it.
    {
        std::vector<std::uint8_t> stray{0x00};
        stray.insert(stray.end(), request.begin(), request.end());
        Require(SortReceived(request, stray, LineEcho::Unknown, Foreign::Judged).line == LineEcho::Unknown,
                "a stray byte before the echo decides nothing of the line");
    }

    const PanelState before = Before();
    const PanelState after = ParseReadReply(got.bytes, before);
    if (after != before) {
        Require(held.size() > 1 && held[1] == 0x03, "only a function-3 reply is decoded");
        Require(fuzz::ReferenceChecksumHolds(held) && held[2] == held.size() - 5,
                "only a whole reply whose byte count is its length is decoded");
    }
    if (accepted && kind != Request::ReadAll) {
        Require(after == before, "an accepted reply to a write request changes nothing");
    }

    // One checksum byte damaged, delivered the same way: never accepted, never decoded.
    if (accepted) {
        const std::uint8_t which = in.Byte();
        const std::uint8_t flip = static_cast<std::uint8_t>(in.Byte() | 1);
        const std::size_t at = all.size() - 1 - (which & 1);
        std::size_t offset = 0;
        for (QByteArray& bytes : deliveries) {
            if (at < offset + static_cast<std::size_t>(bytes.size())) {
                bytes[static_cast<qsizetype>(at - offset)] = static_cast<char>(
                    static_cast<std::uint8_t>(bytes[static_cast<qsizetype>(at - offset)]) ^ flip);
                break;
            }
            offset += static_cast<std::size_t>(bytes.size());
        }
        const Received damaged = Deliver(request, deliveries);
        Require(!CheckReply(request, damaged.bytes), "a damaged checksum is never accepted");
        if (verdict.Good()) {
            Require(JudgeReply(request, damaged.bytes).fault == ReplyFault::BadChecksum,
                    "a damaged checksum on a frame of the reply's length is told as such");
        }
        Require(ParseReadReply(damaged.bytes, before) == before, "a damaged reply is not decoded");
    }
    return 0;
}
