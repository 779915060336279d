#include "cli/station.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "protocol/requests.h"

namespace sgctl {

using namespace std::chrono_literals;

namespace {

// How often the station asks whether a unit has come or gone: a few times a second, so an operator who
// puts a unit on sees it taken at once, while a read and its silence fit well inside one round.
constexpr std::chrono::milliseconds PollInterval{250};
// A unit counts as taken off the line once this many rounds in a row found it silent: one reply lost to
// a bad contact must not start the next unit on a unit that is still there.
constexpr int SilentRoundsGone = 2;
// Modbus leaves a broadcast unanswered; the modules get this long to carry it out.
constexpr std::chrono::milliseconds BroadcastTurnaround{100};

constexpr std::size_t OutputRegister = 13;

// Ctrl+C: the first lets the unit in hand be finished and recorded, then the station stops; the second
// stops it at once (the record file holds only whole records either way).
volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) {
    interrupted = 1;
    ::signal(SIGINT, SIG_DFL);
}

QString Words(const std::string& text) {
    return QString::fromStdString(text);
}

// The registers each parameter lives in: the frequency spans two, high word first.
std::vector<std::size_t> RegistersOf(std::string_view name) {
    struct Place {
        std::string_view name;
        std::size_t first, count;
    };
    static constexpr Place Places[] = {
        {"pwm-volt", 0, 1},    {"pwm-freq", 1, 2},   {"pwm-duty", 3, 1},   {"pulse-dt", 4, 1},
        {"pulse-ht", 5, 1},    {"pulse-lt", 6, 1},   {"pulse-num", 7, 1},  {"volt-source", 8, 1},
        {"curr-source", 9, 1}, {"sine-freq", 10, 1}, {"work-mode", 11, 1}, {"baud", 12, 1},
        {"output", 13, 1},
    };
    for (const Place& p : Places) {
        if (p.name == name) {
            std::vector<std::size_t> regs;
            for (std::size_t r = p.first; r < p.first + p.count; ++r) regs.push_back(r);
            return regs;
        }
    }
    return {};
}

// --- The station's few exchanges, each one request and its judged reply. ---

std::optional<ModuleRegisters> ReadRegisters(Session& session, std::uint8_t addr,
                                             std::chrono::milliseconds silence, Outcome* outcome) {
    const auto request = sgpanel::BuildReadAllRequest(std::to_string(addr));
    *outcome = session.Exchange(*request, silence);
    const auto read = ReadOfReply(*outcome);
    if (!read)
        return std::nullopt;
    ModuleRegisters out{};
    std::copy_n(read->registers.begin(), out.size(), out.begin());
    return out;
}

Outcome WriteRegisters(Session& session, std::uint8_t addr, const sgpanel::SetAllRegisterValues& regs,
                       std::chrono::milliseconds silence) {
    const auto request = sgpanel::BuildSetAllRequest(std::to_string(addr), regs);
    return session.Exchange(*request, silence);
}

Outcome WriteOutput(Session& session, std::uint8_t addr, bool on, std::chrono::milliseconds silence) {
    const auto request = sgpanel::BuildOutputRequest(std::to_string(addr), on ? 1 : 0);
    return session.Exchange(*request, silence);
}

// Waits without blocking the link's events.
void Pause(std::chrono::milliseconds wait) {
    if (wait <= 0ms)
        return;
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    loop.exec();
}

QString BaudText(std::uint16_t code) {
    return QString::fromLatin1(sgpanel::BaudTexts[code].data(),
                               static_cast<qsizetype>(sgpanel::BaudTexts[code].size()));
}

std::string OutcomeReason(const char* step, const Outcome& outcome) {
    return std::string(step) + ": " + outcome.message.toStdString();
}

std::string DifferenceReason(const std::vector<Difference>& differences) {
    std::string out;
    for (const Difference& d : differences) {
        if (!out.empty())
            out += "; ";
        out += d.name + " holds " + d.module + ", wanted " + d.wanted;
    }
    return out;
}

}  // namespace

