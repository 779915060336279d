#pragma once

// The production station: units given their parameters one after another, each checked and recorded
// (provision). Built on the Session, the panel's codec and the comparison of verify.h; the station adds
// the loop and the record, never a judgement of its own of the bytes on the line.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/records.h"
#include "cli/verify.h"

namespace sgctl {

struct ProvisionPlan {
    Assignments given;  // from the parameter file, checked by RefuseValue
    std::optional<std::uint8_t> newAddress;
    std::optional<bool> output;
    std::optional<int> count;  // units to provision; without it, until Ctrl+C
    QString records;           // the record file; empty: none
    QString parameterFile;     // the parameter file's name as given, and the SHA-256 of its bytes
    QString parameterSha256;
    QString unitIdFrom;     // one unit id a line from this file ("-": standard input); empty: no ids
    QString unitIdPattern;  // what a unit id must match whole; empty: 1 … 64 printable characters
    QString station;        // the station's name in every record
    QString operatorName;   // empty: none recorded
    // What is made and for whom, on every record: --part-number and --revision, else the parameter
    // file's part_number and revision; --work-order and --lot. Empty: null in the record.
    QString partNumber, revision, workOrder, lot;
    std::optional<DatabaseUrl> database;  // each record also inserted there
};
int RunProvision(const Options& options, const ProvisionPlan& plan);

}  // namespace sgctl
