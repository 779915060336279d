// sgctl's reply path on any bytes: what the sorting sets aside as answering something else, the verdict of
// the rest with its words, the module's values and registers taken from a good read reply, and a set
// planned on them. Each is held against the Modbus rules worked out here, not against the sorting's code.
//
// Input: request kind (low two bits), the address, then the received bytes; bit 2 of the first byte
// seals them with a good checksum, bit 3 puts a good reply in front of them that answers another request,
// bit 4 puts 1 + (first byte >> 5) frames of another unit in front of everything.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/session.h"
#include "fuzz_check.h"
#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol/requests.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

Frame RequestFor(std::uint8_t kind, const std::string& address) {
    std::optional<RequestBody> body;
    switch (kind & 3) {
        case 0:
            body = BuildSetAllRequest(address, StagedValues{});
            break;
        case 1:
            body = BuildReadAllRequest(address);
            break;
        case 2:
            body = BuildOutputRequest(address, 1);
            break;
        default:
            body = BuildOutputRequest(address, 0);
            break;
    }
    Require(body.has_value(), "every address 0 … 255 gives each request");
    return AddCrc16(body->buffer, body->lastIndex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const std::uint8_t address = in.Byte();
    const Frame request = RequestFor(flags, std::to_string(address));

    Frame received;
    if (flags & 8) {
        // What a late reply to the other output request looks like: the module's echo of it.
        const Frame other =
            RequestFor(request[1] == 0x06 && request[5] == 1 ? 3 : 2, std::to_string(address));
        received = other;
    }
    const auto rest = in.Rest();
    received.insert(received.end(), rest.begin(), rest.end());
    if (flags & 4) {
        received = fuzz::ReferenceSeal(received);
    }

    if (flags & 16) {
        // Another unit's traffic in front: unit (address + 1) answering a read of one register.
        const std::uint8_t body[] = {static_cast<std::uint8_t>(address + 1), 0x03, 0x02, flags, address};
        const Frame chatter = fuzz::ReferenceSeal(body);
        for (int i = 0; i < 1 + (flags >> 5); ++i)
            received.insert(received.begin(), chatter.begin(), chatter.end());
    }

    const Sorted sorted = SortReceived(request, received, LineEcho::Clean, Foreign::SetAside);
    // Frames set aside lie apart, in order, wherever they are; the reply is every other byte behind the
    // echo.
    std::size_t at = sorted.echoBytes;
    Frame judged;
    for (const AsideFrame& f : sorted.aside) {
        Require(f.offset >= at && f.offset + f.length <= received.size(), "frames set aside lie apart, in order");
        const auto frame = std::span(received).subspan(f.offset, f.length);
        judged.insert(judged.end(), received.begin() + static_cast<std::ptrdiff_t>(at),
                    received.begin() + static_cast<std::ptrdiff_t>(f.offset));
        Require(f.unit == frame[0], "a set-aside frame names its unit");
        if (f.part == sgpanel::AsidePart::Whole) {
            Require(frame.size() >= 5 && fuzz::ReferenceChecksumHolds(frame), "a set-aside frame is whole");
            // It answers something else: another unit, another function, or a reply of this unit's that is
            // not this request's (a write of other bytes, a read of more registers than asked).
            const bool other =
                frame[0] != request[0] || frame[1] != request[1] ||
                (request[1] == 0x03 ? frame[2] / 2 > request[5]
                                    : !std::equal(frame.begin() + 2, frame.begin() + 6, request.begin() + 2));
            Require(other, "only frames that answer something else are set aside");
        } else {
            Require(f.part == sgpanel::AsidePart::Start && f.offset + f.length == received.size() &&
                        frame[0] != request[0],
                    "a part set aside is the start of another unit's frame at the end");
        }
        at = f.offset + f.length;
    }
    judged.insert(judged.end(), received.begin() + static_cast<std::ptrdiff_t>(std::min(at, received.size())),
                received.end());
    if (flags & 8)
        Require(sorted.aside.size() >= 1, "a whole echo of another request is set aside");
    if (flags & 16)
        Require(sorted.aside.size() >= 1u + (flags >> 5) || (flags & 8),
                "every frame of another unit in front is set aside");

    const std::span<const std::uint8_t> answer(judged);
    const sgctl::Outcome outcome =
        sgctl::OutcomeOf(request, received, sorted, std::chrono::milliseconds(300));
    // Good exactly when the rest is the full reply by the Modbus rules: whole, this unit and function, and
    // a read's 14 registers or a write's echo of the request's address and value.
    const bool referenceGood =
        answer.size() >= 5 && fuzz::ReferenceChecksumHolds(answer) && answer[0] == request[0] &&
        answer[1] == request[1] &&
        (request[1] == 0x03
             ? answer.size() == 33 && answer[2] == 28
             : answer.size() == 8 && std::equal(answer.begin() + 2, answer.begin() + 6, request.begin() + 2));
    Require(outcome.Good() == referenceGood, "good exactly for the full reply");
    Require(outcome.Good() == outcome.message.isEmpty(), "every fault is put in words, a good reply in none");
    Require(outcome.message.toUtf8().size() < 600, "the words stay one line");
    Require(std::equal(outcome.received.begin(), outcome.received.end(), answer.begin(), answer.end()),
            "the reply is every byte but the echo and the frames set aside");
    if (outcome.fault == ReplyFault::WrongLength || outcome.fault == ReplyFault::BadChecksum)
        Require(outcome.message.contains(QString::number(answer.size()) +
                                         (answer.size() == 1 ? " byte" : " bytes")),
                "the words count the bytes that came");
    if (!sorted.aside.empty() && !outcome.Good())
        Require(outcome.message.contains(QStringLiteral("from unit %1").arg(sorted.aside.front().unit)),
                "the words name the unit whose frames were set aside");

    const auto read = sgctl::ReadOfReply(outcome);
    if (read) {
        Require(request[1] == 0x03 && answer.size() == 33, "values come from a full read reply only");
        Require(read->registers.size() == 14, "a good read gives fourteen registers");
        for (std::size_t i = 0; i < 14; ++i) {
            Require(read->registers[i] == (answer[3 + 2 * i] << 8 | answer[4 + 2 * i]),
                    "each register is the reply's two bytes, high byte first");
        }
        for (const std::string_view name : sgctl::ParameterNames) {
            (void)sgctl::ValueText(read->values, name);
        }
        (void)sgctl::ValueJson(read->values);

        // A set of one field on whatever the module holds writes that field and nothing else.
        const sgctl::SetPlan plan = sgctl::PlanSet(*read, {{"pwm-duty", "30"}});
        Require(plan.refusal.empty() && plan.registers.has_value(), "a set of one good value is planned");
        Require((*plan.registers)[3] == 30, "the named field is written");
        for (std::size_t i = 0; i < 13; ++i) {
            Require(i == 3 || (*plan.registers)[i] == read->registers[i], "every other register as read");
        }
        // The baud as read --json shows it goes back as it came.
        const std::string baud = sgctl::ValueText(read->values, "baud");
        Require(!sgctl::RefuseValue("baud", baud), "the baud as shown is taken back");
        const sgctl::SetPlan same = sgctl::PlanSet(*read, {{"baud", baud}});
        Require(same.registers && (*same.registers)[12] == read->registers[12], "the baud code round-trips");
    } else if (outcome.Good()) {
        Require(request[1] != 0x03, "a good read reply always gives the values");
    }
    return 0;
}
