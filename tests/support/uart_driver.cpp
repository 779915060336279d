/*
 * Interposes on ioctl and answers a few requests for one chosen tty from state kept in memory.
 * StandInFor picks the tty and resets the record; from then on ioctl asks StoodInFor whether the
 * descriptor is that tty, and Answer either handles the request or passes on it. A test scripts
 * refusals and reads results through the same UartDriver object that Answer works on.
 */
#include "uart_driver.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <optional>

#include <QFile>

namespace sgpanel::test {

namespace {

// Empty means no tty is stood in for, so every ioctl goes to the C library.
std::optional<dev_t> device;
UartDriver driver;

// Matching by device number catches every descriptor of the tty, whoever opened it; st_rdev only
// means something for device files, hence the S_ISCHR test.
bool StoodInFor(int fd) {
    struct stat info {};
    return device && ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == *device;
}

// uart_sanitize_serial_rs485 and its delays, as the serial core applies them before the driver's own
// rs485_config.
void Sanitize(serial_rs485& rs485) {
    if ((rs485.flags & SER_RS485_ENABLED) == 0) {
        rs485 = serial_rs485{};
        return;
    }
    rs485.flags &= driver.supported;
    // The two negations compare as equal when both polarity flags are set or both are clear. With
    // the default `supported`, either case ends as RTS_ON_SEND alone.
    if (!(rs485.flags & SER_RS485_RTS_ON_SEND) == !(rs485.flags & SER_RS485_RTS_AFTER_SEND)) {
        const std::uint32_t pick = (driver.supported & SER_RS485_RTS_ON_SEND) != 0 ? SER_RS485_RTS_ON_SEND
                                                                                   : SER_RS485_RTS_AFTER_SEND;
        rs485.flags &= ~(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
        rs485.flags |= pick;
    }
    rs485.delay_rts_before_send = std::min(rs485.delay_rts_before_send, KernelMaxDelayMs);
    rs485.delay_rts_after_send = std::min(rs485.delay_rts_after_send, KernelMaxDelayMs);
}

int Fail(int error) {
    errno = error;
    return -1;
}

int Answer(unsigned long request, void* argument) {
    switch (request) {
        case TIOCGRS485:
            driver.requests << QStringLiteral("TIOCGRS485");
            if ((driver.supported & SER_RS485_ENABLED) == 0)
                return Fail(ENOTTY);
            *static_cast<serial_rs485*>(argument) = driver.state;
            return 0;
        case TIOCSRS485: {
            driver.requests << QStringLiteral("TIOCSRS485");
            auto* rs485 = static_cast<serial_rs485*>(argument);
            if ((driver.supported & SER_RS485_ENABLED) == 0)
                return Fail(ENOTTY);
            // Recorded before the refusal check, so settings that are refused with `refuseWith`
            // still show up here.
            driver.given.push_back(*rs485);
            if (driver.refuseWith != 0)
                return Fail(driver.refuseWith);
            // Works on the caller's own struct, which is how the adjusted settings get back to it.
            Sanitize(*rs485);
            driver.state = *rs485;
            return 0;
        }
        case TIOCMBIS:
        case TIOCMBIC: {
            const int lines = *static_cast<const int*>(argument);
            QStringList names;
            if (lines & TIOCM_RTS)
                names << QStringLiteral("RTS");
            if (lines & TIOCM_DTR)
                names << QStringLiteral("DTR");
            driver.requests << (request == TIOCMBIS ? QStringLiteral("TIOCMBIS ")
                                                    : QStringLiteral("TIOCMBIC ")) +
                                   names.join(QLatin1Char('|'));
            if (driver.modemRefusal != 0)
                return Fail(driver.modemRefusal);
            driver.modemLines = request == TIOCMBIS ? driver.modemLines | lines : driver.modemLines & ~lines;
            return 0;
        }
        default:
            // Means "not handled"; it must differ from 0 and from Fail's -1, which ioctl returns
            // to the caller.
            return -2;
    }
}

}  // namespace

// Every call returns the same object, so a reference kept from an earlier call sees the reset too.
UartDriver& StandInFor(const QString& path) {
    struct stat info {};
    device.reset();
    if (::stat(QFile::encodeName(path).constData(), &info) == 0)
        device = info.st_rdev;
    driver = UartDriver{};
    return driver;
}

// Leaves `driver` as it was, so its records can still be read afterwards.
void Unplug() {
    device.reset();
}

}  // namespace sgpanel::test

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (sgpanel::test::StoodInFor(fd)) {
        if (const int answered = sgpanel::test::Answer(request, argument); answered != -2)
            return answered;
    }
    using Real = int (*)(int, unsigned long, ...);
    // RTLD_NEXT skips this definition; a plain call to ioctl here would recurse.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "ioctl"));
    return real(fd, request, argument);
}
