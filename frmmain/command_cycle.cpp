#include "frmmain/command_cycle.h"

#include <algorithm>
#include <utility>

#include <QTimer>

#include "protocol/frame.h"
#include "protocol/reply.h"

namespace sgpanel {

CommandCycle::CommandCycle(SerialLink& link, QTimer& Timer1,
                           std::function<void(const std::string&)> showRequest,
                           std::chrono::milliseconds replyWindow)
    : link_(link), exchange_(link), Timer1_(Timer1), showRequest_(std::move(showRequest)) {
    rule_.pause = PauseAfterWrite;
    rule_.window = PauseAfterWrite + replyWindow;
    rule_.untilReply = false;
    rule_.shortReads = true;
    rule_.settleCopy = true;
}

void CommandCycle::ClearExchange() {
    // A copy's settling read still out belongs to the command before: its judgement is taken away.
    exchange_.Forget();
    broadcastRecords_.clear();
    confirming_ = false;
    confirmedAddress_.reset();
    SendFrame_.clear();
    SendStr_.clear();
    link_.ClearReceStr();
}

SetPreparation CommandCycle::PrepareSet(const PanelFields& fields) {
    NormaliseResult normalised = NormaliseFields(fields);
    state_.fields = std::move(normalised.fields);
    SetPreparation prepared;
    if (normalised.failed) {
        prepared.failed = normalised.failed;
        return prepared;
    }
    // A whole-number field too big for its register cannot be staged; the set request is then refused after
    // the guards, like any request that cannot be laid out.
    const std::optional<StagedValues> staged = StageRegisters(state_.fields, state_.staged);
    stagedOk_ = staged.has_value();
    if (staged)
        state_.staged = *staged;
    // A rate text that is no entry of the list would send the code staged before it (or 4800's): the
    // module would move to a rate nobody chose and the line would go quiet.
    prepared.baudUnlisted =
        std::find(BaudTexts.begin(), BaudTexts.end(), state_.fields.baud) == BaudTexts.end();
    if (prepared.baudUnlisted)
        stagedOk_ = false;
    return prepared;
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
    // The switch flips only once a module has answered; until then the lamp shows what the module held.
    pendingOut_ = FlipOutput(state_.OutState);
    return Guarded(slaveAddressText, [&] { return BuildOutputRequest(slaveAddressText, pendingOut_); });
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
    // The engine keeps the line's silence, writes and keeps the blocking pause; whatever the port
    // delivers meanwhile, and a tick that falls due, is handled once the command has returned.
    if (!exchange_.Start(full, rule_, QString::fromLatin1(command_)))
        return SendResult::WriteRefused;
    // Starting a running timer restarts its interval: the tick judges the request sent last.
    Timer1_.start(rule_.window - rule_.pause);
    return SendResult::Sent;
}

TickResult CommandCycle::Tick() {
    std::optional<LineOutcome> outcome = exchange_.Finish();
    if (!outcome) {
        if (link_.IsOpen() && !SendFrame_.empty()) {
            // The settling read is out, with no pause on the window's thread this time: the tick comes
            // back when its reply is due.
            Timer1_.start(rule_.window);
            return TickResult::Confirming;
        }
        // Nothing was written since the exchange was cleared: the emptied texts are judged.
        Timer1_.stop();
        outcome_ = LineOutcome{};
        outcome_.sent = SendFrame_;
        outcome_.sorted = SortReceived(SendFrame_, link_.ReceBytes(), LineEcho::Unknown, Foreign::SetAside);
        outcome_.received = link_.ReceBytes();
        outcome_.why = WhatCame(SendFrame_, outcome_.received, outcome_.sorted);
        return TickResult::Bad;
    }
    Timer1_.stop();
    outcome_ = std::move(*outcome);
    if (std::string_view(command_) == "address") {
        if (const std::optional<TickResult> address = AddressTick())
            return *address;
    }
    const Sorted& sorted = outcome_.sorted;
    // The module's whole answer to OFF/ON is what the lamp shows, whatever else came around it.
    if (std::string_view(command_) == "output" && sorted.answered)
        state_.OutState = pendingOut_;
    if (!outcome_.accepted)
        return TickResult::Bad;
    if (!sorted.registers.empty())
        state_ = ApplyReadRegisters(sorted.registers, std::move(state_));
    // A settled copy: register 13 is what the module now holds.
    if (outcome_.settling && outcome_.settling->sorted.registers.size() == 1)
        state_ = ApplyReadBack(std::move(state_), static_cast<int>(OutputRegister),
                               outcome_.settling->sorted.registers[0]);
    return TickResult::Good;
}

std::optional<TickResult> CommandCycle::AddressTick() {
    const std::uint8_t newAddress = SendFrame_.size() > 5 ? SendFrame_[5] : 0;
    if (!confirming_) {
        // A module that answered the broadcast itself (its copy settled by a read at the new address)
        // needs no second word.
        if (outcome_.accepted) {
            confirmedAddress_ = newAddress;
            return std::nullopt;
        }
        // A standard module never answers a broadcast: once the broadcast's own pause and window are
        // over, a read at the new address tells whether it took it. The broadcast stays in the records.
        const std::optional<RequestBody> body = BuildReadOutputRequest(std::to_string(newAddress));
        if (!body || !link_.IsOpen())
            return std::nullopt;
        broadcastRecords_ = outcome_.records;
        confirming_ = true;
        if (!exchange_.Start(AddCrc16(body->buffer, body->lastIndex), rule_, QString::fromLatin1(command_))) {
            confirming_ = false;
            return std::nullopt;
        }
        Timer1_.start(rule_.window - rule_.pause);
        return TickResult::Confirming;
    }
    // The confirming read's outcome: judged as the address change's.
    confirming_ = false;
    outcome_.records.insert(outcome_.records.begin(), broadcastRecords_.begin(), broadcastRecords_.end());
    broadcastRecords_.clear();
    if (!outcome_.accepted || outcome_.sorted.registers.size() != 1) {
        outcome_.accepted = false;
        outcome_.why = "no module answers at the new address " + std::to_string(newAddress) + ": " +
                       (outcome_.why.empty() ? std::string("a reply that is no read of register ") +
                                                   std::to_string(OutputRegister)
                                             : outcome_.why);
        return TickResult::Bad;
    }
    confirmedAddress_ = newAddress;
    state_ = ApplyReadBack(std::move(state_), static_cast<int>(OutputRegister), outcome_.sorted.registers[0]);
    return TickResult::Good;
}

std::string CommandCycle::ReplyStr() const {
    return AppendHex({}, outcome_.sorted.reply);
}

Frame CommandCycle::Echo() const {
    const Sorted& s = outcome_.sorted;
    const Frame& r = outcome_.received;
    const std::size_t from = std::min(s.echoOffset, r.size());
    const std::size_t to = std::min(s.echoOffset + s.echoBytes, r.size());
    return Frame(r.begin() + static_cast<std::ptrdiff_t>(from), r.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace sgpanel
