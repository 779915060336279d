#include "serial/port_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringDecoder>

namespace sgpanel {

namespace {

// Far more than two short lines; a stray large file is not read whole.
constexpr qint64 MaxSettingsFileBytes = 4096;

// The number at the start of line 1 after blanks: an optional sign, digits with an optional decimal
// part and exponent. Anything else ends the number; no number at all is 0. The point is always ".":
// the panel runs under the desktop's locale, whose decimal comma must not turn "2.5" into 2. `end`
// becomes the position just past the number, or 0 when there is none.
double LeadingNumber(const QByteArray& line, qsizetype* end = nullptr) {
    if (end)
        *end = 0;
    qsizetype i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string number;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    bool digits = false;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        number += line[i++];
        digits = true;
    }
    if (i < line.size() && line[i] == '.') {
        number += line[i++];
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
            number += line[i++];
            digits = true;
        }
    }
    if (!digits)
        return 0.0;
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        std::string exponent = "e";
        qsizetype j = i + 1;
        if (j < line.size() && (line[j] == '+' || line[j] == '-'))
            exponent += line[j++];
        bool expDigits = false;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) {
            exponent += line[j++];
            expDigits = true;
        }
        if (expDigits) {
            number += exponent;
            i = j;
        }
    }
    if (end)
        *end = i;
    double value = 0;
    const auto [last, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range either way (1e999, 1e-999): any such value lies outside the nine entries, as 0 does.
    if (ec != std::errc{} || last != number.data() + number.size())
        return 0.0;
    return negative ? -value : value;
}

// The panel writes line 1 as a whole number; a hand-edited "2.5" or " 3 " is still a number, but
// "notes" or "7 apples" is somebody else's line.
bool IsNumberLine(const QByteArray& line) {
    qsizetype end = 0;
    LeadingNumber(line, &end);
    if (end == 0)
        return false;
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    return end == line.size();
}

// UTF-8 (what the panel writes: Qt's 8-bit text on Linux) with no control bytes but tab, CR and LF. A
// UTF-16 file, an image or an archive fails at its first zero or stray byte.
bool IsText(const QByteArray& bytes) {
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7F)
            return false;
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    [[maybe_unused]] const QString decoded = utf8.decode(bytes);
    return !utf8.hasError();
}

const QByteArray Utf8ByteOrderMark("\xEF\xBB\xBF");

// Value minus one, to the nearest position with a tie to the even neighbour (2.5 -> 2, 3.5 -> 4); a
// position the list of nine entries does not have selects none.
int PortIndexFromLine1(const QByteArray& line) {
    const double index = std::nearbyint(LeadingNumber(line) - 1.0);
    if (!(index >= -1.0 && index <= 8.0))
        return -1;
    return static_cast<int>(index);
}

// What is put back after a write in place failed half-way; the panel's own file is a few bytes.
constexpr qint64 MaxRestoredBytes = 64 * 1024;

std::optional<QByteArray> ReadUpTo(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(bytes);
}

bool WriteInPlace(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() &&
           file.flush();
}

// A baud text is stored as the one line the box shows: a line break or another control character the
// operator pasted is shown as a blank there, and stored so, for the reader takes a file with more lines or
// with control bytes for somebody else's. Far more than any baud rate, and the file stays under the
// reader's size limit whatever the characters.
constexpr qsizetype MaxBaudTextChars = 1024;

