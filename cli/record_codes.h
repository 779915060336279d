#pragma once

// What a record says besides its words: the version of its shape, and a stable code for each kind of
// failure, so that a manufacturing system or a dashboard counts failures by kind, not by sentences that
// name values. The codes never change their meaning; a new kind of failure gets a new code.

#include <array>
#include <string>
#include <string_view>

#include "cli/session.h"

namespace sgctl {

// The shape of the records sgctl writes now. Records without schema_version are of shape 1 (no part
// number, revision, work order, lot nor error code); 2 added those.
inline constexpr int RecordSchemaVersion = 2;

// Each code with what it means, as the README and the record schema list them.
struct ErrorCodeText {
    std::string_view code;
    std::string_view meaning;
};
inline constexpr std::string_view ExceptionCodePrefix = "exception-";
inline constexpr std::array<ErrorCodeText, 10> ErrorCodes{{
    {"no-reply", "nothing came back, or only the line's echo of the request"},
    {"damaged-reply",
     "something came back that is no good reply: a bad checksum, too few or too many bytes, another "
     "unit's or another function's frame"},
    {"exception-NN", "the unit answered with Modbus exception NN (two decimal digits: exception-04)"},
    {"other-values", "the unit answered but holds other values than wanted"},
    {"address-not-confirmed", "after the address change nothing answered at the new address"},
    {"output-not-confirmed", "after the output's write the unit reads back with the output not as wanted"},
    {"not-recorded", "the intent of the address change could not be written to the record file"},
    {"aborted", "an earlier run was cut off between the unit's address change and its record"},
    {"port-lost", "the port failed or did not open again (unplugged, a new baud it does not take)"},
    {"value-refused", "the unit's values leave no write of the parameters (a negative duty)"},
}};

// The code of an exchange that was no good: no-reply, damaged-reply, exception-NN or port-lost.
std::string ErrorCodeOf(const Outcome& outcome);

}  // namespace sgctl