ModuleValues ValuesOfRegisters(const ModuleRegisters& regs) {
    sgpanel::PanelState state;
    for (std::size_t r = 0; r < regs.size(); ++r)
        state = sgpanel::ApplyReadBack(state, static_cast<int>(r), regs[r]);
    return ModuleValues{state.fields, state.OutState, regs[12]};
}

ModuleRead ReadOfRegisters(const ModuleRegisters& regs) {
    return ModuleRead{ValuesOfRegisters(regs), std::vector<std::uint16_t>(regs.begin(), regs.end())};
}

ModuleRegisters WantedBy(const ModuleRegisters& module, const SetPlan& plan) {
    ModuleRegisters wanted = module;
    if (plan.registers)
        std::copy(plan.registers->begin(), plan.registers->end(), wanted.begin());
    if (plan.output)
        wanted[OutputRegister] = *plan.output ? 1 : 0;
    return wanted;
}

std::vector<std::string> NamesOf(const Assignments& given) {
    std::vector<std::string> names;
    for (const std::string_view name : ParameterNames) {
        if (std::any_of(given.begin(), given.end(), [&](const auto& a) { return a.first == name; }))
            names.emplace_back(name);
    }
    return names;
}

std::vector<Difference> Differences(const ModuleRegisters& module, const ModuleRegisters& wanted,
                                    const std::vector<std::string>& names) {
    const ModuleValues held = ValuesOfRegisters(module);
    const ModuleValues want = ValuesOfRegisters(wanted);
    std::vector<Difference> out;
    for (const std::string_view name : ParameterNames) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            continue;
        const std::vector<std::size_t> regs = RegistersOf(name);
        if (std::all_of(regs.begin(), regs.end(), [&](std::size_t r) { return module[r] == wanted[r]; }))
            continue;
        Difference d{std::string(name), ValueText(held, name), ValueText(want, name)};
        // Two register values the panel shows alike (an output of 2 reads "off"): the register tells them
        // apart.
        if (d.module == d.wanted || d.module.empty()) {
            std::string raw;
            for (const std::size_t r : regs) raw += (raw.empty() ? "" : ",") + std::to_string(module[r]);
            d.module += (d.module.empty() ? "" : " ") + std::string("(register ") +
                        std::to_string(regs.front()) + " = " + raw + ")";
        }
        out.push_back(std::move(d));
    }
    return out;
}

std::string DifferenceLines(const std::vector<Difference>& differences) {
    std::string out;
    for (const Difference& d : differences)
        out += d.name + ": the module holds " + d.module + ", wanted " + d.wanted + "\n";
    return out;
}

namespace {

// The differences as the command prints them: one JSON object, one line each, or in a batch all on the
// line's one result line.
std::string DifferenceResult(const Options& options, const std::vector<Difference>& differences) {
    if (options.json)
        return DifferenceJson(differences) + "\n";
    if (!options.batch)
        return DifferenceLines(differences);
    std::string line;
    for (const Difference& d : differences)
        line +=
            (line.empty() ? "" : "; ") + d.name + ": the module holds " + d.module + ", wanted " + d.wanted;
    return line + "\n";
}

}  // namespace

std::string DifferenceJson(const std::vector<Difference>& differences) {
    std::string out = "{";
    for (const Difference& d : differences) {
        if (out.size() > 1)
            out += ',';
        out += JsonString(d.name) + ":{\"module\":" + JsonString(d.module) +
               ",\"wanted\":" + JsonString(d.wanted) + "}";
    }
    return out + "}";
}

