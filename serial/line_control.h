#pragma once

// The lines a port's own driver is asked to drive at open: RS-485 direction switching for an on-board
// UART or an add-on board whose transceiver's driver-enable pin hangs on RTS or a GPIO (the kernel's
// struct serial_rs485, TIOCSRS485 and TIOCGRS485), and RTS and DTR held at a level (TIOCMBIS, TIOCMBIC).
// Nothing here is needed for a USB-RS485 adapter, which switches direction in its own hardware; its driver
// refuses the RS-485 request, and the port is used as it is. A refusal is never a failure of the open.
// The kernel is reached with ioctl alone, so a test program can stand a driver in for it.

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

namespace sgpanel {

// Which level of RTS means "sending": the transceiver's driver-enable follows RTS. rts-on-send (RTS
// raised while a frame goes out, dropped after it) is the common wiring and the kernel's own default.
enum class Rs485Polarity { RtsOnSend, RtsAfterSend };

// What --rs485 asks for. A delay not given stays as the driver has it (a board's device tree may set it).
struct Rs485Request {
    Rs485Polarity polarity = Rs485Polarity::RtsOnSend;
    std::optional<std::uint32_t> delayBeforeMs;  // RTS switched this long before the first bit
    std::optional<std::uint32_t> delayAfterMs;   // and held this long after the last one
    friend bool operator==(const Rs485Request&, const Rs485Request&) = default;
};

// Everything a program's command line asks of the lines at open; nothing asked by default.
struct LineControl {
    std::optional<Rs485Request> rs485;
    std::optional<bool> rts;  // raised (true) or dropped at open; no value: as the open leaves it
    std::optional<bool> dtr;
    bool Empty() const { return !rs485 && !rts && !dtr; }
    friend bool operator==(const LineControl&, const LineControl&) = default;
};

// The longest delay taken from the command line. The kernel keeps at most 100 ms; a longer one is passed
// on all the same, and what the driver took is said.
inline constexpr std::uint32_t MaxDirectionDelayMs = 1000;

// The options --rs485[=rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS], --rts on|off and
// --dtr on|off as both programs take them; no value for an option not given (an empty text for a bare
// --rs485). The control, or no value with the refusal in `why`.
std::optional<LineControl> ParseLineControl(const std::optional<QString>& rs485,
                                            const std::optional<QString>& rts,
                                            const std::optional<QString>& dtr, QString* why);
// `arguments` with a bare "--rs485" written "--rs485=", so that a parser whose options take a value
// after "=" takes it too. Nothing after "--" is touched.
QStringList WithBareRs485(QStringList arguments);

// The RS-485 mode a driver reports (TIOCGRS485).
struct Rs485State {
    bool enabled = false;
    Rs485Polarity polarity = Rs485Polarity::RtsOnSend;
    std::uint32_t delayBeforeMs = 0;
    std::uint32_t delayAfterMs = 0;
    bool rxDuringTx = false;  // the UART hands back what it sends; the echo rules take it off
    friend bool operator==(const Rs485State&, const Rs485State&) = default;
};

// "rts-on-send" or "rts-after-send", as --rs485 takes it.
QString PolarityName(Rs485Polarity polarity);
// "RS-485 off", or "RS-485 on (rts-on-send, delay-before 2 ms, delay-after 1 ms)".
QString Rs485StateText(const Rs485State& state);

// The state of an open descriptor; no value, with errno in `error`, when the driver has no RS-485 mode.
std::optional<Rs485State> ReadRs485(int fd, int* error);

// What asking the driver of an open port came to.
struct LineControlResult {
    std::optional<Rs485State> rs485;  // the mode the driver took; no value when none was asked or refused
    QStringList notes;                // one line each that the operator must hear: a refusal, a change
};

// Asks the driver of the open descriptor `fd` for `control`: the RS-485 mode (with the receiver left off
// while sending, where the driver can do that), read back, then DTR and RTS. `usbAdapter` chooses the
// words of a refusal: such an adapter switches direction itself.
LineControlResult ApplyLineControl(int fd, const LineControl& control, bool usbAdapter);

// The RS-485 state of the device at `path` as its driver reports it, for a listing of the ports: the
// device is opened for the question alone and closed again. No value, with the reason in `why`, when it
// cannot be asked; `noMode` tells a driver without the mode from a device that could not be asked.
std::optional<Rs485State> LookAtRs485(const QString& path, QString* why, bool* noMode = nullptr);

// For the rest of the run, every serial port made from now on asks for `control` at each open; each
// program sets it once from its command line.
void UseLineControl(const LineControl& control);
LineControl RunLineControl();

// Where the notes of an open are told, in the program's own words (its name, standard error). A note is
// passed on once per run for each device, however often the port is opened again.
using LineNoteSink = std::function<void(const QString& device, const QString& note)>;
void TellLineNotesTo(LineNoteSink sink);
void TellLineNote(const QString& device, const QString& note);

}  // namespace sgpanel
