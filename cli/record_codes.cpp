/*
 * Reduces an exchange's outcome to one short error code, empty when there is no fault. A lost port
 * is looked at first and outranks whatever reply fault is set.
 */
#include "cli/record_codes.h"

#include <cstdio>

namespace sgctl {

std::string ErrorCodeOf(const Outcome& outcome) {
    if (outcome.portLost)
        return "port-lost";
    switch (outcome.fault) {
        case sgpanel::ReplyFault::None:
            return {};
        case sgpanel::ReplyFault::Silence:
        case sgpanel::ReplyFault::EchoOnly:
            return "no-reply";
        case sgpanel::ReplyFault::Exception: {
            char code[16];
            // Padded to two digits: exception 2 ends in "02", 11 in "11".
            std::snprintf(code, sizeof code, "%02u", static_cast<unsigned>(outcome.exceptionCode));
            return std::string(ExceptionCodePrefix) + code;
        }
        case sgpanel::ReplyFault::BadChecksum:
        case sgpanel::ReplyFault::WrongLength:
        case sgpanel::ReplyFault::Malformed:
        case sgpanel::ReplyFault::WrongUnit:
        case sgpanel::ReplyFault::WrongFunction:
        case sgpanel::ReplyFault::OtherRequest:
            return "damaged-reply";
    }
    // Reached only by a fault value no case names.
    return "damaged-reply";
}

}  // namespace sgctl
