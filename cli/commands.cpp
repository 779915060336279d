#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "cli/shown.h"
#include "cli/station.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/com_ports.h"
#include "serial/usb_adapters.h"

namespace sgctl {

using namespace std::chrono_literals;
using sgpanel::Field;

namespace {

// Time a module takes between the end of a request and the start of its reply, with a USB adapter's
// latency on both sides. Generous for the module; the scan's pace at a silent address is the request's
// line time and this.
constexpr std::chrono::milliseconds ScanTurnaround{30};
// The longest exchange a scan makes: an 8-byte read request and its 33-byte reply.
constexpr std::size_t ScanExchangeBytes = 8 + 33;
// Modbus leaves a broadcast unanswered; the master gives the modules this long to carry it out before it
// sends the next request.
constexpr std::chrono::milliseconds BroadcastTurnaround{100};

std::string AddressText(std::uint8_t addr) {
    return std::to_string(addr);
}

// A read at `addr`; the module's values when the reply was good.
// With `turnaround`, an address whose reply has not begun by the request's line time plus it is silent.
std::optional<ModuleRead> ReadModule(Session& session, std::uint8_t addr, std::chrono::milliseconds silence,
                                     Outcome* outcome,
                                     std::optional<std::chrono::milliseconds> turnaround = std::nullopt) {
    const auto request = sgpanel::BuildReadAllRequest(AddressText(addr));
    *outcome = session.Exchange(*request, silence, turnaround);
    return ReadOfReply(*outcome);
}

}  // namespace

void Message(const QString& text) {
    std::fprintf(stderr, "sgctl: %s\n", Shown(text).toUtf8().constData());
}

void Result(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// "COM1 (/dev/ttyUSB0)": the port as given, and the device it opened when that is another name.
QString PortName(const Session& session, const Options& options) {
    const QString device = session.DevicePath();
    if (device.isEmpty() || device == options.port)
        return options.port;
    return QStringLiteral("%1 (%2)").arg(options.port, device);
}

Session& CommandSession(const Options& options, std::optional<Session>& own) {
    return options.session ? *options.session : own.emplace(options.trace);
}

// Opens the port as the options say, unless it is open already; reports and returns false when it
// cannot.
bool OpenPort(Session& session, const Options& options, const QString& baud) {
    QString why;
    if (session.IsOpen() || session.Open(ChoosePort(options.port), baud, &why))
        return true;
    ReportFailure(options, ExitNoPort, QStringLiteral("cannot open the port %1: %2").arg(options.port, why));
    return false;
}

int Failure(const Session& session, const Options& options, const Outcome& outcome, const QString& what) {
    return ReportFailure(
        options, ExitBadReply,
        QStringLiteral("%1 on %2: %3").arg(what, PortName(session, options), outcome.message));
}

int ReportFailure(const Options& options, int status, const QString& text) {
    if (!options.batch) {
        Message(text);
    } else if (options.json) {
        Result("{\"error\":" + JsonString(text.toStdString()) + ",\"status\":" + std::to_string(status) +
               "}\n");
    } else {
        Result("error: " + Shown(text).toStdString() + "\n");
    }
    return status;
}

namespace {

// Switches the output and makes sure the module answered. The reply to the write is an exact copy of the
// request, just as an echoing adapter's echo is: while the line's echo is not known, a read of register 13
// tells them apart. Its reply shows whether the line echoes; if it does, the copy was only the echo and
// the write went unanswered. Whether the module holds the state asked for is --verify's question.
// ExitGood, or the failure told.
int SwitchOutput(Session& session, const Options& options, bool on) {
    const QString what = QStringLiteral("output at address %1").arg(options.addr);
    const auto request = sgpanel::BuildOutputRequest(AddressText(options.addr), on ? 1 : 0);
    Outcome outcome = session.Exchange(*request, options.timeout);
    if (!outcome.Good())
        return Failure(session, options, outcome, what);
    if (!outcome.mayBeEcho)
        return ExitGood;
    const auto read = sgpanel::BuildReadOutputRequest(AddressText(options.addr));
    const Outcome confirm = session.Exchange(*read, options.timeout);
    const auto registers = confirm.Good() ? sgpanel::DecodeReadReply(confirm.received) : std::nullopt;
    if (!registers || registers->size() != 1) {
        return Failure(
            session, options, confirm,
            what + QStringLiteral(" is not confirmed (what came may have been only the line's echo), "
                                  "and the read of register 13"));
    }
    if (!confirm.echo.empty()) {
        outcome.fault = sgpanel::ReplyFault::EchoOnly;
        outcome.message = QStringLiteral(
            "no reply: the read of register 13 shows the line hands each request back, so what came was "
            "only its echo");
        return Failure(session, options, outcome, what);
    }
    return ExitGood;
}

}  // namespace

std::optional<ModuleRead> ReadOfReply(const Outcome& outcome) {
    constexpr std::size_t ReadAllRegisters = 14;
    if (!outcome.Good())
        return std::nullopt;
    auto registers = sgpanel::DecodeReadReply(outcome.received);
    if (!registers || registers->size() != ReadAllRegisters)
        return std::nullopt;
    const sgpanel::PanelState state = sgpanel::ParseReadReply(outcome.received, sgpanel::PanelState{});
    const std::uint16_t baudCode = (*registers)[12];
    return ModuleRead{ModuleValues{state.fields, state.OutState, baudCode}, std::move(*registers)};
}

std::chrono::milliseconds ScanWindow(int baud) {
    return std::chrono::ceil<std::chrono::milliseconds>(LineTime(ScanExchangeBytes, baud)) + ScanTurnaround;
}

int RunRead(const Options& options) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    Outcome outcome;
    const auto values = ReadModule(session, options.addr, options.timeout, &outcome);
    if (!values)
        return Failure(session, options, outcome, QStringLiteral("read at address %1").arg(options.addr));
    Result(options.json    ? ValueJson(values->values) + "\n"
           : options.batch ? ValueLine(values->values) + "\n"
                           : ValueLines(values->values));
    return ExitGood;
}

SetPlan PlanSet(const ModuleRead& now, const Assignments& given) {
    using sgpanel::Field;
    // The registers each field is written to (the frequency spans two).
    struct Place {
        Field field;
        std::size_t first, count;
    };
    constexpr Place Places[] = {
        {Field::Text3, 0, 1},  {Field::Text4, 1, 2},   {Field::Text5, 3, 1},   {Field::Text6, 4, 1},
        {Field::Text7, 5, 1},  {Field::Text8, 6, 1},   {Field::Text9, 7, 1},   {Field::Text10, 8, 1},
        {Field::Text11, 9, 1}, {Field::Text12, 11, 1}, {Field::Text13, 10, 1},
    };
    constexpr std::size_t BaudRegister = 12;

    SetPlan plan;
    plan.after = now.values;
    sgpanel::SetAllRegisterValues registers{};
    std::copy_n(now.registers.begin(), registers.size(), registers.begin());

    // The named fields are normalised among the start defaults, never among the module's own values: a
    // value the module holds outside a field's range must neither be pulled in nor stop the set.
    sgpanel::PanelFields named = sgpanel::ApplyStartDefaults({});
    named.Combo6 = std::string(sgpanel::BaudTexts[0]);
    std::vector<Field> namedFields;
    std::optional<std::uint16_t> baudCode;
    bool fieldGiven = false;
    for (const auto& [name, value] : given) {
        if (name == "output") {
            plan.output = value == "on";
        } else if (name == "baud") {
            const auto rate = std::find(sgpanel::BaudTexts.begin(), sgpanel::BaudTexts.end(), value);
            baudCode = rate != sgpanel::BaudTexts.end()
                           ? static_cast<std::uint16_t>(rate - sgpanel::BaudTexts.begin())
                           : BaudCodeOfText(value).value_or(now.values.baudCode);
        } else if (const auto field = FieldOfName(name)) {
            // A value just as the module shows it (a file `read --json` wrote) is kept as the module holds
            // it, even outside the field's range: copying a module's values to itself changes nothing.
            fieldGiven = true;
            if (SameNumber(value, ValueText(now.values, name)))
                continue;
            named[*field] = value;
            namedFields.push_back(*field);
        }
    }
    if (plan.output)
        plan.after.OutState = *plan.output ? 1 : 0;
    if (!fieldGiven && !baudCode)
        return plan;

    const sgpanel::NormaliseResult normalised = sgpanel::NormaliseFields(named);
    const auto staged = normalised.failed ? std::nullopt : sgpanel::StageRegisters(normalised.fields, {});
    const auto values = staged ? sgpanel::SetAllRegisters(*staged) : std::nullopt;
    if (!values) {
        plan.refusal = "the values give a register outside 0 … 65535 (a negative pwm-duty); nothing written";
        return plan;
    }
    for (const Field field : namedFields) {
        const Place& place = *std::find_if(std::begin(Places), std::end(Places),
                                           [&](const Place& p) { return p.field == field; });
        std::copy_n(values->begin() + static_cast<std::ptrdiff_t>(place.first), place.count,
                    registers.begin() + static_cast<std::ptrdiff_t>(place.first));
        plan.after.fields[field] = normalised.fields[field];
    }
    if (baudCode) {
        registers[BaudRegister] = *baudCode;
        plan.after.baudCode = *baudCode;
        plan.after.fields.Combo6 = *baudCode < sgpanel::BaudTexts.size()
                                       ? std::string(sgpanel::BaudTexts[*baudCode])
                                       : std::string();
    }
    for (const auto& [name, value] : given) {
        const auto field = FieldOfName(name);
        if (field && std::find(namedFields.begin(), namedFields.end(), *field) != namedFields.end() &&
            !SameNumber(value, plan.after.fields[*field]))
            plan.changes.push_back(name + "=" + value + " → " + plan.after.fields[*field]);
    }
    plan.registers = registers;
    return plan;
}

int RunSet(const Options& options, const Assignments& given) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    Outcome outcome;
    const auto now = ReadModule(session, options.addr, options.timeout, &outcome);
    if (!now)
        return Failure(session, options, outcome,
                       QStringLiteral("read before the set at address %1").arg(options.addr));

