#pragma once

// The port settings file: two CR LF lines, the port number and the baud text.

#include <QString>

namespace sgpanel {

inline const QString PortSettingsFileName = QStringLiteral("com.txt");

struct RememberedPort {
    QString line1 = QStringLiteral("1");     // Combo1 gets "COM" + line1 as text
    QString line2 = QStringLiteral("9600");  // Combo2's text
    int portIndex = 0;                       // -1 … 8; -1 selects no entry
};

// A missing, unreadable, empty or one-line file gives the missing lines as "1" and "9600".
RememberedPort ReadPortSettingsFile(const QString& path = PortSettingsFileName);

// Atomic: the old file stays intact when the new one cannot be written. False on failure.
bool WritePortSettingsFile(int selectedIndex, const QString& baudText,
                           const QString& path = PortSettingsFileName);

}  // namespace sgpanel
