// sgctl's reply path on any bytes: what its wait sets aside as answering another request, the judgement
// of the rest with its words, the module's values and registers taken from a good read reply, and a set
// planned on them.
//
// Input: request kind (low two bits), the address, then the received bytes; bit 2 of the first byte
// seals them with a good checksum, bit 3 puts a good reply in front of them that answers another request.

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/session.h"
#include "fuzz_check.h"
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

    const sgctl::Arrival arrival = sgctl::SortArrival(request, received);
    Require(arrival.setAside <= received.size(), "no more is set aside than came");
    if (flags & 8) {
        Require(arrival.setAside >= 8, "a whole echo of another request is set aside");
    }
    for (std::size_t at = 0; at < arrival.setAside;) {
        const auto length = ReplyFrameLength(std::span(received).subspan(at));
        Require(length && at + *length <= arrival.setAside, "only whole frames are set aside");
        Require(fuzz::ReferenceChecksumHolds(std::span(received).subspan(at, *length)),
                "a set-aside frame has a good checksum");
        at += *length;
    }

    const auto answer = std::span(received).subspan(arrival.setAside);
    const sgctl::Outcome outcome = sgctl::Judge(request, answer, std::chrono::milliseconds(300));
    Require(outcome.fault == JudgeReply(request, answer).fault, "sgctl tells the protocol's judgement");
    Require(outcome.Good() == outcome.message.isEmpty(), "every fault is put in words, a good reply in none");
    Require(outcome.message.toUtf8().size() < 400, "the words stay one line");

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