    const SetPlan plan = PlanSet(*now, given);
    if (!plan.refusal.empty())
        return ReportFailure(options, ExitUsage, QString::fromStdString(plan.refusal));
    // The output last: written before the parameters, it would be on with the old ones if their write
    // were refused. So the fields are written and read back first, and the output switched only then.
    const bool wasOn = now->values.OutState != 0;
    const auto outputLeft = [&](int status) {
        if (!plan.output)
            return status;
        if (!wasOn) {
            ReportFailure(options, status, QStringLiteral("the output was not switched: it stays off"));
            return status;
        }
        // The output was on and is to be switched: it must not stay on with parameters other than wanted.
        if (SwitchOutput(session, options, false) == ExitGood)
            ReportFailure(options, status,
                          QStringLiteral("the output was not switched as asked: it is now off"));
        else
            ReportFailure(options, status, QStringLiteral("the output is on and could not be switched off"));
        return status;
    };
    if (plan.registers) {
        for (const std::string& change : plan.changes) Message(QString::fromStdString(change));
        const auto request = sgpanel::BuildSetAllRequest(AddressText(options.addr), *plan.registers);
        outcome = session.Exchange(*request, options.timeout);
        if (!outcome.Good())
            return outputLeft(
                Failure(session, options, outcome, QStringLiteral("set at address %1").arg(options.addr)));
        if (plan.output) {
            WrittenRegisters fields;
            std::copy(plan.registers->begin(), plan.registers->end(), fields.begin());
            if (const int status = VerifyWrite(session, options, options.addr, fields); status != ExitGood)
                return outputLeft(status);
        }
    }
    if (plan.output) {
        if (const int status = SwitchOutput(session, options, *plan.output); status != ExitGood)
            return status;
    }
    if (options.verify) {
        WrittenRegisters written;
        if (plan.registers)
            std::copy(plan.registers->begin(), plan.registers->end(), written.begin());
        if (plan.output)
            written[13] = static_cast<std::uint16_t>(plan.after.OutState);
        if (const int status = VerifyWrite(session, options, options.addr, written); status != ExitGood)
            return status;
    }
    Result(options.json    ? ValueJson(plan.after) + "\n"
           : options.batch ? ValueLine(plan.after) + "\n"
                           : ValueLines(plan.after));
    return ExitGood;
}

