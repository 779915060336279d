// The port interface has no code of its own; this unit carries its meta-object (signals).
#include "serial/portio.h"
