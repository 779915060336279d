#pragma once

// The port settings file: two CR LF lines, the port number and the baud text.

#include <QString>

namespace sgpanel {

inline const QString PortSettingsFileName = QStringLiteral("com.txt");

struct RememberedPort {
    QString line1 = QStringLiteral("1");     // Combo1 gets "COM" + line1 as text
    QString line2 = QStringLiteral("9600");  // Combo2's text
    int portIndex = 0;                       // -1 … 8; -1 selects no entry
    // Why the file at that path is not the panel's own (someone's notes, a binary, a FIFO), so that it
    // must never be replaced; empty when it is the panel's or when there is no file.
    QString foreignReason;
    // Nothing of the file was read: the opening rule refused it (a FIFO, a device, a link another user
    // planted) or it could not be opened, and the lines are the defaults.
    bool unread = false;

    bool IsForeign() const { return !foreignReason.isEmpty(); }
};

// A missing, unreadable, empty or one-line file gives the missing lines as "1" and "9600". A UTF-8
// byte-order mark at the start (an editor's) is skipped. Any file is read the same way, the panel's or
// not; a file is foreign (foreignReason set) when it is not a plain file, is larger than 4096 bytes,
// holds bytes that are not UTF-8 text (controls other than tab, CR and LF included), has more than
// three lines, or has a first line that is neither empty nor one number (blanks around it allowed). It is
// opened by the programs' one rule (files/safe_open.h): a file the rule refuses (reached through a link
// another user planted in a shared sticky folder, at the file or at a folder on the way, or through a link
// to nothing) is foreign too, with the refusal as its reason.
RememberedPort ReadPortSettingsFile(const QString& path = PortSettingsFileName);

// The line the panel prints on stderr when it leaves a foreign file as it is.
QString ForeignSettingsNotice(const QString& path, const QString& reason);

// The baud text is written as one line: line breaks and other control characters (tab aside) become
// blanks, as the baud box shows them, and only its first 1024 characters are kept, so that the file is
// always one the reader takes for the panel's own.
// Written by ReplaceFile (files/safe_open.h): atomic where the directory takes a new file beside the old
// one, else written in place; the old file's owner and group are kept. When it cannot be written, the old
// file stays intact and one line on stderr names the file, the reason and what became of the old content.
// A path the opening rule refuses is not written through (nor a link's missing target made). False on
// failure.
bool WritePortSettingsFile(int selectedIndex, const QString& baudText,
                           const QString& path = PortSettingsFileName);

}  // namespace sgpanel