int RunOutput(const Options& options, bool on) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    if (const int status = SwitchOutput(session, options, on); status != ExitGood)
        return status;
    if (options.verify) {
        WrittenRegisters written;
        written[13] = on ? 1 : 0;
        if (const int status = VerifyWrite(session, options, options.addr, written); status != ExitGood)
            return status;
    }
    Result(options.json ? std::string("{\"output\":") + JsonString(on ? "on" : "off") + "}\n"
                        : std::string("output=") + (on ? "on" : "off") + "\n");
    return ExitGood;
}

int RunAddress(const Options& options, std::uint8_t newAddress) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    const auto request = sgpanel::BuildAddressChangeRequest(AddressText(newAddress));
    Outcome outcome = session.Broadcast(*request, BroadcastTurnaround);
    if (!outcome.Good())
        return Failure(session, options, outcome, QStringLiteral("address change"));
    const auto values = ReadModule(session, newAddress, options.timeout, &outcome);
    if (!values)
        return Failure(session, options, outcome,
                       QStringLiteral("no module confirms the new address %1").arg(newAddress));
    Result(options.json ? "{\"address\":" + std::to_string(newAddress) + "}\n"
                        : "address=" + std::to_string(newAddress) + "\n");
    return ExitGood;
}

namespace {

// A module a scan found: where, at which rates it answered, what it holds.
struct Found {
    int address = 0;
    QStringList bauds;
    ModuleValues values;
};

void PrintFound(const Options& options, const Found& f) {
    const std::string bauds = f.bauds.join(QLatin1Char(',')).toStdString();
    if (options.json) {
        std::string list;
        for (const QString& b : f.bauds) list += (list.empty() ? "" : ",") + JsonString(b.toStdString());
        Result("{\"address\":" + std::to_string(f.address) +
               ",\"line-baud\":" + JsonString(f.bauds.front().toStdString()) + ",\"line-bauds\":[" + list +
               "],\"fields\":" + ValueJson(f.values) + "}\n");
    } else {
        Result("address " + std::to_string(f.address) + " at " + bauds + " baud: " + ValueLine(f.values) +
               "\n");
    }
}

}  // namespace

