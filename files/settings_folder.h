#pragma once

// Where the panel keeps com.txt when it is started with --xdg (the desktop menu starts it so). sgctl looks
// there too with --xdg, so both find the same file.

#include <QString>

namespace sgpanel {

// $XDG_CONFIG_HOME/sgpanel, or ~/.config/sgpanel when the variable is unset, empty or relative (a
// relative one is invalid by the base-directory rules and ignored). The desktop entry cannot name the
// folder itself: an Exec line expands neither ~ nor variables.
QString XdgSettingsFolder();

}  // namespace sgpanel