int VerifyWrite(Session& session, const Options& options, std::uint8_t addr,
                const WrittenRegisters& written) {
    // The module answers a new baud at the old rate and then takes the new one.
    if (const auto code = written[12]; code && *code < sgpanel::BaudTexts.size()) {
        const QString baud = BaudText(*code);
        QString why;
        if (baud != options.baud && !session.Reopen(ChoosePort(options.port), baud, &why)) {
            return ReportFailure(options, ExitNoPort,
                                 QStringLiteral("cannot open the port %1 at the new baud %2: %3")
                                     .arg(options.port, baud, why));
        }
    }
    Outcome outcome;
    const auto back = ReadRegisters(session, addr, options.timeout, &outcome);
    if (!back)
        return Failure(session, options, outcome, QStringLiteral("read back at address %1").arg(addr));
    ModuleRegisters wanted = *back;
    std::vector<std::string> names;
    for (const std::string_view name : ParameterNames) {
        bool named = false;
        for (const std::size_t reg : RegistersOf(name)) {
            if (written[reg]) {
                wanted[reg] = *written[reg];
                named = true;
            }
        }
        if (named)
            names.emplace_back(name);
    }
    const std::vector<Difference> differences = Differences(*back, wanted, names);
    if (differences.empty())
        return ExitGood;
    Message(
        QStringLiteral("the module at address %1 acknowledged the write but holds other values").arg(addr));
    Result(DifferenceResult(options, differences));
    return ExitDiffers;
}

int RunVerify(const Options& options, const Assignments& given) {
    std::optional<Session> own;
    Session& session = CommandSession(options, own);
    if (!OpenPort(session, options, options.baud))
        return ExitNoPort;
    Outcome outcome;
    const auto module = ReadRegisters(session, options.addr, options.timeout, &outcome);
    if (!module)
        return Failure(session, options, outcome, QStringLiteral("read at address %1").arg(options.addr));
    const SetPlan plan = PlanSet(ReadOfRegisters(*module), given);
    if (!plan.refusal.empty())
        return ReportFailure(options, ExitUsage, Words(plan.refusal));
    for (const std::string& change : plan.changes) Message(Words(change));
    const std::vector<Difference> differences = Differences(*module, WantedBy(*module, plan), NamesOf(given));
    if (!options.json && differences.empty())
        Result("the module holds the given values\n");
    else
        Result(DifferenceResult(options, differences));
    return differences.empty() ? ExitGood : ExitDiffers;
}

namespace {

// What became of one unit.
struct UnitRecord {
    bool pass = false;
    std::string reason;
    std::optional<ModuleRegisters> values;  // the last good read
    std::set<std::uint8_t> addresses;       // where it may answer now
    double ms = 0;                          // from the start of the read that found it to its record
};

class Station {
public:
    Station(const Options& options, const ProvisionPlan& plan)
        : options_(options), plan_(plan), session_(options.trace) {}

    int Run() {
        if (!OpenPort(session_, options_, options_.baud))
            return ExitNoPort;
        if (!plan_.log.isEmpty()) {
            log_ =
                ::open(plan_.log.toLocal8Bit().constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (log_ < 0) {
                Message(
                    QStringLiteral("%1: %2").arg(plan_.log, QString::fromLocal8Bit(std::strerror(errno))));
                return ExitUsage;
            }
        }
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);

        int status = ExitGood;
        while (!plan_.count || unit_ < *plan_.count) {
            Outcome first;
            std::optional<ModuleRegisters> regs;
            if (!WaitForUnit(&first, &regs))
                break;
            ++unit_;
            const UnitRecord record = Provision(first, regs);
            if (!Record(record)) {
                status = ExitBadReply;
                break;
            }
            if (lost_ || (plan_.count && unit_ >= *plan_.count))
                break;
            if (!WaitUntilGone(record) || (baud_ != options_.baud && !Follow(options_.baud)))
                break;
        }
        if (log_ >= 0)
            ::close(log_);
        const QString summary = QStringLiteral("%1 %2: %3 passed, %4 failed%5")
                                    .arg(unit_)
                                    .arg(unit_ == 1 ? QStringLiteral("unit") : QStringLiteral("units"))
                                    .arg(passed_)
                                    .arg(unit_ - passed_)
                                    .arg(interrupted ? QStringLiteral(" (stopped by Ctrl+C)") : QString());
        if (options_.json)
            Message(summary);
        else
            Result(summary.toStdString() + "\n");
        if (lost_)
            return ExitBadReply;
        if (status != ExitGood)
            return status;
        return passed_ == unit_ ? ExitGood : ExitDiffers;
    }

private:
    // Step 1: asks at the factory address until something answers there. False when stopped.
    bool WaitForUnit(Outcome* outcome, std::optional<ModuleRegisters>* regs) {
        bool told = false;
        while (!interrupted) {
            QElapsedTimer round;
            round.start();
            unitClock_ = round;
            *regs = ReadRegisters(session_, options_.addr, options_.timeout, outcome);
            if (outcome->portLost) {
                Message(
                    QStringLiteral("the line %1: %2").arg(PortName(session_, options_), outcome->message));
                lost_ = true;
                return false;
            }
            if (!outcome->Unanswered())
                return true;
            if (!told) {
                Message(QStringLiteral("waiting for unit %1 at address %2 on %3 …")
                            .arg(unit_ + 1)
                            .arg(options_.addr)
                            .arg(PortName(session_, options_)));
                told = true;
            }
            Pause(PollInterval - std::chrono::milliseconds(round.elapsed()));
        }
        return false;
    }

