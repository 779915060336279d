#include "serial/line_control.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <QFile>
#include <QSet>

#include "files/system_reason.h"

namespace sgpanel {

namespace {

const QString RtsOnSendName = QStringLiteral("rts-on-send");
const QString RtsAfterSendName = QStringLiteral("rts-after-send");
const QString DelayBeforeKey = QStringLiteral("delay-before=");
const QString DelayAfterKey = QStringLiteral("delay-after=");

// "0" … MaxDirectionDelayMs, digits only, so "+5" or " 5" is no delay by accident of a number parser.
std::optional<std::uint32_t> DelayOfText(const QString& text) {
    if (text.isEmpty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const std::uint32_t ms = text.toUInt();
    if (ms > MaxDirectionDelayMs)
        return std::nullopt;
    return ms;
}

std::optional<Rs485Request> ParseRs485(const QString& value, QString* why) {
    const QString refusal = QStringLiteral(
                                "--rs485=%1: give rts-on-send or rts-after-send, then delay-before=MS and "
                                "delay-after=MS as needed (MS 0-%2), all after one = and joined by commas")
                                .arg(value)
                                .arg(MaxDirectionDelayMs);
    Rs485Request request;
    if (value.isEmpty())
        return request;
    const QStringList items = value.split(QLatin1Char(','));
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString& item = items.at(i);
        // The polarity comes first, as the option's form has it, and once.
        if ((item == RtsOnSendName || item == RtsAfterSendName) && i == 0) {
            request.polarity = item == RtsOnSendName ? Rs485Polarity::RtsOnSend : Rs485Polarity::RtsAfterSend;
            continue;
        }
        std::optional<std::uint32_t>* delay = nullptr;
        QString rest;
        if (item.startsWith(DelayBeforeKey)) {
            delay = &request.delayBeforeMs;
            rest = item.mid(DelayBeforeKey.size());
        } else if (item.startsWith(DelayAfterKey)) {
            delay = &request.delayAfterMs;
            rest = item.mid(DelayAfterKey.size());
        }
        const std::optional<std::uint32_t> ms = delay ? DelayOfText(rest) : std::nullopt;
        if (!ms || delay->has_value()) {
            if (why)
                *why = refusal;
            return std::nullopt;
        }
        *delay = ms;
    }
    return request;
}

std::optional<bool> LevelOfText(const QString& name, const QString& value, QString* why) {
    if (value == QLatin1String("on"))
        return true;
    if (value == QLatin1String("off"))
        return false;
    if (why)
        *why = QStringLiteral("--%1 %2: give on or off").arg(name, value);
    return std::nullopt;
}

Rs485State StateOf(const serial_rs485& rs485) {
    Rs485State state;
    state.enabled = (rs485.flags & SER_RS485_ENABLED) != 0;
    state.polarity =
        (rs485.flags & SER_RS485_RTS_ON_SEND) != 0 ? Rs485Polarity::RtsOnSend : Rs485Polarity::RtsAfterSend;
    state.delayBeforeMs = rs485.delay_rts_before_send;
    state.delayAfterMs = rs485.delay_rts_after_send;
    state.rxDuringTx = (rs485.flags & SER_RS485_RX_DURING_TX) != 0;
    return state;
}

// What --rs485 would have to say to ask for `state`, for the note that the driver took another.
QString AsOption(const Rs485Request& request) {
    QStringList items{PolarityName(request.polarity)};
    if (request.delayBeforeMs)
        items << DelayBeforeKey + QString::number(*request.delayBeforeMs);
    if (request.delayAfterMs)
        items << DelayAfterKey + QString::number(*request.delayAfterMs);
    return QStringLiteral("--rs485=") + items.join(QLatin1Char(','));
}

// The words of a refused RS-485 request. ENOTTY is the plain "no such mode" of a driver without one; any
// other reason (EINVAL: the driver has the mode and refuses these settings) is said after the words.
QString Rs485Refusal(int error, bool usbAdapter) {
    if (usbAdapter)
        return QStringLiteral("the adapter switches direction itself; --rs485 is for on-board ports");
    const QString words = QStringLiteral("this port's driver cannot switch RS-485 direction");
    return error == ENOTTY || error == 0 ? words : QStringLiteral("%1 (%2)").arg(words, SystemReason(error));
}

QString LineRefusal(const char* line, int error) {
    const QString words = QStringLiteral("this port's driver cannot set %1").arg(QLatin1String(line));
    return error == ENOTTY ? words : QStringLiteral("%1 (%2)").arg(words, SystemReason(error));
}

// Sets (raise) or clears one modem line; 0, or the errno of the refusal.
int SetModemLine(int fd, int line, bool raise) {
    int bits = line;
    return ::ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

std::mutex runMutex;
LineControl runControl;
LineNoteSink noteSink;
QSet<QString> told;

}  // namespace

std::optional<LineControl> ParseLineControl(const std::optional<QString>& rs485,
                                            const std::optional<QString>& rts,
                                            const std::optional<QString>& dtr, QString* why) {
    LineControl control;
    if (rs485) {
        control.rs485 = ParseRs485(*rs485, why);
        if (!control.rs485)
            return std::nullopt;
    }
    if (rts) {
        control.rts = LevelOfText(QStringLiteral("rts"), *rts, why);
        if (!control.rts)
            return std::nullopt;
    }
    if (dtr) {
        control.dtr = LevelOfText(QStringLiteral("dtr"), *dtr, why);
        if (!control.dtr)
            return std::nullopt;
    }
    // In RS-485 mode the driver raises and drops RTS around every frame; a level held from the command
    // line would be overwritten at the first one, or, where the driver lets it through, jam the bus.
    if (control.rs485 && control.rts) {
        if (why)
            *why = QStringLiteral(
                "--rts and --rs485 both drive RTS: with --rs485 the driver switches it around each frame; "
                "give one");
        return std::nullopt;
    }
    return control;
}

QStringList WithBareRs485(QStringList arguments) {
    for (QString& argument : arguments) {
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("--rs485"))
            argument = QStringLiteral("--rs485=");
    }
    return arguments;
}

QString PolarityName(Rs485Polarity polarity) {
    return polarity == Rs485Polarity::RtsOnSend ? RtsOnSendName : RtsAfterSendName;
}

QString Rs485StateText(const Rs485State& state) {
    if (!state.enabled)
        return QStringLiteral("RS-485 off");
    return QStringLiteral("RS-485 on (%1, delay-before %2 ms, delay-after %3 ms)")
        .arg(PolarityName(state.polarity))
        .arg(state.delayBeforeMs)
        .arg(state.delayAfterMs);
}

std::optional<Rs485State> ReadRs485(int fd, int* error) {
    serial_rs485 rs485{};
    if (::ioctl(fd, TIOCGRS485, &rs485) != 0) {
        if (error)
            *error = errno;
        return std::nullopt;
    }
    return StateOf(rs485);
}

LineControlResult ApplyLineControl(int fd, const LineControl& control, bool usbAdapter) {
    LineControlResult result;
    if (const std::optional<Rs485Request>& asked = control.rs485) {
        // Started from what the driver has, so that the flags this program does not speak of (bus
        // termination, addressing) stay as the board set them.
        serial_rs485 rs485{};
        if (::ioctl(fd, TIOCGRS485, &rs485) != 0)
            rs485 = serial_rs485{};
        rs485.flags |= SER_RS485_ENABLED;
        rs485.flags &= ~(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND);
        rs485.flags |=
            asked->polarity == Rs485Polarity::RtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
        // The receiver off while sending: where the driver can, the UART never hands back its own frame.
        rs485.flags &= ~SER_RS485_RX_DURING_TX;
        if (asked->delayBeforeMs)
            rs485.delay_rts_before_send = *asked->delayBeforeMs;
        if (asked->delayAfterMs)
            rs485.delay_rts_after_send = *asked->delayAfterMs;
        if (::ioctl(fd, TIOCSRS485, &rs485) != 0) {
            result.notes << Rs485Refusal(errno, usbAdapter);
        } else {
            // What the driver took counts: it may clamp the delays or keep the polarity it can do. The
            // set call hands the taken settings back on recent kernels; the read-back is the driver's word.
            int error = 0;
            const Rs485State taken = ReadRs485(fd, &error).value_or(StateOf(rs485));
            if (!taken.enabled) {
                result.notes << Rs485Refusal(0, usbAdapter);
            } else {
                result.rs485 = taken;
                const bool asAsked =
                    taken.polarity == asked->polarity &&
                    (!asked->delayBeforeMs || *asked->delayBeforeMs == taken.delayBeforeMs) &&
                    (!asked->delayAfterMs || *asked->delayAfterMs == taken.delayAfterMs);
                if (!asAsked) {
                    result.notes << QStringLiteral("the driver took %1, not %2")
                                        .arg(Rs485StateText(taken), AsOption(*asked));
                }
            }
        }
    }
    if (control.dtr) {
        if (const int error = SetModemLine(fd, TIOCM_DTR, *control.dtr))
            result.notes << LineRefusal("DTR", error);
    }
    if (control.rts) {
        if (const int error = SetModemLine(fd, TIOCM_RTS, *control.rts))
            result.notes << LineRefusal("RTS", error);
    }
    return result;
}

std::optional<Rs485State> LookAtRs485(const QString& path, QString* why, bool* noMode) {
    // Read-only and without waiting for a carrier: the question changes nothing on the line.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = SystemReason(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<Rs485State> state;
    int error = 0;
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
        if (why)
            *why = QStringLiteral("not a device");
    } else if (state = ReadRs485(fd, &error); !state) {
        if (why)
            *why = error == ENOTTY ? QStringLiteral("no RS-485 mode in its driver") : SystemReason(error);
        if (noMode)
            *noMode = error == ENOTTY;
    }
    ::close(fd);
    return state;
}

void UseLineControl(const LineControl& control) {
    const std::lock_guard lock(runMutex);
    runControl = control;
}

LineControl RunLineControl() {
    const std::lock_guard lock(runMutex);
    return runControl;
}

void TellLineNotesTo(LineNoteSink sink) {
    const std::lock_guard lock(runMutex);
    noteSink = std::move(sink);
}

void TellLineNote(const QString& device, const QString& note) {
    LineNoteSink sink;
    {
        const std::lock_guard lock(runMutex);
        const QString key = device + QLatin1Char('\n') + note;
        if (told.contains(key))
            return;
        told.insert(key);
        sink = noteSink;
    }
    if (sink)
        sink(device, note);
}

}  // namespace sgpanel
