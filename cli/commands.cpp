#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>

#include "cli/shown.h"
#include "cli/verify.h"
#include "protocol/frame.h"
#include "protocol/json_object.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "serial/com_ports.h"
#include "serial/usb_adapters.h"

namespace sgctl {

using namespace std::chrono_literals;
using sgpanel::Field;

namespace {

// Time a prompt module takes between the end of a request and the start of its reply, with a USB
// adapter's latency on both sides. Modbus sets no turnaround (a master's response timeout is the
// application's), so this only paces the scan's first pass at a silent address; slower modules show
// themselves by bytes that come late, and are asked again with the whole --timeout.
constexpr std::chrono::milliseconds ScanTurnaround{30};

std::string AddressText(std::uint8_t addr) {
    return std::to_string(addr);
}

}  // namespace

std::optional<ModuleRead> ReadModule(Session& session, std::uint8_t addr, std::chrono::milliseconds silence,
                                     Outcome* outcome, std::optional<std::chrono::milliseconds> turnaround) {
    const auto request = sgpanel::BuildReadAllRequest(AddressText(addr));
    *outcome = session.Exchange(*request, silence, turnaround);
    return ReadOfReply(*outcome);
}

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
        Result(sgpanel::JsonObject().Add("error", text.toStdString()).Add("status", status).Text() + "\n");
    } else {
        Result("error: " + Shown(text).toStdString() + "\n");
    }
    return status;
}

namespace {

// Switches the output and makes sure the module answered. The reply to the write is an exact copy of the
// request, just as an echoing adapter's echo is: while the line's echo is not known, a read of register 13
// goes first, and its reply (which no echo can pass for) shows whether the line echoes. The write then
// goes out on a line whose echo is known, and nothing is written while a reply may still be coming.
// Whether the module holds the state asked for is --verify's question. ExitGood, or the failure told.
int SwitchOutput(Session& session, const Options& options, bool on) {
    const QString what = QStringLiteral("output at address %1").arg(options.addr);
    if (session.Echo() == sgpanel::LineEcho::Unknown) {
        const auto read = sgpanel::BuildReadOutputRequest(AddressText(options.addr));
        const Outcome probe = session.Exchange(*read, options.timeout);
        if (!probe.Good())
            return Failure(
                session, options, probe,
                what + QStringLiteral(" is not switched: the read of register %1 that shows whether "
                                      "the line echoes got no good reply, so a copy of the write "
                                      "could not be told from its echo")
                           .arg(sgpanel::OutputRegister));
    }
    const auto request = sgpanel::BuildOutputRequest(AddressText(options.addr), on ? 1 : 0);
    const Outcome outcome = session.Exchange(*request, options.timeout);
    if (!outcome.Good() || outcome.mayBeEcho)
        return Failure(session, options, outcome, what);
    return ExitGood;
}

}  // namespace

std::optional<ModuleRead> ReadOfReply(const Outcome& outcome) {
    if (!outcome.Good())
        return std::nullopt;
    if (outcome.registers.size() != sgpanel::RegisterCount)
        return std::nullopt;
    const std::vector<std::uint16_t>& registers = outcome.registers;
    const sgpanel::PanelState state = sgpanel::ApplyReadRegisters(registers, sgpanel::PanelState{});
    const std::uint16_t baudCode = registers[sgpanel::BaudRegister];
    return ModuleRead{ModuleValues{state.fields, state.OutState, baudCode}, registers};
}

FirstRead OpenAndRead(const Options& options, std::optional<Session>& own, const QString& what) {
    FirstRead first{CommandSession(options, own), std::nullopt};
    if (!OpenPort(first.session, options, options.baud)) {
        first.status = ExitNoPort;
        return first;
    }
    Outcome outcome;
    first.module = ReadModule(first.session, options.addr, options.timeout, &outcome);
    if (!first.module)
        first.status = Failure(first.session, options, outcome, what);
    return first;
}

int RunRead(const Options& options) {
    std::optional<Session> own;
    const FirstRead first = OpenAndRead(options, own, QStringLiteral("read at address %1").arg(options.addr));
    const std::optional<ModuleRead>& values = first.module;
    if (!values)
        return first.status;
    Result(options.json    ? ValueJson(values->values) + "\n"
           : options.batch ? ValueLine(values->values) + "\n"
                           : ValueLines(values->values));
    return ExitGood;
}

