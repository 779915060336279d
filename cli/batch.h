#pragma once

// sgctl batch: commands read one per line and run through one open port, each answered by one line of
// standard output as soon as it is done. For scripts that would otherwise start sgctl, and load Qt, once
// per command. The commands are sgctl's own; the batch adds the reading, the line grammar and the status.

#include <QString>

#include "cli/commands.h"

namespace sgctl {

// Runs the lines of the file at `path` (- for standard input) as they are read: each a command of the
// command table that a batch runs (read, set, verify, output, address, scan) with its words and its own
// options as on the command line, and an optional --addr N; blank lines and lines starting with # are
// skipped. A line that fails is reported on its own result line and the next runs. Returns the highest
// exit status of the lines (ExitGood when there are none), or ExitUsage when the file cannot be read.
int RunBatch(const Options& options, const QString& path);

}  // namespace sgctl
