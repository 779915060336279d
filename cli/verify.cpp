/*
 * Decides whether a module holds the values it should, by comparing registers rather than
 * displayed text. The wanted state starts as a copy of what was read, with the wanted values laid
 * over it, so a register nobody asked about compares equal. RunVerify takes those values from a
 * set plan and writes nothing; VerifyWrite takes them from the registers just written and reads
 * the module back. Both pass the two arrays and a list of parameter names to Differences, and any
 * difference becomes ExitDiffers.
 */
#include "cli/verify.h"

#include <algorithm>

#include "protocol/json_object.h"
#include "protocol/reply.h"
#include "protocol/requests.h"

namespace sgctl {

namespace {

QString Words(const std::string& text) {
    return QString::fromStdString(text);
}

// The registers each parameter lives in: the frequency spans two, high word first.
std::vector<std::size_t> RegistersOf(std::string_view name) {
    const sgpanel::Parameter* p = sgpanel::ParameterNamed(name);
    // An unknown name leaves p null, and the loop tests p before it uses it, so the result is
    // empty. A parameter with reg 4 and count 2 gives 4 and 5.
    std::vector<std::size_t> regs;
    for (std::size_t r = p ? p->reg : 0; p && r < p->reg + p->count; ++r) regs.push_back(r);
    return regs;
}
}  // namespace

std::optional<ModuleRegisters> ReadRegisters(Session& session, std::uint8_t addr,
                                             std::chrono::milliseconds silence, Outcome* outcome) {
    const auto read = ReadModule(session, addr, silence, outcome);
    if (!read)
        return std::nullopt;
    return RegistersOfRead(*read);
}

ModuleRegisters RegistersOfRead(const ModuleRead& read) {
    ModuleRegisters out{};
    // copy_n takes its length from the array and does not check the source, so the read must hold
    // at least RegisterCount registers.
    std::copy_n(read.registers.begin(), out.size(), out.begin());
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
QString BaudText(std::uint16_t code) {
    return QString::fromLatin1(sgpanel::BaudTexts[code].data(),
                               static_cast<qsizetype>(sgpanel::BaudTexts[code].size()));
}
ModuleValues ValuesOfRegisters(const ModuleRegisters& regs) {
    // Starting from a fresh PanelState makes the values depend on these registers alone, not on an
    // earlier read.
    const sgpanel::PanelState state = sgpanel::ApplyReadRegisters(regs, sgpanel::PanelState{});
    return ModuleValues{state.fields, state.OutState, regs[sgpanel::BaudRegister]};
}

ModuleRead ReadOfRegisters(const ModuleRegisters& regs) {
    return ModuleRead{ValuesOfRegisters(regs), std::vector<std::uint16_t>(regs.begin(), regs.end())};
}

ModuleRegisters WantedBy(const ModuleRegisters& module, const SetPlan& plan) {
    // Starting from the module's own registers keeps those the plan leaves out equal on both
    // sides. The output is laid on last and is exactly 0 or 1, so a module holding 2 there differs
    // from a wanted "off".
    ModuleRegisters wanted = module;
    if (plan.registers)
        std::copy(plan.registers->begin(), plan.registers->end(), wanted.begin());
    if (plan.output)
        wanted[sgpanel::OutputRegister] = *plan.output ? 1 : 0;
    return wanted;
}

std::vector<std::string> NamesOf(const Assignments& given) {
    std::vector<std::string> names;
    // Walking ParameterNames instead of the given list fixes the order, and a name given twice is
    // listed once.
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
        // A parameter differs as soon as one of its registers does. A name without registers
        // passes all_of and is skipped, so regs.front() below has an element.
        if (std::all_of(regs.begin(), regs.end(), [&](std::size_t r) { return module[r] == wanted[r]; }))
            continue;
        Difference d{std::string(name), ValueText(held, name), ValueText(want, name)};
        // Two register values the panel shows alike (an output of 2 reads "off"): the register tells them
        // apart.
        if (d.module == d.wanted || d.module.empty()) {
            // The register named is the parameter's first, followed by all its values joined by
            // commas. An output held as 2 with 0 wanted turns "off" into "off (register 13 = 2)".
            std::string raw;
            for (const std::size_t r : regs) {
                if (!raw.empty())
                    raw += ',';
                raw += std::to_string(module[r]);
            }
            if (!d.module.empty())
                d.module += ' ';
            d.module.append("(register ")
                .append(std::to_string(regs.front()))
                .append(" = ")
                .append(raw)
                .append(")");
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
    // The separator goes in only once the line has text, so two differences are joined by one "; "
    // and the result stays a single line.
    std::string line;
    for (const Difference& d : differences)
        line +=
            (line.empty() ? "" : "; ") + d.name + ": the module holds " + d.module + ", wanted " + d.wanted;
    return line + "\n";
}

}  // namespace

std::string DifferenceJson(const std::vector<Difference>& differences) {
    sgpanel::JsonObject out;
    for (const Difference& d : differences)
        out.Add(d.name, sgpanel::JsonObject().Add("module", d.module).Add("wanted", d.wanted));
    return out.Text();
}

int VerifyWrite(Session& session, const Options& options, std::uint8_t addr,
                const WrittenRegisters& written) {
    // The module answers a new baud at the old rate and then takes the new one.
    if (const auto code = written[sgpanel::BaudRegister]; code && *code < sgpanel::BaudTexts.size()) {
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
    // Unwritten registers keep the value just read and cannot show as differences. If only one of
    // a parameter's two registers was written, the parameter is still named, and its other half is
    // taken from the read back.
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
    const FirstRead first = OpenAndRead(options, own, QStringLiteral("read at address %1").arg(options.addr));
    if (!first.module)
        return first.status;
    const ModuleRegisters module = RegistersOfRead(*first.module);
    // The plan is built on the registers just read, so values not given come from the module
    // itself. A refusal ends the command with ExitUsage before anything is compared.
    const SetPlan plan = PlanSet(ReadOfRegisters(module), given);
    if (!plan.refusal.empty())
        return ReportFailure(options, ExitUsage, Words(plan.refusal));
    for (const std::string& change : plan.changes) Message(Words(change));
    // The plan may carry the whole block of registers, so NamesOf narrows the comparison to the
    // parameters that were given.
    const std::vector<Difference> differences = Differences(module, WantedBy(module, plan), NamesOf(given));
    // With JSON the sentence is left out and an empty object is printed when all is equal, so a
    // program reading the result gets JSON either way.
    if (!options.json && differences.empty())
        Result("the module holds the given values\n");
    else
        Result(DifferenceResult(options, differences));
    return differences.empty() ? ExitGood : ExitDiffers;
}
}  // namespace sgctl