int RunScan(const Options& options, const ScanPlan& plan) {
    Session session(options.trace);
    const bool progress = ::isatty(STDERR_FILENO) == 1 && !options.trace;
    QElapsedTimer clock;
    clock.start();
    // At one rate each module is printed as it is found. At several, the records wait for the end: on a
    // line whose rate does not matter (a pseudo-terminal) one module answers at every rate, and is one
    // record with the rates it answered at, not one per rate.
    const bool streaming = plan.bauds.size() == 1;
    std::vector<Found> found;
    bool opened = false;
    for (const QString& baud : plan.bauds) {
        QString why;
        if (!(opened ? session.Reopen(ChoosePort(options.port), baud, &why)
                     : session.Open(ChoosePort(options.port), baud, &why))) {
            if (progress)
                std::fputs("\r\033[K", stderr);
            Message(QStringLiteral("cannot open the port %1 at %2 baud: %3").arg(options.port, baud, why));
            return ExitNoPort;
        }
        opened = true;
        if (session.OnNetwork() && plan.bauds.size() > 1) {
            Message(QStringLiteral(
                "a serial-device server keeps the rate set on the server: scan it at one rate"));
            return ExitUsage;
        }
        // A module's reply begins within its turnaround, so a silent address is over once that has passed;
        // a reply once begun has the whole window of silence to go on in. --timeout stands for both.
        const auto window = options.timeoutGiven ? options.timeout : ScanWindow(baud.toInt());
        const auto turnaround =
            options.timeoutGiven ? std::optional<std::chrono::milliseconds>{} : ScanTurnaround;
        for (const int addr : plan.addresses) {
            if (progress) {
                std::fprintf(stderr, "\r\033[Kscanning %s baud, address %d …", baud.toUtf8().constData(),
                             addr);
                std::fflush(stderr);
            }
            Outcome outcome;
            const auto values =
                ReadModule(session, static_cast<std::uint8_t>(addr), window, &outcome, turnaround);
            // On an echoing line an address where no module sits gives back only the echo.
            const bool silent = outcome.Unanswered();
            if (progress && !silent)
                std::fputs("\r\033[K", stderr);
            if (outcome.portLost) {
                Message(QStringLiteral("scan on %1: %2").arg(PortName(session, options), outcome.message));
                return ExitBadReply;
            }
            if (!values) {
                if (!silent)
                    Message(QStringLiteral("address %1 at %2 baud on %3: %4")
                                .arg(addr)
                                .arg(baud, PortName(session, options), outcome.message));
                continue;
            }
            const std::string json = ValueJson(values->values);
            auto same = std::find_if(found.begin(), found.end(), [&](const Found& f) {
                return f.address == addr && ValueJson(f.values) == json;
            });
            if (same != found.end()) {
                same->bauds << baud;
                continue;
            }
            found.push_back(Found{addr, QStringList{baud}, values->values});
            if (streaming)
                PrintFound(options, found.back());
        }
    }
    if (progress)
        std::fputs("\r\033[K", stderr);
    if (!streaming) {
        for (const Found& f : found) PrintFound(options, f);
    }
    const QString summary =
        QStringLiteral("%1 %2 found in %3 s (%4 addresses at %5 baud)")
            .arg(found.size())
            .arg(found.size() == 1 ? QStringLiteral("module") : QStringLiteral("modules"))
            .arg(static_cast<double>(clock.elapsed()) / 1000.0, 0, 'f', 1)
            .arg(plan.addresses.size())
            .arg(QStringList(plan.bauds.begin(), plan.bauds.end()).join(QLatin1Char(',')));
    if (options.json)
        Message(summary);
    else
        Result(summary.toStdString() + "\n");
    return found.empty() ? ExitBadReply : ExitGood;
}

