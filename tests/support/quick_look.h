#pragma once

#include <QStringList>

namespace sgpanel::test {

// The port look a window is given where a case does not test the look: nine fixed tooltips, at once.
// A real look costs about 150 ms of CPU and outlives the case that started it; hundreds of windows' looks
// queued on a loaded machine held up the cases that do wait for a look, and the end of the process.
QStringList QuickPortLook();

}  // namespace sgpanel::test