    // Steps 2 and 3 for the unit that answered `first`.
    UnitRecord Provision(const Outcome& first, const std::optional<ModuleRegisters>& regs) {
        const QElapsedTimer& clock = unitClock_;
        UnitRecord record;
        record.addresses.insert(options_.addr);
        const auto done = [&](std::string reason) {
            record.pass = reason.empty();
            record.reason = std::move(reason);
            record.ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            return record;
        };
        if (!regs)
            return done(OutcomeReason("the first read", first));
        record.values = regs;
        std::uint8_t at = options_.addr;

        // The file's values; the output named by --output is switched last, after the new address.
        Assignments given = plan_.given;
        if (plan_.output)
            given.erase(
                std::remove_if(given.begin(), given.end(), [](const auto& a) { return a.first == "output"; }),
                given.end());
        const SetPlan set = PlanSet(ReadOfRegisters(*regs), given);
        if (!set.refusal.empty())
            return done(set.refusal);
        const ModuleRegisters wanted = WantedBy(*regs, set);
        const std::vector<std::string> names = NamesOf(given);
        Outcome outcome;
        // The output before the fields, as set does: a new baud among them takes effect at their reply.
        if (set.output) {
            outcome = WriteOutput(session_, at, *set.output, options_.timeout);
            if (!outcome.Good())
                return done(OutcomeReason("the output", outcome));
        }
        if (set.registers) {
            outcome = WriteRegisters(session_, at, *set.registers, options_.timeout);
            if (!outcome.Good())
                return done(OutcomeReason("the write", outcome));
            // A new device baud takes effect once the unit has answered: the station follows it for this
            // unit, and goes back to the factory rate for the next.
            const std::uint16_t code = (*set.registers)[12];
            if (code < sgpanel::BaudTexts.size() && BaudText(code) != baud_ && !Follow(BaudText(code)))
                return done("the new baud " + std::string(sgpanel::BaudTexts[code]) +
                            ": the port did not open at it");
        }
        if (!Check(at, wanted, names, "the read-back", &record))
            return done(record.reason);

        if (plan_.newAddress) {
            const auto request = sgpanel::BuildAddressChangeRequest(std::to_string(*plan_.newAddress));
            outcome = session_.Broadcast(*request, BroadcastTurnaround);
            if (!outcome.Good())
                return done(OutcomeReason("the address change", outcome));
            record.addresses.insert(*plan_.newAddress);
            at = *plan_.newAddress;
            if (!Check(at, wanted, names, "the new address " + std::to_string(at), &record))
                return done(record.reason);
            record.addresses = {at};
        }
        if (plan_.output) {
            outcome = WriteOutput(session_, at, *plan_.output, options_.timeout);
            if (!outcome.Good())
                return done(OutcomeReason("the output", outcome));
            ModuleRegisters wanted = *record.values;
            wanted[OutputRegister] = *plan_.output ? 1 : 0;
            if (!Check(at, wanted, {"output"}, "the output", &record))
                return done(record.reason);
        }
        return done({});
    }

