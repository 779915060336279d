#include "cli/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QProcess>
#include <QStringList>

#include "cli/parameters.h"
#include "cli/session.h"
#include "cli/shown.h"
#include "cli/verify.h"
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

int Refuse(const Options& options, const QString& text) {
    return ReportFailure(options, ExitUsage, text);
}

// One line's words: --addr N and --verify anywhere among them, then the command and its arguments as
// sgctl takes them on its command line.
int RunLine(Options options, const QStringList& words) {
    QStringList args;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& word = words[i];
        if (word == QLatin1String("--addr") || word.startsWith(QLatin1String("--addr="))) {
            const QString text = word.contains(QLatin1Char('=')) ? word.section(QLatin1Char('='), 1)
                                 : i + 1 < words.size()          ? words[++i]
                                                                 : QString();
            const auto addr = AddressOfText(text, MaxSlaveAddress);
            if (!addr)
                return Refuse(options, QStringLiteral("--addr \"%1\" is not a slave address 1-%2")
                                           .arg(Shown(text))
                                           .arg(MaxSlaveAddress));
            options.addr = *addr;
        } else if (word == QLatin1String("--verify")) {
            options.verify = true;
        } else if (word.startsWith(QLatin1String("--"))) {
            return Refuse(options,
                          QStringLiteral("%1: a batch line takes --addr and --verify only; the other options "
                                         "are the batch's, before the word batch")
                              .arg(word));
        } else {
            args << word;
        }
    }
    const QString name = args.isEmpty() ? QString() : args.takeFirst();
    if (options.verify && name != QLatin1String("set") && name != QLatin1String("output"))
        return Refuse(options, QStringLiteral("--verify belongs to set and output"));
    if (name == QLatin1String("read")) {
        if (!args.isEmpty())
            return Refuse(options, QStringLiteral("read takes no arguments"));
        return RunRead(options);
    }
    if (name == QLatin1String("set") || name == QLatin1String("verify")) {
        Assignments given;
        for (const QString& arg : args) {
            if (const auto refusal = AddAssignment(given, arg.toStdString()))
                return Refuse(options,
                              QString::fromStdString(*refusal) + QStringLiteral("; nothing written"));
        }
        if (given.empty())
            return Refuse(options,
                          QStringLiteral("%1 takes the fields, NAME=VALUE ...; nothing written").arg(name));
        return name == QLatin1String("set") ? RunSet(options, given) : RunVerify(options, given);
    }
    if (name == QLatin1String("output")) {
        if (args.size() != 1 || (args[0] != QLatin1String("on") && args[0] != QLatin1String("off")))
            return Refuse(options, QStringLiteral("output takes on or off"));
        return RunOutput(options, args[0] == QLatin1String("on"));
    }
    return Refuse(
        options,
        name.isEmpty()
            ? QStringLiteral("no command on the line (read, set, verify, output)")
            : QStringLiteral("\"%1\" is no command of a batch (read, set, verify, output)").arg(name));
}

}  // namespace

int RunBatch(const Options& options, const QString& path) {
    std::unique_ptr<std::FILE, FileCloser> file;
    std::FILE* in = stdin;
    if (path != QLatin1String("-")) {
        file.reset(std::fopen(path.toLocal8Bit().constData(), "r"));
        if (!file)
            return ReportFailure(
                options, ExitUsage,
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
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
                : RunLine(lineOptions, QProcess::splitCommand(text));
        if (!device)
            device = session.OpenedIdentity();
        worst = std::max(worst, status);
    }
    if (std::ferror(in))
        worst = std::max(worst, ReportFailure(options, ExitUsage,
                                              QStringLiteral("%1: reading stopped: %2")
                                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno)))));
    return worst;
}

}  // namespace sgctl
