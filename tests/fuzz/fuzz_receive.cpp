// Received bytes as the port hands them over, in several deliveries, through the link's receive path,
// the reply check and the read-reply decoder, against each of the four requests.
//
// Input: request kind (low two bits; bit 2 seals the bytes with a good checksum), the address, then
// deliveries as a length byte followed by that many bytes, then which checksum byte to damage and how.

#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>

#include "fake_port.h"
#include "fuzz_check.h"
#include "protocol/codec.h"
#include "protocol/modbus.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/serial_link.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

enum class Request { SetAll, ReadAll, Output, AddressChange };

PanelState Before() {
    PanelState s;
    s.fields = ApplyStartDefaults({});
    s.fields.Combo6 = "9600";
    s.staged.PwmDuty = 50;
    s.staged.PwmFreq = 5;
    s.OutState = 1;
    return s;
}

std::string SendStrFor(Request kind, const std::string& address) {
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
    return AppendHex({}, AddCrc16(body->buffer, body->lastIndex));
}

struct Received {
    std::string ReceStr;
    int arrivals = 0;
};

// A fresh link opened on the scripted port, the request written, then the deliveries.
Received Deliver(const std::string& SendStr, const std::vector<QByteArray>& deliveries) {
    test::FakePort port;
    SerialLink link(port, [](int) { return std::optional<QString>(QStringLiteral("/dev/fuzz")); });
    Received r;
    QObject::connect(&link, &SerialLink::Received, [&r] { ++r.arrivals; });
    link.Toggle(0, PortTexts{QStringLiteral("9600"), QStringLiteral("无校验"), QStringLiteral("8"),
                             QStringLiteral("1")});
    Require(link.IsOpen(), "the scripted port opens");
    const QByteArray sent = QByteArray::fromHex(QByteArray::fromStdString(SendStr));
    Require(link.Write(Frame(sent.begin(), sent.end())), "the request is written");
    link.ClearReceStr();
    for (const QByteArray& bytes : deliveries) {
        port.Deliver(bytes);
    }
    r.ReceStr = link.ReceStr();
    return r;
}

bool KnownLength(std::size_t n) {
    for (const std::size_t k : {99, 93, 63, 57, 51, 45, 24, 21}) {
        if (n == k) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const auto kind = static_cast<Request>(flags & 3);
    const bool seal = flags & 4;
    const std::string address = std::to_string(in.Byte());
    const std::string SendStr = SendStrFor(kind, address);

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

    const Received got = Deliver(SendStr, deliveries);
    const std::size_t kept = std::min(all.size(), MaxReceBytes);
    const std::span<const std::uint8_t> held(all.data(), kept);
    Require(got.ReceStr == fuzz::ReferenceTrace(held),
            "ReceStr is the trace text of the bytes as delivered, up to MaxReceBytes");
    std::size_t fed = 0;
    int expectedSignals = 0;
    for (const QByteArray& bytes : deliveries) {
        if (fed < MaxReceBytes && !bytes.isEmpty()) {
            ++expectedSignals;
        }
        fed += static_cast<std::size_t>(bytes.size());
    }
    Require(got.arrivals == expectedSignals, "one Received per delivery that added bytes");

    const bool accepted = CheckReply(SendStr, got.ReceStr);
    const bool expected = got.ReceStr.substr(0, 5) == SendStr.substr(0, 5) &&
                          KnownLength(got.ReceStr.size()) && fuzz::ReferenceChecksumHolds(held);
    Require(accepted == expected, "accepted exactly when address, function, length and checksum hold");

    const PanelState before = Before();
    const PanelState after = ParseReadReply(got.ReceStr, before);
    if (after != before) {
        Require(CheckReply(got.ReceStr, got.ReceStr), "whatever is decoded passes the check");
        Require(held.size() > 1 && held[1] == 0x03, "only a function-3 reply is decoded");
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
        const Received damaged = Deliver(SendStr, deliveries);
        Require(!CheckReply(SendStr, damaged.ReceStr), "a damaged checksum is never accepted");
        Require(ParseReadReply(damaged.ReceStr, before) == before, "a damaged reply is not decoded");
    }
    return 0;
}
