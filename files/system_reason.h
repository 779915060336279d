#pragma once

#include <cstring>

#include <QString>

namespace sgpanel {

// The system's words for an errno value ("No space left on device"), in the locale's encoding as
// strerror gives them, for a caller to say after its own words.
inline QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace sgpanel
