#pragma once

// sgctl provision: the station's engine (station/) with its lines on standard output and standard error,
// the unit ids from a file, a FIFO or standard input, and Ctrl+C / SIGTERM.

#include "station/station.h"

namespace sgctl {

int RunProvision(const Options& options, const ProvisionPlan& plan);

}  // namespace sgctl
