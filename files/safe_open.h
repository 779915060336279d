#pragma once

// The one way the programs open a file they are given by name, to read it or to write it: com.txt, the
// traffic logs, provision's records, the parameter files (the panel's and sgctl's --from), the unit ids,
// a batch of commands, a log to replay. The programs are run by root on shared machines, often in
// a sticky folder anyone may write to (/tmp, a shared work folder), where another user can plant a link
// or a FIFO at the name before the program gets there. So every opening here:
//
// - follows a symbolic link, at the file and at every folder on the way to it, only under the kernel's
//   protected-symlinks rule, applied whatever the machine's setting: in a sticky folder anyone may write
//   to, a link is followed only when it is the follower's own or the folder owner's;
// - never follows a link to nothing (writing would make its target, wherever it points);
// - never opens a FIFO or a device as the file: the name is looked at first, then opened without
//   blocking and checked again on the open descriptor, so a FIFO put there meanwhile never hangs the
//   program, a device is never written to and never read without end (a link to /dev/zero); only a
//   stream named so on purpose (OpenStreamForReading) may be a FIFO;
// - never writes a file its owner made read-only, root's writes included, nor another user's file that
//   has a second name (a hard link made to it, which may stand anywhere);
// - makes folders one at a time by the same walk (MakeFolders), so none is made behind a link;
// - says a file-size limit (ulimit -f) as the system's reason, "File too large", instead of the program
//   dying of SIGXFSZ halfway through a write;
// - reaches the file through the folders it has checked, held open, so that a link swapped in for a
//   folder after it was checked is not followed either.
//
// A refusal is one line without the file's name ("it is a FIFO, not a plain file"), for the caller to
// say after its own words and the name. Nothing here prints.

#include <sys/types.h>

#include <utility>

#include <QByteArray>
#include <QString>

#include "files/unique_fd.h"

namespace sgpanel {

struct SafeFile {
    UniqueFd fd;           // open, blocking, close-on-exec, on a plain file; invalid when refused or missing
    bool missing = false;  // nothing stands at the name, or a folder on the way does not exist
    QString refusal;       // why it was not opened, one line; empty when opened or missing
    bool Opened() const { return fd.Valid(); }
};

// An existing plain file, for reading. A missing file is `missing`, with no refusal.
SafeFile OpenForReading(const QString& path);

// The same, or a FIFO: for a stream a program is told on purpose to read from one (a scanner's FIFO). The
// open waits for the FIFO's writer, as a read of the stream would. Devices, sockets and folders stay
// refused, and the walk to it is the same.
SafeFile OpenStreamForReading(const QString& path);

struct FileContent {
    QByteArray bytes;      // what the file holds, up to the limit
    bool missing = false;  // as SafeFile::missing
    QString refusal;       // the rule's refusal or the system's reason for a failed read, one line
    bool Read() const { return !missing && refusal.isEmpty(); }
};

// Reads an existing plain file by OpenForReading, at most `limit` bytes of it: a file that may be larger
// than its format allows is read with the bound plus one, so that the caller sees it is too large without
// reading all of it.
FileContent ReadFileBytes(const QString& path, qint64 limit);

// Makes the folder `path` and every missing folder on the way to it, each with `mode` (less the umask),
// by the same walk: a link on the way is followed only under the protected-symlinks rule, and each folder
// made is reached through the one that holds it, so nothing is made behind a link another user planted.
// Empty when the folder is there, else why not, one line.
QString MakeFolders(const QString& path, mode_t mode);

// A plain file for appending (logs, records), made with `newFileMode` (less the umask) when missing. Every
// write goes to the end of the file, so two programs appending whole lines never cut into each other.
// A missing folder is a refusal here, as the file cannot be made. A file its owner made read-only is
// refused, and so is another user's file with more than one link: a hard link another user made to a
// file of theirs would have this program write into a file that stands at another name as well.
SafeFile OpenForAppending(const QString& path, mode_t newFileMode);

// The same, opened for reading as well: a record file is read through the descriptor it is appended to,
// so what was read (the records already there, a last line cut short) is of the file written.
SafeFile OpenForReadingAndAppending(const QString& path, mode_t newFileMode);

// For a file a program trusts for what it reads back from it (a station's record file), open at `fd` from
// `path`: the kernel's protected-regular rule, applied whatever the machine's setting and in any folder. A
// file neither the caller nor the owner of its folder owns, or that others may write, could have been put
// there or changed by another user: refused, one line. Empty when it may be taken.
QString RefuseOthersFile(int fd, const QString& path);

struct Replaced {
    bool done = false;
    QString failure;  // the refusal or the system's reason, one line; empty when done
    QString outcome;  // what became of the file at the name: "the file keeps its old content", …
};

// Puts `content` at `path` in place of what was there, for files written whole (com.txt, parameter files):
// the content is written and synced under a new name beside the file (a dot, the name, ".sgpanel-" and
// six letters or digits: a name no one types), then renamed into place, so a reader never meets half a file
// and a failure leaves the old file as it was. The rename replaces whatever stands at the name by then, a
// link planted meanwhile included, instead of writing through it. The new file keeps the old one's
// permissions and, where the old one was another user's, that user's owner and group: a root-run program
// saving in a shared folder must not take a user's own file away from them. Where the folder takes no new
// file, or the old owner cannot be given to the new file, the old file is written in place, and a write in
// place that fails half-way puts the old bytes back (files up to 64 KiB). A new file gets `newFileMode` (less
// the umask). A file its owner made read-only stays unwritten, for root too. After a save, a temporary file
// an interrupted save of this user's left beside the file, older than a minute, is removed: only a name of
// the temporary form is ever taken for one, never a user's "com.txt.backup".
Replaced ReplaceFile(const QString& path, const QByteArray& content, mode_t newFileMode);

}  // namespace sgpanel
