#include "cli/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QElapsedTimer>
#include <QStringList>

#include "protocol/reply.h"
#include "protocol/requests.h"

namespace sgctl {

using namespace std::chrono_literals;
using sgpanel::Field;

namespace {

// Time a module takes between the end of a request and the start of its reply, with a USB adapter's
// latency on both sides. Generous for the module; the scan's pace is bounded by it.
constexpr std::chrono::milliseconds ScanTurnaround{30};
// The longest exchange a scan makes: an 8-byte read request and its 33-byte reply.
constexpr int ScanExchangeBytes = 8 + 33;
// A byte on the line at 8N1: start bit, 8 data bits, stop bit.
constexpr int BitsPerByte = 10;
// Modbus leaves a broadcast unanswered; the master gives the modules this long to carry it out before it
// sends the next request.
constexpr std::chrono::milliseconds BroadcastTurnaround{100};

void Message(const QString& text) {
    std::fprintf(stderr, "sgctl: %s\n", text.toUtf8().constData());
}

void Result(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string AddressText(std::uint8_t addr) {
    return std::to_string(addr);
}

// Opens the port as the options say; reports and returns false when it cannot.
bool OpenPort(Session& session, const Options& options, const QString& baud) {
    QString why;
    if (session.Open(ChoosePort(options.port), baud, &why))
        return true;
    Message(QStringLiteral("cannot open the port %1: %2").arg(options.port, why));
    return false;
}

int Failure(const Outcome& outcome, const QString& what) {
    Message(what + QStringLiteral(": ") + outcome.message);
    return ExitBadReply;
}

// A read at `addr`; the module's values when the reply was good.
std::optional<ModuleRead> ReadModule(Session& session, std::uint8_t addr, std::chrono::milliseconds silence,
                                     Outcome* outcome) {
    const auto request = sgpanel::BuildReadAllRequest(AddressText(addr));
    *outcome = session.Exchange(*request, silence);
    return ReadOfReply(*outcome);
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
    return ModuleRead{ModuleValues{state.fields, state.OutState}, std::move(*registers)};
}

std::chrono::milliseconds ScanWindow(int baud) {
    const auto lineTime = std::chrono::microseconds(1'000'000LL * ScanExchangeBytes * BitsPerByte / baud);
    return std::chrono::ceil<std::chrono::milliseconds>(lineTime) + ScanTurnaround;
}

int RunRead(const Options& options) {
    Session session(options.trace);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    Outcome outcome;
    const auto values = ReadModule(session, options.addr, options.timeout, &outcome);
    if (!values)
        return Failure(outcome, QStringLiteral("read at address %1").arg(options.addr));
    Result(options.json ? ValueJson(values->values) + "\n" : ValueLines(values->values));
    return ExitGood;
}

int RunSet(const Options& options, const Assignments& given) {
    Session session(options.trace);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    Outcome outcome;
    const auto now = ReadModule(session, options.addr, options.timeout, &outcome);
    if (!now)
        return Failure(outcome, QStringLiteral("read before the set at address %1").arg(options.addr));

    sgpanel::PanelState state = sgpanel::ParseReadReply(outcome.received, sgpanel::PanelState{});
    // A baud code the panel's list does not hold stays as the module has it unless a baud is given: the
    // set must not move the module to another rate by accident.
    state.staged.BaudCode = static_cast<std::int16_t>(now->registers[12]);

    std::optional<bool> output;
    bool registersGiven = given.empty();
    sgpanel::PanelFields fields = state.fields;
    for (const auto& [name, value] : given) {
        if (name == "output") {
            output = value == "on";
        } else if (name == "baud") {
            fields.Combo6 = value;
            registersGiven = true;
        } else {
            fields[*FieldOfName(name)] = value;
            registersGiven = true;
        }
    }

    const sgpanel::NormaliseResult normalised = sgpanel::NormaliseFields(fields);
    if (normalised.failed) {
        Message(QStringLiteral("%1 holds no number; nothing written")
                    .arg(QString::fromUtf8(sgpanel::FieldName(*normalised.failed).data())));
        return ExitUsage;
    }
    const auto staged = sgpanel::StageRegisters(normalised.fields, state.staged);
    const auto request = staged ? sgpanel::BuildSetAllRequest(AddressText(options.addr), *staged)
                                : std::optional<sgpanel::RequestBody>{};
    if (registersGiven && !request) {
        Message(
            QStringLiteral("the values give a register outside 0 … 65535 (a negative pwm-duty); nothing "
                           "written"));
        return ExitUsage;
    }

    ModuleValues after{normalised.fields,
                       output ? static_cast<std::int16_t>(*output ? 1 : 0) : now->values.OutState};
    // The output before the fields: a new device baud among them takes effect once the module has
    // answered, so nothing may follow it at the old rate.
    if (output) {
        const auto outputRequest = sgpanel::BuildOutputRequest(AddressText(options.addr), after.OutState);
        outcome = session.Exchange(*outputRequest, options.timeout);
        if (!outcome.Good())
            return Failure(outcome, QStringLiteral("output at address %1").arg(options.addr));
    }
    if (registersGiven) {
        for (const std::string_view name : ParameterNames) {
            if (name == "baud" || name == "output")
                continue;
            const auto it =
                std::find_if(given.begin(), given.end(), [&](const auto& a) { return a.first == name; });
            const std::string before = it != given.end() ? it->second : ValueText(now->values, name);
            const std::string result = ValueText(after, name);
            if (!SameNumber(before, result)) {
                Message(QStringLiteral("%1=%2 → %3%4")
                            .arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                                 QString::fromStdString(before), QString::fromStdString(result),
                                 it != given.end() ? QString() : QStringLiteral(" (as the module had it)")));
            }
        }
        outcome = session.Exchange(*request, options.timeout);
        if (!outcome.Good())
            return Failure(outcome, QStringLiteral("set at address %1").arg(options.addr));
    }
    Result(options.json ? ValueJson(after) + "\n" : ValueLines(after));
    return ExitGood;
}

int RunOutput(const Options& options, bool on) {
    Session session(options.trace);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    const auto request = sgpanel::BuildOutputRequest(AddressText(options.addr), on ? 1 : 0);
    const Outcome outcome = session.Exchange(*request, options.timeout);
    if (!outcome.Good())
        return Failure(outcome, QStringLiteral("output at address %1").arg(options.addr));
    Result(options.json ? std::string("{\"output\":") + JsonString(on ? "on" : "off") + "}\n"
                        : std::string("output=") + (on ? "on" : "off") + "\n");
    return ExitGood;
}

int RunAddress(const Options& options, std::uint8_t newAddress) {
    Session session(options.trace);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    const auto request = sgpanel::BuildAddressChangeRequest(AddressText(newAddress));
    Outcome outcome = session.Broadcast(*request, BroadcastTurnaround);
    if (!outcome.Good())
        return Failure(outcome, QStringLiteral("address change"));
    const auto values = ReadModule(session, newAddress, options.timeout, &outcome);
    if (!values)
        return Failure(outcome, QStringLiteral("no module confirms the new address %1").arg(newAddress));
    Result(options.json ? "{\"address\":" + std::to_string(newAddress) + "}\n"
                        : "address=" + std::to_string(newAddress) + "\n");
    return ExitGood;
}

int RunScan(const Options& options, const ScanPlan& plan) {
    Session session(options.trace);
    const bool progress = ::isatty(STDERR_FILENO) == 1 && !options.trace;
    QElapsedTimer clock;
    clock.start();
    int found = 0;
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
        const auto window = options.timeoutGiven ? options.timeout : ScanWindow(baud.toInt());
        for (const int addr : plan.addresses) {
            if (progress) {
                std::fprintf(stderr, "\r\033[Kscanning %s baud, address %d …", baud.toUtf8().constData(),
                             addr);
                std::fflush(stderr);
            }
            Outcome outcome;
            const auto values = ReadModule(session, static_cast<std::uint8_t>(addr), window, &outcome);
            const bool silent = !outcome.portLost && outcome.fault == sgpanel::ReplyFault::Silence;
            if (progress && !silent)
                std::fputs("\r\033[K", stderr);
            if (outcome.portLost) {
                Message(QStringLiteral("scan: %1").arg(outcome.message));
                return ExitBadReply;
            }
            if (!values) {
                if (!silent)
                    Message(QStringLiteral("address %1 at %2 baud: %3").arg(addr).arg(baud, outcome.message));
                continue;
            }
            ++found;
            if (options.json) {
                Result("{\"address\":" + std::to_string(addr) + ",\"line-baud\":" +
                       JsonString(baud.toStdString()) + ",\"fields\":" + ValueJson(values->values) + "}\n");
            } else {
                Result("address " + std::to_string(addr) + " at " + baud.toStdString() +
                       " baud: " + ValueLine(values->values) + "\n");
            }
        }
    }
    if (progress)
        std::fputs("\r\033[K", stderr);
    const QString summary =
        QStringLiteral("%1 %2 found in %3 s (%4 addresses at %5 baud)")
            .arg(found)
            .arg(found == 1 ? QStringLiteral("module") : QStringLiteral("modules"))
            .arg(static_cast<double>(clock.elapsed()) / 1000.0, 0, 'f', 1)
            .arg(plan.addresses.size())
            .arg(QStringList(plan.bauds.begin(), plan.bauds.end()).join(QLatin1Char(',')));
    if (options.json)
        Message(summary);
    else
        Result(summary.toStdString() + "\n");
    return found > 0 ? ExitGood : ExitBadReply;
}

std::optional<std::vector<int>> ParseAddressList(const QString& text) {
    std::vector<int> out;
    const auto number = [](const QString& t) -> std::optional<int> {
        bool ok = false;
        const int v = t.toInt(&ok);
        if (!ok || v < 1 || v > 247 || t.isEmpty() ||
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
