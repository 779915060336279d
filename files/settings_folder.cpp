/*
 * Builds a path from the environment, creating no folder.
 */
#include "files/settings_folder.h"

#include <QDir>

namespace sgpanel {

QString XdgSettingsFolder() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty base would give "/sgpanel", at the root.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/sgpanel");
}

}  // namespace sgpanel
