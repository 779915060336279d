#include "frmmain/command_cycle.h"

#include <algorithm>
#include <span>
#include <thread>
#include <utility>

#include <QTimer>

#include "protocol/frame.h"
#include "protocol/reply.h"

namespace sgpanel {

CommandCycle::CommandCycle(SerialLink& link, QTimer& Timer1,
                           std::function<void(const std::string&)> showRequest)
    : link_(link), Timer1_(Timer1), showRequest_(std::move(showRequest)) {}

void CommandCycle::ClearExchange() {
    SendFrame_.clear();
    SendStr_.clear();
    link_.ClearReceStr();
}

std::optional<Field> CommandCycle::PrepareSet(const PanelFields& fields) {
    NormaliseResult normalised = NormaliseFields(fields);
    state_.fields = std::move(normalised.fields);
    if (normalised.failed)
        return normalised.failed;
    // A whole-number field too big for its register cannot be staged; the set request is then refused after
    // the guards, like any request that cannot be laid out.
    const std::optional<StagedValues> staged = StageRegisters(state_.fields, state_.staged);
    stagedOk_ = staged.has_value();
    if (staged)
        state_.staged = *staged;
    return std::nullopt;
}

void CommandCycle::PrepareOutput() {
    state_.OutState = FlipOutput(state_.OutState);
}

SendResult CommandCycle::SendSet(std::string_view slaveAddressText) {
    command_ = "set";
    return Guarded(slaveAddressText, [&]() -> std::optional<RequestBody> {
        if (!stagedOk_)
            return std::nullopt;
        return BuildSetAllRequest(slaveAddressText, state_.staged);
    });
}

SendResult CommandCycle::SendRead(std::string_view slaveAddressText) {
    command_ = "read";
    return Guarded(slaveAddressText, [&] { return BuildReadAllRequest(slaveAddressText); });
}

SendResult CommandCycle::SendOutput(std::string_view slaveAddressText) {
    command_ = "output";
    return Guarded(slaveAddressText, [&] { return BuildOutputRequest(slaveAddressText, state_.OutState); });
}

SendResult CommandCycle::SendAddressChange(std::string_view newAddressText) {
    command_ = "address";
    return Guarded(newAddressText, [&] { return BuildAddressChangeRequest(newAddressText); });
}

SendResult CommandCycle::Guarded(std::string_view addressText,
                                 const std::function<std::optional<RequestBody>()>& build) {
    // The port guard comes first: with the port closed the operator hears of that, whatever the address.
    if (!link_.IsOpen())
        return SendResult::PortClosed;
    if (addressText.empty())
        return SendResult::NoAddress;
    const std::optional<RequestBody> body = build();
    if (!body)
        return SendResult::BadRequest;
    return SendRequest(*body);
}

SendResult CommandCycle::SendRequest(const RequestBody& body) {
    const Frame full = AddCrc16(body.buffer, body.lastIndex);
    SendFrame_ = full;
    SendStr_ = AppendHex(SendStr_, full);
    // The request is shown before it is written, so a refused write still leaves it on screen.
    if (showRequest_)
        showRequest_(SendStr_);
    if (!link_.Write(full))
        return SendResult::WriteRefused;
    // A blocking pause on the window's thread: whatever the port delivers meanwhile, and a tick that falls
    // due, is handled once the command has returned.
    std::this_thread::sleep_for(PauseAfterWrite);
    // Starting a running timer restarts its interval: the tick judges the request sent last.
    Timer1_.start(ReplyWindow);
    return SendResult::Sent;
}

bool CommandCycle::Tick() {
    const Frame& received = link_.ReceBytes();
    verdict_ = JudgeOnLine(SendFrame_, received, link_.Echo());
    link_.NoteEcho(verdict_.line);
    // The panel's check, with its shorter reads, on the reply behind the echo: an echo alone is none.
    const auto reply = std::span(received).subspan(std::min(verdict_.echoBytes, received.size()));
    const bool accepted = verdict_.reply.fault != ReplyFault::EchoOnly && CheckReply(SendFrame_, reply);
    if (accepted)
        state_ = ParseReadReply(reply, std::move(state_));
    Timer1_.stop();
    return accepted;
}

std::string CommandCycle::ReplyStr() const {
    const Frame& received = link_.ReceBytes();
    return AppendHex({}, std::span(received).subspan(std::min(verdict_.echoBytes, received.size())));
}

Frame CommandCycle::Echo() const {
    const Frame& received = link_.ReceBytes();
    return Frame(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(verdict_.echoBytes, received.size())));
}

}  // namespace sgpanel
