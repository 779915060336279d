#include "frmmain/command_cycle.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <QTimer>

#include "protocol/frame.h"
#include "protocol/reply.h"

namespace sgpanel {

CommandCycle::CommandCycle(SerialLink& link, QTimer& Timer1,
                           std::function<void(const std::string&)> showRequest)
    : link_(link), Timer1_(Timer1), showRequest_(std::move(showRequest)) {
    opened_ = QObject::connect(&link_, &SerialLink::OpenChanged, [this](bool open) {
        if (open)
            echo_ = LineEcho::Unknown;
    });
}

CommandCycle::~CommandCycle() {
    QObject::disconnect(opened_);
}

void CommandCycle::ClearExchange() {
    confirmFrame_.clear();
    lastConfirm_.reset();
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
        std::find(BaudTexts.begin(), BaudTexts.end(), state_.fields.Combo6) == BaudTexts.end();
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
    if (!link_.Write(full))
        return SendResult::WriteRefused;
    // A blocking pause on the window's thread: whatever the port delivers meanwhile, and a tick that falls
    // due, is handled once the command has returned.
    std::this_thread::sleep_for(PauseAfterWrite);
    // Starting a running timer restarts its interval: the tick judges the request sent last.
    Timer1_.start(replyWindow_);
    return SendResult::Sent;
}

TickResult CommandCycle::Tick() {
    if (!confirmFrame_.empty())
        return Settle();
    lastConfirm_.reset();
    received_ = link_.ReceBytes();
    sorted_ = SortReceived(SendFrame_, received_, echo_, Foreign::Judged);
    echo_ = sorted_.line;
    if (sorted_.mayBeEcho && link_.IsOpen()) {
        StartConfirm();
        if (!confirmFrame_.empty())
            return TickResult::Confirming;
    }
    Timer1_.stop();
    why_ = WhatCame(SendFrame_, received_, sorted_);
    if (!sorted_.accepted)
        return TickResult::Bad;
    if (!sorted_.registers.empty())
        state_ = ApplyReadRegisters(sorted_.registers, std::move(state_));
    if (std::string_view(command_) == "output")
        state_.OutState = pendingOut_;
    return TickResult::Good;
}

void CommandCycle::StartConfirm() {
    // The register 13 of the unit that should have answered: the request's own, or for the broadcast
    // address change the new address.
    const std::uint8_t unit = SendFrame_[0] != 0 ? SendFrame_[0] : SendFrame_[5];
    const std::optional<RequestBody> body = BuildReadOutputRequest(std::to_string(unit));
    if (!body)
        return;
    copySorted_ = sorted_;
    copyReceived_ = received_;
    copyWrittenAt_ = link_.WrittenAt();
    copyFirstByte_ = link_.FirstByteAfterWrite();
    const Frame read = AddCrc16(body->buffer, body->lastIndex);
    link_.ClearReceStr();
    if (!link_.Write(read))
        return;
    confirmFrame_ = read;
    // No pause on the window's thread this time: the tick comes back when the read's reply is due.
    Timer1_.start(PauseAfterWrite + replyWindow_);
}

TickResult CommandCycle::Settle() {
    Timer1_.stop();
    const Frame confirmBytes = link_.ReceBytes();
    const Frame read = std::exchange(confirmFrame_, {});
    const Sorted confirm = SortReceived(read, confirmBytes, echo_, Foreign::Judged);
    echo_ = confirm.line;
    lastConfirm_ = Confirm{read,           confirmBytes,  confirm, WhatCame(read, confirmBytes, confirm),
                           copyWrittenAt_, copyFirstByte_};
    sorted_ = copySorted_;
    received_ = copyReceived_;
    sorted_.mayBeEcho = false;
    if (confirm.line == LineEcho::Echoes) {
        // The read came back behind its own copy: the line hands every request back, so the copy of the
        // write was its echo and no module answered the write.
        sorted_.echoBytes = received_.size();
        sorted_.replyOffset = received_.size();
        sorted_.line = LineEcho::Echoes;
        sorted_.verdict.fault = ReplyFault::EchoOnly;
        why_ = WhatCame(SendFrame_, received_, sorted_);
        why_.append(" (the read of register ")
            .append(std::to_string(OutputRegister))
            .append(" sent after it came back as a copy as well: the line echoes)");
        return TickResult::Bad;
    }
    if (!confirm.verdict.Good() || confirm.registers.size() != 1) {
        // Unsettled: "通讯数据正常！" only ever means a module answered.
        sorted_.verdict.fault = ReplyFault::EchoOnly;
        why_ =
            "only a copy of the request came, the module's reply or the line's echo; the read of register ";
        why_.append(std::to_string(OutputRegister))
            .append(" that tells them apart got: ")
            .append(WhatCame(read, confirmBytes, confirm));
        return TickResult::Bad;
    }
    // A clean line: the copy was the module's own reply, and register 13 is what it now holds.
    sorted_.accepted = true;
    sorted_.line = LineEcho::Clean;
    why_.clear();
    if (std::string_view(command_) == "output")
        state_.OutState = pendingOut_;
    state_ = ApplyReadBack(std::move(state_), static_cast<int>(OutputRegister), confirm.registers[0]);
    return TickResult::Good;
}

std::string CommandCycle::ReplyStr() const {
    return AppendHex({}, sorted_.Reply(received_));
}

Frame CommandCycle::Echo() const {
    const std::size_t n = std::min(sorted_.echoBytes, received_.size());
    return Frame(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace sgpanel
