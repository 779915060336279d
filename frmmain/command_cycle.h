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
#include "protocol/requests.h"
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

class CommandCycle {
public:
    // `showRequest` runs once the complete request is in SendStr, before it is written (Text1(0)).
    CommandCycle(SerialLink& link, QTimer& Timer1, std::function<void(const std::string&)> showRequest);

    // Step 1 of every command, the cycle's part of it: SendStr, then ReceStr. Timer1 is not touched.
    void ClearExchange();

    // Set command, preparation: normalise the given field texts and stage the registers. The state keeps
    // the fields as far as normalisation got; the field that holds no number is returned.
    std::optional<Field> PrepareSet(const PanelFields& fields);
    // Output command, preparation: flip the switch.
    void PrepareOutput();

    SendResult SendSet(std::string_view slaveAddressText);
    SendResult SendRead(std::string_view slaveAddressText);
    SendResult SendOutput(std::string_view slaveAddressText);
    SendResult SendAddressChange(std::string_view newAddressText);

    // Reply-timer tick. True when the reply check accepted what came after the line's echo, if any; the
    // read-back has then been applied to the state. Timer1 is stopped either way.
    bool Tick();
    // Of the last tick: the judgement, and the reply's trace text without the echo (for "Rece:").
    const LineVerdict& Verdict() const { return verdict_; }
    std::string ReplyStr() const;
    Frame Echo() const;

    const std::string& SendStr() const { return SendStr_; }
    const Frame& SendFrame() const { return SendFrame_; }
    // The command of the request sent last: set, read, output or address.
    const char* Command() const { return command_; }
    std::string ReceStr() const { return link_.ReceStr(); }
    PanelState& State() { return state_; }
    const PanelState& State() const { return state_; }

private:
    SendResult Guarded(std::string_view addressText,
                       const std::function<std::optional<RequestBody>()>& build);
    SendResult SendRequest(const RequestBody& body);

    SerialLink& link_;
    QTimer& Timer1_;
    std::function<void(const std::string&)> showRequest_;
    Frame SendFrame_;  // the request SendStr shows, as written: the reply is judged against it
    std::string SendStr_;
    PanelState state_;
    bool stagedOk_ = false;  // the last set preparation staged every register
    const char* command_ = "";
    LineVerdict verdict_;
};

}  // namespace sgpanel
