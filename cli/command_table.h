#pragma once

// sgctl's commands as one table: each command's name, synopsis, help, the options it takes and the
// handler that checks its own words and options and runs it. The command line (main.cpp) and a batch
// line (batch.cpp) both look a command up here and call its handler, so a command is taken, refused and
// described the same way wherever it is typed. The options of the whole program (port, rate, address)
// are the callers'; nothing here opens a port by itself.

#include <optional>
#include <vector>

#include <QHash>
#include <QString>
#include <QStringList>

#include "cli/commands.h"

namespace sgctl {

// An option as the help shows it and the command line parses it.
struct OptionSpec {
    QStringList names;    // "h", "help"; the last is the long name the code asks by
    QString valueName;    // empty for a switch
    QString description;  // for an option of some commands only, the help names them before it
    // The value may be left out (--rs485): written after "=" when given, shown as --name[=VALUE].
    bool valueOptional = false;
    QString Name() const { return names.back(); }
};

// Every option of sgctl, in the order the help lists them.
const std::vector<OptionSpec>& OptionTable();
const OptionSpec* FindOption(const QString& name);

// What one command is given: its words after the name, and the options set where it was typed, by long
// name ("" for a switch).
struct CommandInput {
    QStringList args;
    QHash<QString, QString> options;
    bool Has(const QString& name) const { return options.contains(name); }
    QString Value(const QString& name) const { return options.value(name); }
};

// How a command needs the line: the port it talks through, com.txt only (ports), or neither (records).
enum class PortUse { Required, SettingsOnly, None };

struct Command {
    QString name;
    QString synopsis;       // what follows "sgctl" and the common options
    QString help;           // paragraphs, one "\n" between them; wrapped when shown
    QStringList options{};  // the options of its own, besides the common ones
    PortUse port = PortUse::Required;
    // Why a batch line does not run it; empty when it does.
    QString notInBatch{};
    // provision reads --log itself: without --records it is the records' file for this release.
    bool ownsLog = false;
    int (*run)(const Options& options, const CommandInput& input) = nullptr;
};

// Every command, in the order the help and the refusals list them.
const std::vector<Command>& CommandTable();
const Command* FindCommand(const QString& name);

// The refusal of an option among `given` that belongs to other commands than `command`
// ("--verify belongs to set and output"); no value when every one is the command's.
std::optional<QString> ForeignOption(const Command& command, const CommandInput& given);

// "read, set, verify, …": the names of every command, or of those a batch line runs.
QString CommandNames(bool batchOnly);

// A usage error: told on standard error with the pointer to the help, or as a batch line's result.
int Refuse(const Options& options, const QString& text);

// The longest line the help prints; every text of it is wrapped by WrapText to this width.
inline constexpr qsizetype HelpColumns = 99;

// `lead` as it stands, then the words of `text` (split at blanks) filled into lines of at most
// HelpColumns characters; every line after the first begins with `hang` blanks. A word longer than a
// line stands alone on its own. "\n" in `text` ends a paragraph: the next follows a blank line, after
// `hang` blanks. The texts are ASCII, so a character is a column.
QString WrapText(const QString& lead, const QString& text, qsizetype hang);

// sgctl --help, and sgctl COMMAND --help.
QString ProgramHelp();
QString CommandHelp(const Command& command);

}  // namespace sgctl