QString SettingsLine(const QString& text) {
    QString line = text.left(MaxBaudTextChars);
    if (!line.isEmpty() && line.back().isHighSurrogate())
        line.chop(1);
    for (QChar& c : line) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\t') || u == 0x7F || u == QChar::LineSeparator ||
            u == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

// Where the file at `path` is reached: the end of the symbolic link(s) standing there, or `path` itself
// when it is no link; `why` says instead why it must not be reached through them. The rule is the
// kernel's protected-symlinks one, applied here whatever the machine's setting: in a sticky folder anyone
// may write to (a shared work folder, /tmp), a link is followed only when it is the follower's own or the
// folder owner's, for anyone else may have planted it to have the panel, run by root, overwrite a file of
// their choosing. A link to nothing is not followed either: writing would create its target, wherever it
// points.
struct Reached {
    QString path;
    QString why;
};

Reached FollowLinks(const QString& path) {
    QString at = QFileInfo(path).absoluteFilePath();
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {};
        if (::lstat(QFile::encodeName(at).constData(), &link) != 0)
            return hops == 0
                       ? Reached{at, {}}
                       : Reached{{}, QStringLiteral("it is a symbolic link to a file that does not exist")};
        if (!S_ISLNK(link.st_mode))
            return {at, {}};
        const QString folder = QFileInfo(at).absolutePath();
        struct stat shared {};
        if (::stat(QFile::encodeName(folder).constData(), &shared) == 0 && (shared.st_mode & S_ISVTX) &&
            (shared.st_mode & S_IWOTH) && link.st_uid != ::geteuid() && link.st_uid != shared.st_uid)
            return {
                {},
                QStringLiteral("it is a symbolic link made by another user in a folder anyone may write to")};
        const QString target = QFile::symLinkTarget(at);
        if (target.isEmpty())
            return {{}, QStringLiteral("it is a symbolic link that cannot be read")};
        at = target;
    }
    return {{}, QStringLiteral("it is a chain of too many symbolic links")};
}

// A save takes milliseconds; a temporary file younger than this may belong to a save going on now in
// another panel that shares the folder.
constexpr std::chrono::seconds LeftoverAge{60};

// The temporary file a save killed half-way (kill -9, a power cut) leaves beside `file`: the file's name,
// a dot and six letters or digits, as a save names it. Removed when it is a plain file of this user's,
// small as the panel's own, and old enough to belong to no save going on now.
void RemoveLeftovers(const QFileInfo& file) {
    const QDir folder = file.absoluteDir();
    const QString prefix = file.fileName() + QLatin1Char('.');
    const QDateTime before = QDateTime::currentDateTime().addSecs(-LeftoverAge.count());
    for (const QString& name :
         folder.entryList({prefix + QStringLiteral("??????")}, QDir::Files | QDir::Hidden | QDir::System)) {
        const QStringView suffix = QStringView(name).mid(prefix.size());
        if (!name.startsWith(prefix) || !std::all_of(suffix.begin(), suffix.end(), [](QChar c) {
                return c.unicode() < 128 && std::isalnum(static_cast<unsigned char>(c.unicode()));
            }))
            continue;
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1 || st.st_size > MaxSettingsFileBytes ||
            QDateTime::fromSecsSinceEpoch(st.st_mtime) > before)
            continue;
        ::unlink(path.constData());
    }
}

enum class Saved { Done, Failed, FolderClosed };

// Writes all of `bytes` to `fd` and to the disk; the system's reason on failure.
bool WriteAll(int fd, const QByteArray& bytes, QString* failure) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            *failure = qt_error_string(wrote < 0 ? errno : ENOSPC);
            return false;
        }
        done += wrote;
    }
    if (::fdatasync(fd) != 0) {
        *failure = qt_error_string(errno);
        return false;
    }
    return true;
}

QByteArray TemporarySuffix() {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(6, '0');
    for (char& c : suffix) c = Alphabet[QRandomGenerator::global()->bounded(int(sizeof Alphabet - 1))];
    return suffix;
}