SetPlan PlanSet(const ModuleRead& now, const Assignments& given) {
    using sgpanel::Field;

    SetPlan plan;
    plan.after = now.values;
    sgpanel::SetAllRegisterValues registers{};
    std::copy_n(now.registers.begin(), registers.size(), registers.begin());

    // The named fields are normalised among the start defaults, never among the module's own values: a
    // value the module holds outside a field's range must neither be pulled in nor stop the set.
    sgpanel::PanelFields named = sgpanel::ApplyStartDefaults({});
    named.baud = std::string(sgpanel::BaudTexts[0]);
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
        // The registers the field is written to (the frequency spans two).
        const sgpanel::Parameter& place = sgpanel::ParameterOf(field);
        std::copy_n(values->begin() + static_cast<std::ptrdiff_t>(place.reg), place.count,
                    registers.begin() + static_cast<std::ptrdiff_t>(place.reg));
        plan.after.fields[field] = normalised.fields[field];
    }
    if (baudCode) {
        registers[sgpanel::BaudRegister] = *baudCode;
        plan.after.baudCode = *baudCode;
        plan.after.fields.baud = *baudCode < sgpanel::BaudTexts.size()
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
    const FirstRead first =
        OpenAndRead(options, own, QStringLiteral("read before the set at address %1").arg(options.addr));
    const std::optional<ModuleRead>& now = first.module;
    if (!now)
        return first.status;
    Session& session = first.session;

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
        const Outcome outcome = session.Exchange(*request, options.timeout);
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
            written[sgpanel::OutputRegister] = static_cast<std::uint16_t>(plan.after.OutState);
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
        written[sgpanel::OutputRegister] = on ? 1 : 0;
        if (const int status = VerifyWrite(session, options, options.addr, written); status != ExitGood)
            return status;
    }
    Result(options.json ? sgpanel::JsonObject().Add("output", on ? "on" : "off").Text() + "\n"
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
    Result(options.json ? sgpanel::JsonObject().Add("address", newAddress).Text() + "\n"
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

// A found module as the scan prints it, without the line's end.
std::string FoundText(const Options& options, const Found& f) {
    if (options.json) {
        sgpanel::JsonArray rates;
        for (const QString& b : f.bauds) rates.Add(b.toStdString());
        return sgpanel::JsonObject()
            .Add("address", f.address)
            .Add("line-baud", f.bauds.front().toStdString())
            .Add("line-bauds", rates)
            .AddRaw("fields", ValueJson(f.values))
            .Text();
    }
    return "address " + std::to_string(f.address) + " at " + f.bauds.join(QLatin1Char(',')).toStdString() +
           " baud: " + ValueLine(f.values);
}

}  // namespace

namespace {

// The addresses a scan must ask again with the whole --timeout: those whose late bytes came during the
// first pass. A whole late reply names its address; garbled bytes (a slow answer that collided with the
// next request on a 2-wire bus, or one cut between two waits) stand for every address asked within the
// --timeout before they came.
class LateWatch {
public:
    explicit LateWatch(std::chrono::milliseconds timeout) : timeout_(timeout) { clock_.start(); }
    void Asked(int addr) { asked_.emplace_back(addr, clock_.elapsed()); }
    void WholeFrom(int addr) { Add(addr); }
    void Garbled() {
        const qint64 now = clock_.elapsed();
        for (const auto& [addr, at] : asked_) {
            if (now - at <= timeout_.count())
                Add(addr);
        }
    }
    const std::vector<int>& Suspects() const { return suspects_; }
    bool Named(int addr) const { return std::find(named_.begin(), named_.end(), addr) != named_.end(); }
    void NameWhole(int addr) {
        if (!Named(addr))
            named_.push_back(addr);
    }

private:
    void Add(int addr) {
        if (std::find(suspects_.begin(), suspects_.end(), addr) == suspects_.end())
            suspects_.push_back(addr);
    }
    std::chrono::milliseconds timeout_;
    QElapsedTimer clock_;
    std::vector<std::pair<int, qint64>> asked_;
    std::vector<int> suspects_;
    std::vector<int> named_;  // addresses a whole late reply came from
};

// What the late bytes of a first pass show, cut by the one sorting's segments: a whole read answer (the
// reply of as many registers as the scan asks, or its exception) names its address; other whole frames
// (another unit's traffic, a write's reply) show nothing of any address; loose bytes are garbled.
void NoteLate(LateWatch& watch, std::span<const std::uint8_t> read, std::span<const std::uint8_t> bytes) {
    for (const sgpanel::Segment& seg : sgpanel::Segments(bytes)) {
        const auto frame = bytes.subspan(seg.offset, seg.length);
        if (!seg.whole) {
            watch.Garbled();
            continue;
        }
        if (sgpanel::LateReadAnswer(read, frame)) {
            watch.WholeFrom(frame[0]);
            watch.NameWhole(frame[0]);
        }
    }
}

}  // namespace

int RunScan(const Options& options, const ScanPlan& plan) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    const bool progress = ::isatty(STDERR_FILENO) == 1 && !options.trace;
    QElapsedTimer clock;
    clock.start();
    // At one rate each module is printed as it is found. At several, the records wait for the end: on a
    // line whose rate does not matter (a pseudo-terminal) one module answers at every rate, and is one
    // record with the rates it answered at, not one per rate. A batch's scan is one line, at the end.
    const bool streaming = plan.bauds.size() == 1 && !options.batch;
    std::vector<Found> found;
    const auto clearProgress = [&] {
        if (progress)
            std::fputs("\r\033[K", stderr);
    };
    // A batch's port is open at the batch's rate, and is left so for its next lines, however the scan
    // ends. When that open fails the next line opens it again, and says so if it cannot.
    QString rateNow = session.IsOpen() ? options.baud : QString();
    const auto batchRate = qScopeGuard([&] {
        QString why;
        if (options.session && session.IsOpen() && rateNow != options.baud)
            session.Reopen(ChoosePort(options.port), options.baud, &why);
    });
    for (const QString& baud : plan.bauds) {
        QString why;
        if (rateNow != baud && !(session.IsOpen() ? session.Reopen(ChoosePort(options.port), baud, &why)
                                                  : session.Open(ChoosePort(options.port), baud, &why))) {
            clearProgress();
            return ReportFailure(
                options, ExitNoPort,
                QStringLiteral("cannot open the port %1 at %2 baud: %3").arg(options.port, baud, why));
        }
        rateNow = baud;
        if (session.OnNetwork() && plan.bauds.size() > 1)
            return ReportFailure(
                options, ExitUsage,
                QStringLiteral(
                    "a serial-device server keeps the rate set on the server: scan it at one rate"));
        // Records a good read at `addr`; false when the same module was found at another rate already.
        const auto take = [&](int addr, const ModuleRead& values) {
            const std::string json = ValueJson(values.values);
            auto same = std::find_if(found.begin(), found.end(), [&](const Found& f) {
                return f.address == addr && ValueJson(f.values) == json;
            });
            if (same != found.end()) {
                same->bauds << baud;
                return;
            }
            found.push_back(Found{addr, QStringList{baud}, values.values});
            if (streaming) {
                clearProgress();
                Result(FoundText(options, found.back()) + "\n");
            }
        };
        const auto asked = [&](int addr) {
            return std::find(plan.addresses.begin(), plan.addresses.end(), addr) != plan.addresses.end();
        };
        const auto foundHere = [&](int addr) {
            return std::any_of(found.begin(), found.end(),
                               [&](const Found& f) { return f.address == addr && f.bauds.contains(baud); });
        };

        // First pass: a silent address is over once the request's line time and a prompt module's
        // turnaround have passed without a byte of its reply; a reply once begun has the whole --timeout.
        LateWatch watch(options.timeout);
        // Any address's read: late answers are told by their shape, not their unit.
        const sgpanel::Frame anyRead = [] {
            const auto body = sgpanel::BuildReadAllRequest("1");
            return sgpanel::AddCrc16(body->buffer, body->lastIndex);
        }();
        const auto firstByte =
            session.OnNetwork() ? std::optional<std::chrono::milliseconds>{} : ScanTurnaround;
        for (const int addr : plan.addresses) {
            if (progress) {
                std::fprintf(stderr, "\r\033[Kscanning %s baud, address %d …", baud.toUtf8().constData(),
                             addr);
                std::fflush(stderr);
            }
            Outcome outcome;
            watch.Asked(addr);
            const auto values =
                ReadModule(session, static_cast<std::uint8_t>(addr), options.timeout, &outcome, firstByte);
            if (outcome.portLost) {
                clearProgress();
                return ReportFailure(
                    options, ExitBadReply,
                    QStringLiteral("scan on %1: %2").arg(PortName(session, options), outcome.message));
            }
            NoteLate(watch, anyRead, outcome.drained);
            for (std::size_t i = 0; i < outcome.asideFrames.size(); ++i) {
                const sgpanel::AsideFrame& f = outcome.asideFrames[i];
                if (f.part == sgpanel::AsidePart::Whole &&
                    sgpanel::LateReadAnswer(anyRead, outcome.asideBytes[i])) {
                    watch.WholeFrom(f.unit);
                    watch.NameWhole(f.unit);
                }
            }
            if (values) {
                take(addr, *values);
                continue;
            }
            // On an echoing line an address where no module sits gives back only the echo.
            if (outcome.Unanswered())
                continue;
            using sgpanel::ReplyFault;
            const bool garbled = outcome.fault == ReplyFault::WrongLength ||
                                 outcome.fault == ReplyFault::BadChecksum ||
                                 outcome.fault == ReplyFault::Malformed;
            // A whole answer of this unit's that is no good read is asked again, to be told.
            if (garbled)
                watch.Garbled();
            else
                watch.WholeFrom(addr);
        }
        // The last addresses' late replies come after the pass: given the --timeout to arrive.
        NoteLate(watch, anyRead, session.Drain(options.timeout));

        // Second pass: the whole --timeout at every address late or garbled bytes point to.
        for (const int addr : watch.Suspects()) {
            if (!asked(addr) || foundHere(addr))
                continue;
            if (progress) {
                std::fprintf(stderr, "\r\033[Kscanning %s baud, address %d again with the whole --timeout …",
                             baud.toUtf8().constData(), addr);
                std::fflush(stderr);
            }
            Outcome outcome;
            const auto values =
                ReadModule(session, static_cast<std::uint8_t>(addr), options.timeout, &outcome);
            if (outcome.portLost) {
                clearProgress();
                return ReportFailure(
                    options, ExitBadReply,
                    QStringLiteral("scan on %1: %2").arg(PortName(session, options), outcome.message));
            }
            if (values) {
                take(addr, *values);
                continue;
            }
            clearProgress();
            if (outcome.Unanswered() && watch.Named(addr)) {
                Message(
                    QStringLiteral("address %1 at %2 baud on %3 answered, but later than the --timeout of %4 "
                                   "ms: scan again with a longer --timeout")
                        .arg(addr)
                        .arg(baud, PortName(session, options))
                        .arg(options.timeout.count()));
            } else if (!outcome.Unanswered()) {
                Message(QStringLiteral("address %1 at %2 baud on %3: %4")
                            .arg(addr)
                            .arg(baud, PortName(session, options), outcome.message));
            }
            // Bytes too late even for the whole --timeout are no one's now.
            session.Drain(std::chrono::milliseconds(0));
        }
    }
    clearProgress();
    const QString summary =
        QStringLiteral("%1 %2 found in %3 s (%4 addresses at %5 baud)")
            .arg(found.size())
            .arg(found.size() == 1 ? QStringLiteral("module") : QStringLiteral("modules"))
            .arg(static_cast<double>(clock.elapsed()) / 1000.0, 0, 'f', 1)
            .arg(plan.addresses.size())
            .arg(QStringList(plan.bauds.begin(), plan.bauds.end()).join(QLatin1Char(',')));
    if (options.batch) {
        // One line: the modules and the count; with --json one object, the count told beside it.
        if (options.json) {
            sgpanel::JsonArray modules;
            for (const Found& f : found) modules.AddRaw(FoundText(options, f));
            Message(summary);
            Result(sgpanel::JsonObject().Add("modules", modules).Text() + "\n");
        } else {
            std::string line;
            for (const Found& f : found) line += FoundText(options, f) + "; ";
            Result(line + summary.toStdString() + "\n");
        }
        return found.empty() ? ExitBadReply : ExitGood;
    }
    if (!streaming) {
        for (const Found& f : found) Result(FoundText(options, f) + "\n");
    }
    if (options.json)
        Message(summary);
    else
        Result(summary.toStdString() + "\n");
    return found.empty() ? ExitBadReply : ExitGood;
}

