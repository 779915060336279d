#include "cli/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QProcess>
#include <QStringList>

#include "cli/command_table.h"
#include "cli/session.h"
#include "cli/shown.h"
#include "files/safe_open.h"
#include "files/system_reason.h"
#include "serial/device_identity.h"

namespace sgctl {

namespace {

// A command line of a batch is a few dozen bytes; one far longer is none.
constexpr std::size_t MaxLineBytes = 4096;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one line, without its end, from `in`; false when the input has ended. Bytes past MaxLineBytes
// are dropped and `tooLong` says so, so a line without an end cannot take the memory.
bool ReadLine(std::FILE* in, std::string* line, bool* tooLong) {
    line->clear();
    *tooLong = false;
    bool any = false;
    for (int c = std::getc(in); c != EOF; c = std::getc(in)) {
        any = true;
        if (c == '\n')
            return true;
        if (line->size() < MaxLineBytes)
            line->push_back(static_cast<char>(c));
        else
            *tooLong = true;
    }
    return any;
}

// An option a batch line takes: --addr, and the options of a command (--from, --verify, --addrs, ...).
// The others are the whole batch's.
bool LineOption(const QString& name) {
    if (name == QLatin1String("addr"))
        return true;
    const auto& table = CommandTable();
    return std::any_of(table.begin(), table.end(),
                       [&](const Command& c) { return c.options.contains(name); });
}

// One line's words: --addr N and the command's own options anywhere among them, then the command and
// its arguments as sgctl takes them on its command line; run through the command table as there.
int RunLine(Options options, const QStringList& words, bool commandsOnStdin) {
    CommandInput input;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& word = words[i];
        if (!word.startsWith(QLatin1String("--"))) {
            input.args << word;
            continue;
        }
        const QString name = word.mid(2).section(QLatin1Char('='), 0, 0);
        const OptionSpec* option = LineOption(name) ? FindOption(name) : nullptr;
        if (!option)
            return Refuse(options,
                          QStringLiteral("%1: a batch line takes --addr and its command's own options; "
                                         "the other options are the batch's, before the word batch")
                              .arg(word));
        const bool inlineValue = word.contains(QLatin1Char('='));
        if (option->valueName.isEmpty() && inlineValue)
            return Refuse(options, QStringLiteral("--%1 takes no value").arg(name));
        const QString value = option->valueName.isEmpty() ? QString()
                              : inlineValue               ? word.section(QLatin1Char('='), 1)
                              : i + 1 < words.size()      ? words[++i]
                                                          : QString();
        if (name != QLatin1String("addr")) {
            input.options.insert(name, value);
            continue;
        }
        const auto addr = AddressOfText(value, MaxSlaveAddress);
        if (!addr)
            return Refuse(options, QStringLiteral("--addr \"%1\" is not a slave address 1-%2")
                                       .arg(Shown(value))
                                       .arg(MaxSlaveAddress));
        options.addr = *addr;
    }
    const QString name = input.args.isEmpty() ? QString() : input.args.takeFirst();
    const Command* command = FindCommand(name);
    if (!command || !command->notInBatch.isEmpty()) {
        return Refuse(
            options,
            command ? command->notInBatch
            : name.isEmpty()
                ? QStringLiteral("no command on the line (%1)").arg(CommandNames(true))
                : QStringLiteral("\"%1\" is no command of a batch (%2)").arg(name, CommandNames(true)));
    }
    if (const auto refusal = ForeignOption(*command, input))
        return Refuse(options, *refusal);
    if (commandsOnStdin && input.Value(QStringLiteral("from")) == QLatin1String("-"))
        return Refuse(options, QStringLiteral("--from - would read standard input, which holds the batch's "
                                              "commands: give the parameter file by its name"));
    return command->run(options, input);
}

}  // namespace

int RunBatch(const Options& options, const QString& path) {
    std::unique_ptr<std::FILE, FileCloser> file;
    std::FILE* in = stdin;
    if (path != QLatin1String("-")) {
        // By the programs' one rule: a FIFO at the name would hang the batch until someone wrote to it, and
        // a link another user planted would run commands from a file of theirs. A batch fed by another
        // program comes on standard input.
        sgpanel::SafeFile opened = sgpanel::OpenForReading(path);
        if (!opened.Opened())
            return ReportFailure(options, ExitUsage,
                                 QStringLiteral("%1: %2").arg(
                                     path, opened.missing ? sgpanel::SystemReason(ENOENT) : opened.refusal));
        file.reset(::fdopen(opened.fd.Get(), "r"));
        if (!file)
            return ReportFailure(options, ExitUsage,
                                 QStringLiteral("%1: %2").arg(path, sgpanel::SystemReason(errno)));
        opened.fd.Release();
        in = file.get();
    }
    Session session(options.trace);
    Options lineOptions = options;
    lineOptions.session = &session;
    lineOptions.batch = true;
    int worst = ExitGood;
    std::string line;
    bool tooLong = false;
    // The device the batch's port first opened: after the port is lost, only that device is opened again,
    // never another one that has taken its name meanwhile.
    std::optional<sgpanel::DeviceIdentity> device;
    while (ReadLine(in, &line, &tooLong)) {
        const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())).trimmed();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        // Looked at before every line, open or not: the port's loss may not have been noticed yet when its
        // name already leads elsewhere, and the line would open the newcomer on its way.
        const auto now = device ? sgpanel::IdentityOf(session.DevicePath(), nullptr) : std::nullopt;
        const QString other = now ? sgpanel::HowDeviceDiffers(*device, *now) : QString();
        const int status =
            tooLong ? Refuse(lineOptions, QStringLiteral("a line longer than %1 bytes").arg(MaxLineBytes))
            : !other.isEmpty()
                ? ReportFailure(lineOptions, ExitNoPort,
                                QStringLiteral("the port %1 is not the device this batch began with: %2; the "
                                               "line is not run")
                                    .arg(options.port, other))
                : RunLine(lineOptions, QProcess::splitCommand(text), in == stdin);
        if (!device)
            device = session.OpenedIdentity();
        worst = std::max(worst, status);
    }
    if (std::ferror(in))
        worst = std::max(
            worst,
            ReportFailure(options, ExitUsage,
                          QStringLiteral("%1: reading stopped: %2").arg(path, sgpanel::SystemReason(errno))));
    return worst;
}

}  // namespace sgctl