// The whole file written under a new name beside `file` (the name, a dot and six letters or digits), then
// renamed into place: a reader never meets half a file, and a failure leaves the old one as it was. The
// new name is one nobody can have made first (O_EXCL fails on anything standing there, a link included),
// and the rename replaces whatever stands at `file` by then, a link planted since the links were followed
// among them, instead of writing through it. FolderClosed: the folder takes no new file.
Saved SaveBeside(const QString& file, const QByteArray& content, QString* failure) {
    const QByteArray finalName = QFile::encodeName(file);
    struct stat existing {};
    const bool exists = ::lstat(finalName.constData(), &existing) == 0;
    // A file its owner made read-only stays unwritten, as it would were it written in place.
    if (exists && S_ISREG(existing.st_mode) && ::access(finalName.constData(), W_OK) != 0) {
        *failure = qt_error_string(errno);
        return Saved::Failed;
    }
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = finalName + '.' + TemporarySuffix();
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const int reason = errno;
        *failure = qt_error_string(reason);
        return reason == EACCES ? Saved::FolderClosed : Saved::Failed;
    }
    // The new file keeps the old one's permissions; a first file gets the user's umask.
    if (exists && S_ISREG(existing.st_mode))
        ::fchmod(fd, existing.st_mode & 07777);
    const bool written = WriteAll(fd, content, failure);
    if (::close(fd) != 0 && written)
        *failure = qt_error_string(errno);
    else if (written && ::rename(temporary.constData(), finalName.constData()) == 0)
        return Saved::Done;
    else if (written)
        *failure = qt_error_string(errno);
    ::unlink(temporary.constData());
    return Saved::Failed;
}

// The old file written over where no new file can be put beside it. O_NOFOLLOW: a link standing there now
// was not there when the links were followed.
Saved SaveInPlace(const QString& file, const QByteArray& content, QString* failure) {
    const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    // No file there: the reason stays the one the folder gave for refusing a new file.
    if (fd < 0) {
        if (errno != ENOENT)
            *failure = qt_error_string(errno);
        return Saved::Failed;
    }
    const bool written = WriteAll(fd, content, failure);
    if (::close(fd) != 0 && written) {
        *failure = qt_error_string(errno);
        return Saved::Failed;
    }
    return written ? Saved::Done : Saved::Failed;
}

}  // namespace

bool SaveFileBeside(const QString& file, const QByteArray& content, QString* failure) {
    return SaveBeside(file, content, failure) == Saved::Done;
}