    // Reopens the port at `baud`; false when it does not open (the station then stops).
    bool Follow(const QString& baud) {
        QString why;
        if (session_.Reopen(ChoosePort(options_.port), baud, &why)) {
            baud_ = baud;
            return true;
        }
        Message(QStringLiteral("cannot open the port %1 at %2 baud: %3").arg(options_.port, baud, why));
        lost_ = true;
        return false;
    }

    // Reads at `at` and compares with `wanted` over `names`; false with the reason in `record`.
    bool Check(std::uint8_t at, const ModuleRegisters& wanted, const std::vector<std::string>& names,
               const std::string& step, UnitRecord* record) {
        Outcome outcome;
        const auto back = ReadRegisters(session_, at, options_.timeout, &outcome);
        if (!back) {
            record->reason = OutcomeReason(step.c_str(), outcome);
            return false;
        }
        record->values = back;
        const std::vector<Difference> differences = Differences(*back, wanted, names);
        if (!differences.empty()) {
            record->reason = step + ": " + DifferenceReason(differences);
            return false;
        }
        return true;
    }

    // Step 4: the line on standard output and the object in the record file, written whole at once.
    bool Record(const UnitRecord& record) {
        if (record.pass)
            ++passed_;
        const std::uint8_t at = *record.addresses.rbegin();
        std::string json =
            "{\"unit\":" + std::to_string(unit_) + ",\"time\":" +
            JsonString(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString()) +
            ",\"port\":" + JsonString(options_.port.toStdString()) +
            ",\"device\":" + JsonString(session_.DevicePath().toStdString()) +
            ",\"address\":" + std::to_string(at) + ",\"result\":" + (record.pass ? "\"pass\"" : "\"fail\"");
        if (!record.pass)
            json += ",\"reason\":" + JsonString(record.reason);
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", record.ms);
        json += ",\"ms\":" + std::string(ms);
        if (record.values)
            json += ",\"values\":" + ValueJson(ValuesOfRegisters(*record.values));
        json += "}\n";
        if (options_.json)
            Result(json);
        else
            Result("unit " + std::to_string(unit_) + ": " +
                   (record.pass ? "PASS (address " + std::to_string(at) + ", " + ms + " ms)"
                                : "FAIL " + record.reason) +
                   "\n");
        if (log_ < 0)
            return true;
        // One write of the whole line: a record is in the file entirely or not at all, whatever stops the
        // station; fdatasync so a power cut on the line keeps what was recorded.
        const ssize_t n = ::write(log_, json.data(), json.size());
        if (n != static_cast<ssize_t>(json.size()) || ::fdatasync(log_) != 0) {
            Message(QStringLiteral("%1: cannot append the record of unit %2: %3; stopped")
                        .arg(plan_.log)
                        .arg(unit_)
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return false;
        }
        return true;
    }

    // Step 5: until the unit no longer answers where it may. False when stopped.
    bool WaitUntilGone(const UnitRecord& record) {
        Message(QStringLiteral("unit %1 done: take it off the line").arg(unit_));
        int silentRounds = 0;
        while (!interrupted && silentRounds < SilentRoundsGone) {
            QElapsedTimer round;
            round.start();
            bool answered = false;
            for (const std::uint8_t at : record.addresses) {
                Outcome outcome;
                ReadRegisters(session_, at, options_.timeout, &outcome);
                if (outcome.portLost) {
                    Message(
                        QStringLiteral("the line %1: %2").arg(PortName(session_, options_), outcome.message));
                    lost_ = true;
                    return false;
                }
                answered = answered || !outcome.Unanswered();
            }
            silentRounds = answered ? 0 : silentRounds + 1;
            Pause(PollInterval - std::chrono::milliseconds(round.elapsed()));
        }
        return !interrupted;
    }

    const Options& options_;
    const ProvisionPlan& plan_;
    Session session_;
    int log_ = -1;
    int unit_ = 0;
    int passed_ = 0;
    bool lost_ = false;
    QString baud_ = options_.baud;  // the rate the port is open at now
    QElapsedTimer unitClock_;       // started with the read that found the unit in hand
};

}  // namespace

int RunProvision(const Options& options, const ProvisionPlan& plan) {
    return Station(options, plan).Run();
}

}  // namespace sgctl