int RunPorts(const Options& options, const sgpanel::RememberedPort& remembered) {
    // One look at the system's ports for all nine.
    const QStringList tips = sgpanel::DescribeComPorts();
    const bool fromFile = QFileInfo(options.settingsPath).isFile();
    for (int n = 1; n <= 9; ++n) {
        const std::optional<QString> device = sgpanel::ResolveComPort(n);
        // The tip's first line names the device; a USB adapter's latency advice follows on lines of its own.
        const QStringList tipLines = tips.value(n - 1).split(QLatin1Char('\n'));
        const QString tip = tipLines.front();
        const std::optional<sgpanel::UsbAdapter> usb =
            device ? sgpanel::UsbAdapterOf(*device) : std::optional<sgpanel::UsbAdapter>{};
        const QString rule = usb ? sgpanel::LatencyRule(*usb) : QString();
        const QString env = QStringLiteral("SGPANEL_COM%1").arg(n);
        const bool pinned = !qEnvironmentVariable(env.toLatin1().constData()).isEmpty();
        const bool chosen = fromFile && remembered.portIndex == n - 1;
        // The tip begins with the device; what follows it is the description.
        const QString description = device && tip.startsWith(*device)
                                        ? tip.mid(device->size()).remove(QRegularExpression("^ · "))
                                        : tip;
        if (options.json) {
            std::string line =
                "{\"com\":\"COM" + std::to_string(n) +
                "\",\"device\":" + (device ? JsonString(device->toStdString()) : std::string("null")) +
                ",\"description\":" + JsonString(description.toStdString()) +
                ",\"pinned-by\":" + (pinned ? JsonString(env.toStdString()) : std::string("null")) +
                ",\"com.txt\":" + (chosen ? "true" : "false") + ",\"usb-serial\":" +
                (usb && !usb->serial.isEmpty() ? JsonString(usb->serial.toStdString())
                                               : std::string("null")) +
                ",\"latency-timer-ms\":" +
                (usb && usb->latencyMs ? std::to_string(*usb->latencyMs) : std::string("null")) +
                ",\"latency-fix\":" +
                (rule.isEmpty() ? std::string("null") : JsonString(rule.toStdString())) + "}\n";
            Result(line);
            continue;
        }
        QStringList notes;
        if (chosen)
            notes << QStringLiteral("com.txt's choice (%1)").arg(options.settingsPath);
        Result(QStringLiteral("COM%1  %2%3\n")
                   .arg(n)
                   .arg(Shown(device ? tip : QStringLiteral("no device")),
                        notes.isEmpty() ? QString()
                                        : QStringLiteral("  [") + Shown(notes.join(QStringLiteral("; "))) +
                                              QLatin1Char(']'))
                   .toStdString());
        for (const QString& advice : tipLines.mid(1))
            Result(QStringLiteral("      %1\n").arg(Shown(advice)).toStdString());
    }
    return ExitGood;
}

