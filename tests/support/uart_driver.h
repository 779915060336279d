#pragma once

// An on-board UART's serial driver standing in for one tty of the test's (a pseudo-terminal slave), for
// the RS-485 and modem-line requests the kernel's pty driver refuses. ioctl is defined in uart_driver.cpp,
// which a test program compiles in: the code under test and Qt's serial port reach it before the C
// library's. For the tty it stands in for it answers TIOCGRS485, TIOCSRS485, TIOCMBIS and TIOCMBIC as the
// kernel's serial core does (drivers/tty/serial/serial_core.c: flags the UART lacks cleared, one polarity
// picked when none or both are asked, delays clamped to 100 ms, the taken settings handed back), and
// records what it was asked; every other request, and every other descriptor's, goes to the C library.

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringList>

namespace sgpanel::test {

struct UartDriver {
    // The RS-485 flags the UART can do; none: no RS-485 mode at all (ENOTTY, as a plain 16550A).
    std::uint32_t supported = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;
    int refuseWith = 0;    // errno every TIOCSRS485 fails with (EINVAL: the UART refuses the settings)
    int modemRefusal = 0;  // errno TIOCMBIS and TIOCMBIC fail with; 0: the lines are taken
    serial_rs485 state{};  // what the driver holds, as TIOCGRS485 reports it
    std::vector<serial_rs485> given;         // what each TIOCSRS485 was handed, before the driver's changes
    int modemLines = TIOCM_RTS | TIOCM_DTR;  // raised by the open, as the tty layer does
    QStringList requests;                    // in order: "TIOCGRS485", "TIOCMBIS RTS", …
};

// The kernel's longest RTS delay (RS485_MAX_RTS_DELAY).
inline constexpr std::uint32_t KernelMaxDelayMs = 100;

// Stands a fresh driver in for the tty at `path` (by its device number) and returns it; the last one
// stood in before is gone.
UartDriver& StandInFor(const QString& path);
// No tty has a stand-in any more.
void Unplug();

}  // namespace sgpanel::test