int RunPorts(const Options& options, const sgpanel::RememberedPort& remembered, const QString& deviceRoot) {
    // One look at the system's ports for all nine, the one the panel's tooltips are made from.
    const QList<sgpanel::ComPortFacts> ports = sgpanel::LookAtComPorts(deviceRoot);
    const bool fromFile = QFileInfo(options.settingsPath).isFile();
    for (int n = 1; n <= 9; ++n) {
        const sgpanel::ComPortFacts& port = ports.at(n - 1);
        const std::optional<sgpanel::UsbAdapter>& usb = port.usb;
        const QString rule = usb ? sgpanel::LatencyRule(*usb) : QString();
        const bool chosen = fromFile && remembered.portIndex == n - 1;
        const QString description = port.known.join(QStringLiteral(" · "));
        const auto text = [](const QString& t) { return std::optional<std::string>(t.toStdString()); };
        // The driver's own RS-485 state beside the USB facts.
        const sgpanel::ComRs485 rs485 = sgpanel::LookAtComRs485(port);
        const sgpanel::Rs485State state = rs485.state.value_or(sgpanel::Rs485State{});
        const bool on = state.enabled;
        if (options.json) {
            sgpanel::JsonObject line;
            line.Add("com", QStringLiteral("COM%1").arg(n).toStdString())
                .Add("device", port.device ? text(*port.device) : std::nullopt)
                .Add("description", description.toStdString())
                .Add("pinned-by", port.pinnedBy.isEmpty() ? std::nullopt : text(port.pinnedBy))
                .Add("com.txt", chosen)
                .Add("usb-serial", usb && !usb->serial.isEmpty() ? text(usb->serial) : std::nullopt)
                .Add("latency-timer-ms", usb ? usb->latencyMs : std::nullopt)
                .Add("latency-fix", rule.isEmpty() ? std::nullopt : text(rule))
                .Add("rs485", rs485.kind.isEmpty() ? std::nullopt : text(rs485.kind))
                .Add("rs485-polarity", on ? text(sgpanel::PolarityName(state.polarity)) : std::nullopt)
                .Add("rs485-delay-before-ms", on ? std::optional(state.delayBeforeMs) : std::nullopt)
                .Add("rs485-delay-after-ms", on ? std::optional(state.delayAfterMs) : std::nullopt);
            Result(line.Text() + "\n");
            continue;
        }
        QStringList notes;
        if (chosen)
            notes << QStringLiteral("com.txt's choice (%1)").arg(options.settingsPath);
        QStringList parts = port.device ? QStringList{*port.device} + port.known : QStringList{};
        // The driver's word last, after the facts the panel's tooltip has too.
        if (!rs485.text.isEmpty())
            parts << rs485.text;
        const QString tip = port.device ? parts.join(QStringLiteral(" · ")) : QStringLiteral("no device");
        Result(QStringLiteral("COM%1  %2%3\n")
                   .arg(n)
                   .arg(Shown(tip), notes.isEmpty()
                                        ? QString()
                                        : QStringLiteral("  [") + Shown(notes.join(QStringLiteral("; "))) +
                                              QLatin1Char(']'))
                   .toStdString());
        // A USB adapter's latency advice follows on lines of its own.
        if (!port.advice.isEmpty()) {
            for (const QString& advice : port.advice.split(QLatin1Char('\n')))
                Result(QStringLiteral("      %1\n").arg(Shown(advice)).toStdString());
        }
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