std::optional<std::uint8_t> AddressOfText(const QString& text, int highest) {
    const auto value = sgpanel::ByteFromText(text.toStdString());
    if (!value || *value < 1 || *value > highest)
        return std::nullopt;
    return value;
}

std::optional<std::vector<int>> ParseAddressList(const QString& text) {
    std::vector<int> out;
    const auto number = [](const QString& t) -> std::optional<int> {
        bool ok = false;
        const int v = t.toInt(&ok);
        if (!ok || v < 1 || v > MaxSlaveAddress || t.isEmpty() ||
            !std::all_of(t.begin(), t.end(), [](QChar c) { return c.isDigit(); }))
            return std::nullopt;
        return v;
    };
    for (const QString& item : text.split(QLatin1Char(','))) {
        const QStringList ends = item.split(QLatin1Char('-'));
        if (ends.size() > 2)
            return std::nullopt;
        const auto first = number(ends.front());
        const auto last = number(ends.back());
        if (!first || !last || *last < *first)
            return std::nullopt;
        for (int a = *first; a <= *last; ++a) {
            if (std::find(out.begin(), out.end(), a) == out.end())
                out.push_back(a);
        }
    }
    return out;
}

std::optional<std::vector<QString>> ParseBaudList(const QString& text) {
    std::vector<QString> out;
    if (text == QLatin1String("all")) {
        for (const auto b : sgpanel::BaudTexts)
            out.push_back(QString::fromLatin1(b.data(), static_cast<qsizetype>(b.size())));
        return out;
    }
    for (const QString& item : text.split(QLatin1Char(','))) {
        const std::string b = item.toStdString();
        if (std::find(sgpanel::BaudTexts.begin(), sgpanel::BaudTexts.end(), b) == sgpanel::BaudTexts.end())
            return std::nullopt;
        if (std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
    }
    return out;
}

}  // namespace sgctl
