// The port interface's meta-object (signals) and the one call it gives a default.
#include "serial/portio.h"

#include <thread>

namespace sgpanel {

bool PortIo::WaitForBytes(std::chrono::microseconds bound) {
    std::this_thread::sleep_for(bound);
    return false;
}

}  // namespace sgpanel