RememberedPort ReadPortSettingsFile(const QString& path) {
    RememberedPort remembered;
    Reached reached = FollowLinks(path);
    if (!reached.why.isEmpty()) {
        remembered.foreignReason = std::move(reached.why);
        return remembered;
    }
    const QFileInfo info(reached.path);
    // Only a regular file (or a link to one) is read: opening a FIFO of that name would block the
    // start-up until some other program wrote to it. Whatever else stands there is not the panel's.
    if (!info.isFile()) {
        if (info.exists())
            remembered.foreignReason = QStringLiteral("it is not a plain file");
        return remembered;
    }
    // What was looked at may have been replaced since: a link put there now is not followed, and a FIFO
    // is opened without waiting for a writer, then refused.
    const int fd =
        ::open(QFile::encodeName(reached.path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // What cannot be read cannot be told from someone's own file.
        remembered.foreignReason = errno == ELOOP
                                       ? QStringLiteral("it became a symbolic link while it was read")
                                       : QStringLiteral("it cannot be read: ") + qt_error_string(errno);
        return remembered;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        remembered.foreignReason = QStringLiteral("it is not a plain file");
        return remembered;
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        remembered.foreignReason = QStringLiteral("it cannot be read: ") + file.errorString();
        return remembered;
    }
    QByteArray content = file.read(MaxSettingsFileBytes + 1);
    if (content.size() > MaxSettingsFileBytes) {
        remembered.foreignReason = QStringLiteral("it is larger than %1 bytes").arg(MaxSettingsFileBytes);
        content.truncate(MaxSettingsFileBytes);
    }
    if (content.startsWith(Utf8ByteOrderMark))
        content.remove(0, Utf8ByteOrderMark.size());
    if (content.isEmpty())
        return remembered;

    QList<QByteArray> lines = content.split('\n');
    // A final line end leaves an empty piece behind it that is no line of the file.
    if (content.endsWith('\n'))
        lines.removeLast();
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (!remembered.IsForeign()) {
        if (!IsText(content))
            remembered.foreignReason = QStringLiteral("it holds bytes that are not text");
        else if (lines.size() > 3)
            remembered.foreignReason = QStringLiteral("it has more than three lines");
        else if (!lines.isEmpty() && !lines[0].isEmpty() && !IsNumberLine(lines[0]))
            remembered.foreignReason = QStringLiteral("its first line is not a port number");
    }
    if (!lines.isEmpty()) {
        remembered.line1 = QString::fromLocal8Bit(lines[0]);
        remembered.portIndex = PortIndexFromLine1(lines[0]);
    }
    if (lines.size() >= 2)
        remembered.line2 = QString::fromLocal8Bit(lines[1]);
    return remembered;
}

QString ForeignSettingsNotice(const QString& path, const QString& reason) {
    return QStringLiteral(
               "sgpanel: %1 is not the panel's settings file (%2); it is left as it is, and the port and "
               "baud rate chosen in this run are not saved")
        .arg(QFileInfo(path).absoluteFilePath(), reason);
}

bool WritePortSettingsFile(int selectedIndex, const QString& baudText, const QString& path) {
    const Reached reached = FollowLinks(path);
    if (!reached.why.isEmpty()) {
        std::fprintf(stderr,
                     "sgpanel: the port settings were not saved to %s (%s); nothing was written through it\n",
                     qPrintable(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())),
                     qPrintable(reached.why));
        return false;
    }
    // From here on only this name is used, never `path` again: a link planted at `path` since it was
    // looked at must not be followed by a later step.
    const QString& file = reached.path;
    QByteArray content = QByteArray::number(selectedIndex + 1);
    content += "\r\n";
    content += SettingsLine(baudText).toLocal8Bit();
    content += "\r\n";

    // A working directory shared by several operators may be root-owned and closed to new files while the
    // operator's own com.txt in it is writable: there no new file can be put beside the old one, and the
    // old one is written in place instead. A write in place that fails half-way has already cut the old
    // file short, so its bytes are kept here to be put back.
    const QFileInfo before(file);
    const bool existed = before.isFile();
    const qint64 sizeBefore = before.size();
    const QDateTime modifiedBefore = before.lastModified();
    std::optional<QByteArray> old;
    if (existed) {
        QFile current(file);
        if (current.open(QIODevice::ReadOnly)) {
            QByteArray bytes = current.read(MaxRestoredBytes + 1);
            if (bytes.size() <= MaxRestoredBytes && current.atEnd())
                old = std::move(bytes);
        }
    }

    QString failure;
    Saved saved = SaveBeside(file, content, &failure);
    if (saved == Saved::FolderClosed)
        saved = SaveInPlace(file, content, &failure);
    if (saved == Saved::Done) {
        RemoveLeftovers(QFileInfo(file));
        return true;
    }

    QString outcome = QStringLiteral("the file keeps its old content");
    if (!existed) {
        outcome = QStringLiteral("no file was made");
    } else if (old) {
        if (ReadUpTo(file, MaxRestoredBytes + 1) != *old && !WriteInPlace(file, *old))
            outcome = QStringLiteral("its old content could not be put back");
    } else {
        const QFileInfo after(file);
        if (after.size() != sizeBefore || after.lastModified() != modifiedBefore)
            outcome = QStringLiteral("its old content may be lost");
    }
    // The window closes all the same; the operator learns why the port and baud rate will not be remembered.
    std::fprintf(stderr, "sgpanel: the port settings were not saved to %s (%s); %s\n",
                 qPrintable(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())),
                 qPrintable(failure), qPrintable(outcome));
    return false;
}

}  // namespace sgpanel
