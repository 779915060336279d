#pragma once

// The command cycle behind the four command buttons and the reply timer: the exchange texts, the panel
// state the requests are laid out from, the guards, SendRequest and the tick. The window copies widget
// texts in and out; nothing here touches a widget.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/exchange.h"
#include "protocol/requests.h"
#include "serial/line_exchange.h"
#include "serial/serial_link.h"

class QTimer;

namespace sgpanel {

using namespace std::chrono_literals;

// The module answers within a few character times, but the line is only read after the window's thread
// comes back; the pause keeps the request and its reply inside one exchange.
inline constexpr std::chrono::milliseconds PauseAfterWrite{100ms};
// Interval of Timer1: the reply is judged on what arrived within PauseAfterWrite + ReplyWindow.
inline constexpr std::chrono::milliseconds ReplyWindow{160ms};

// How a command ended after its preparation.
enum class SendResult {
    Sent,          // written, Timer1 (re)started
    PortClosed,    // port guard: "请先打开串口！"
    NoAddress,     // address guard: the box is empty
    BadRequest,    // the builder refused the address text or a staged value; nothing written
    WriteRefused,  // the port refused the frame; the link has closed and raised its own notice
};

// What a tick made of the exchange.
enum class TickResult {
    Good,        // a module answered: "通讯数据正常！"
    Bad,         // "通讯数据错误！", Why() says what came
    Confirming,  // only a copy of a write of one register came on a line whose echo is not known yet: a
                 // read of register 13 is out to tell the module's reply from the echo; the next tick
                 // judges both
};

// What the set command's preparation found.
struct SetPreparation {
    std::optional<Field> failed;  // the field that holds no number
    bool baudUnlisted = false;    // Combo6 holds no entry of its list: no rate may be sent for it
};

class CommandCycle {
public:
    // `showRequest` runs once the complete request is in SendStr, before it is written (Text1(0)). The
    // reply is judged `replyWindow` after the pause (Timer1's interval).
    CommandCycle(SerialLink& link, QTimer& Timer1, std::function<void(const std::string&)> showRequest,
                 std::chrono::milliseconds replyWindow = ReplyWindow);
    CommandCycle(const CommandCycle&) = delete;
    CommandCycle& operator=(const CommandCycle&) = delete;

    // Step 1 of every command, the cycle's part of it: SendStr, then ReceStr. Timer1 is not touched.
    void ClearExchange();

    // Set command, preparation: normalise the given field texts and stage the registers. The state keeps
    // the fields as far as normalisation got.
    SetPreparation PrepareSet(const PanelFields& fields);

    SendResult SendSet(std::string_view slaveAddressText);
    SendResult SendRead(std::string_view slaveAddressText);
    SendResult SendOutput(std::string_view slaveAddressText);
    SendResult SendAddressChange(std::string_view newAddressText);

    // Reply-timer tick: the exchange's outcome from the engine. Good: the read-back has been applied to
    // the state. An output command's new state is taken whenever the module's whole answer came, good
    // verdict or not: the lamp never contradicts the module. Timer1 is stopped unless a settling read
    // has gone out.
    TickResult Tick();
    // Of the last tick: the sorting, the bytes it sorted, the reply's trace text without the echo (for
    // "Rece:"), and what came in words when it was not good (for the verdict's tooltip and the log).
    const Sorted& Verdict() const { return outcome_.sorted; }
    const Frame& Received() const { return outcome_.received; }
    std::string ReplyStr() const;
    Frame Echo() const;
    const std::string& Why() const { return outcome_.why; }
    // Other units' frames set aside from the last tick's bytes, in words ("1 frame from unit 2 was set
    // aside"); empty when none were.
    std::string Aside() const { return AsideText(outcome_.sorted.aside); }
    // The traffic-log records of the last tick's exchange: the request's, and the read of register 13
    // that settled a copy when one went out.
    const std::vector<TrafficRecord>& Records() const { return outcome_.records; }

    const std::string& SendStr() const { return SendStr_; }
    const Frame& SendFrame() const { return SendFrame_; }
    // The command of the request sent last: set, read, output or address.
    const char* Command() const { return command_; }
    std::string ReceStr() const { return link_.ReceStr(); }
    PanelState& State() { return state_; }
    const PanelState& State() const { return state_; }
    std::chrono::milliseconds Window() const { return rule_.window - rule_.pause; }
    // The address a good address change was confirmed at: the module answered a read there after the
    // broadcast (or answered the broadcast itself). No value otherwise.
    std::optional<std::uint8_t> ConfirmedAddress() const { return confirmedAddress_; }
    // A slow module's window (--reply-window), given after the cycle was made.
    void SetWindow(std::chrono::milliseconds replyWindow) { rule_.window = rule_.pause + replyWindow; }

private:
    SendResult Guarded(std::string_view addressText,
                       const std::function<std::optional<RequestBody>()>& build);
    SendResult SendRequest(const RequestBody& body);
    // The address change's tick: the broadcast judged, then the read at the new address that confirms it.
    // No value when the ordinary judgement stands.
    std::optional<TickResult> AddressTick();

    SerialLink& link_;
    LineExchange exchange_;
    QTimer& Timer1_;
    std::function<void(const std::string&)> showRequest_;
    // The panel's way of waiting: the blocking pause, then the fixed window of Timer1, judged at its end
    // whatever came; the module's shorter reads taken.
    WaitRule rule_;
    Frame SendFrame_;  // the request SendStr shows, as written: the reply is judged against it
    std::string SendStr_;
    PanelState state_;
    bool stagedOk_ = false;  // the last set preparation staged every register
    const char* command_ = "";
    // The output command's state: taken into the state only when a module has answered it, so the lamp
    // never shows a state the module was not given.
    std::int16_t pendingOut_ = 0;
    LineOutcome outcome_;
    // The address change: the read at the new address is out, and the broadcast's records wait for it.
    bool confirming_ = false;
    std::vector<TrafficRecord> broadcastRecords_;
    std::optional<std::uint8_t> confirmedAddress_;
};

}  // namespace sgpanel
