#include "files/safe_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <deque>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "files/system_reason.h"

namespace sgpanel {

namespace {

// The kernel's own bound on the links met while resolving one name.
constexpr int MaxLinks = 40;

// What is put back after a write in place failed half-way, and the largest leftover of a save removed.
constexpr qint64 MaxRestoredBytes = 64 * 1024;

// A save takes milliseconds; a temporary file younger than this may belong to a save going on now in
// another program that shares the folder.
constexpr std::time_t LeftoverAgeSeconds = 60;

// What stands between a file's name and the random letters of its temporary file: with the leading dot,
// a name no user types or takes for a copy of theirs ("com.txt.backup", "units.json.2026v1").
constexpr char TemporaryMarker[] = ".sgpanel-";
constexpr qsizetype TemporaryLetters = 6;

// Past a file-size limit (ulimit -f) the kernel cuts a write short and answers the next one with
// SIGXFSZ, whose default kills the program in the middle of a save or a line. Ignored, the write fails
// with EFBIG instead, which every writer says as its reason. A handler the program set is left alone.
void SayFileSizeLimit() {
    struct sigaction now {};
    if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
        ::signal(SIGXFSZ, SIG_IGN);
}

// Whether the file just found may be written by this program: never one its owner made read-only
// (write access alone holds for root whatever the mode), never another user's file with a second name.
// Why not, or empty.
QString WriteRefusal(const struct stat& st) {
    if (!(st.st_mode & S_IWUSR))
        return QStringLiteral("its owner made it read-only");
    if (st.st_nlink > 1 && st.st_uid != ::geteuid())
        return QStringLiteral("it is another user's file with more than one name (a hard link)");
    return {};
}

QString NotPlain(mode_t mode) {
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a plain file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a plain file");
    if (S_ISDIR(mode))
        return QStringLiteral("it is a folder, not a plain file");
    if (S_ISSOCK(mode))
        return QStringLiteral("it is a socket, not a plain file");
    return QStringLiteral("it is not a plain file");
}

// Where a name was found: the folder that holds it, reached under the rule and held open, and the
// name in it.
struct Location {
    UniqueFd folder;
    QByteArray name;
    bool exists = false;
    struct stat st {};  // what stands at the name, not followed; valid when `exists`
    bool missing = false;
    bool isFolder = false;  // the path named a folder, reached and held open in `folder`
    // Something else than a folder stands on the way (1) or at the folder named (2).
    int notFolder = 0;
    QString refusal;
};

// Resolves `path` one component at a time from / or the working directory. A link is followed only
// under the protected-symlinks rule, judged in the folder that holds it; the final name's link must lead
// somewhere. Each folder is opened with O_NOFOLLOW before the next name is looked up in it, so what was
// checked is what is used. With `makeMode`, a missing folder on the way is made in the folder that holds
// it, and the path is a folder's.
Location Locate(const QString& path, std::optional<mode_t> makeMode = std::nullopt) {
    Location at;
    const QByteArray text = QFile::encodeName(path);
    if (text.isEmpty()) {
        at.refusal = QStringLiteral("no file name was given");
        return at;
    }
    at.folder = UniqueFd(::open(text.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.folder.Valid()) {
        at.refusal = SystemReason(errno);
        return at;
    }
    std::deque<QByteArray> parts;
    const auto push = [&parts](const QByteArray& route, bool front) {
        std::deque<QByteArray> pieces;
        for (const QByteArray& piece : route.split('/'))
            if (!piece.isEmpty() && piece != ".")
                pieces.push_back(piece);
        // A route ending in "/" names a folder: an empty last piece keeps it from being taken as a file.
        if (route.endsWith('/'))
            pieces.push_back(QByteArray());
        parts.insert(front ? parts.begin() : parts.end(), pieces.begin(), pieces.end());
    };
    push(text, false);
    if (makeMode && !text.endsWith('/'))
        parts.push_back(QByteArray());
    int links = 0;
    int made = 0;
    while (!parts.empty()) {
        const QByteArray name = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        if (name.isEmpty() || name == "..") {
            if (last && name.isEmpty()) {
                at.isFolder = true;
                at.refusal = NotPlain(S_IFDIR);
                return at;
            }
            if (last) {
                at.refusal = NotPlain(S_IFDIR);
                return at;
            }
            if (name.isEmpty())
                continue;
            UniqueFd up(::openat(at.folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up.Valid()) {
                at.refusal = SystemReason(errno);
                return at;
            }
            at.folder = std::move(up);
            continue;
        }
        struct stat st {};
        if (::fstatat(at.folder.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            // A folder made here is looked at again: whatever stands at the name now is judged as any is.
            if (error == ENOENT && makeMode && !last) {
                if (++made > PATH_MAX) {
                    at.refusal = QStringLiteral("the folder %1 on its way went away as often as it was made")
                                     .arg(QFile::decodeName(name));
                    return at;
                }
                if (::mkdirat(at.folder.Get(), name.constData(), *makeMode) != 0 && errno != EEXIST) {
                    at.refusal = QStringLiteral("the folder %1 cannot be made: %2")
                                     .arg(QFile::decodeName(name), SystemReason(errno));
                    return at;
                }
                parts.push_front(name);
                continue;
            }
            if (error == ENOENT) {
                at.missing = true;
                at.name = name;
                if (!last)
                    at.refusal = QStringLiteral("the folder %1 on its way does not exist")
                                     .arg(QFile::decodeName(name));
                return at;
            }
            at.refusal = SystemReason(error);
            return at;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MaxLinks) {
                at.refusal = QStringLiteral("it is reached through a chain of too many symbolic links");
                return at;
            }
            struct stat holder {};
            if (::fstat(at.folder.Get(), &holder) == 0 && (holder.st_mode & S_ISVTX) &&
                (holder.st_mode & S_IWOTH) && st.st_uid != ::geteuid() && st.st_uid != holder.st_uid) {
                at.refusal =
                    last ? QStringLiteral(
                               "it is a symbolic link made by another user in a folder anyone may write to")
                         : QStringLiteral(
                               "the folder %1 on its way is a symbolic link made by another user "
                               "in a folder anyone may write to")
                               .arg(QFile::decodeName(name));
                return at;
            }
            QByteArray target(PATH_MAX, '\0');
            const ssize_t length =
                ::readlinkat(at.folder.Get(), name.constData(), target.data(), target.size());
            if (length <= 0 || length >= target.size()) {
                at.refusal = QStringLiteral("it is reached through a symbolic link that cannot be read");
                return at;
            }
            target.truncate(length);
            if (last) {
                struct stat end {};
                if (::fstatat(at.folder.Get(), name.constData(), &end, 0) != 0 && errno == ENOENT) {
                    at.refusal = QStringLiteral("it is a symbolic link to a file that does not exist");
                    return at;
                }
            }
            if (target.startsWith('/')) {
                at.folder = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!at.folder.Valid()) {
                    at.refusal = SystemReason(errno);
                    return at;
                }
            }
            push(target, true);
            continue;
        }
        if (last) {
            at.name = name;
            at.exists = true;
            at.st = st;
            return at;
        }
        if (!S_ISDIR(st.st_mode)) {
            at.notFolder = parts.size() == 1 && parts.front().isEmpty() ? 2 : 1;
            at.refusal = QStringLiteral("%1 on its way is not a folder").arg(QFile::decodeName(name));
            return at;
        }
        UniqueFd next(
            ::openat(at.folder.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            const int error = errno;
            at.refusal = error == ENOTDIR || error == ELOOP
                             ? QStringLiteral("the folder %1 on its way was replaced while it was opened")
                                   .arg(QFile::decodeName(name))
                             : SystemReason(error);
            return at;
        }
        at.folder = std::move(next);
    }
    at.isFolder = true;
    at.refusal = NotPlain(S_IFDIR);
    return at;
}

// The descriptor of a name just opened without blocking: kept when it is a plain file (or a FIFO, where
// `fifo` allows one), made blocking again for the caller's reads and writes; when `writing`, only where
// WriteRefusal has nothing against it.
bool KeepPlain(SafeFile* file, bool writing = false, bool fifo = false) {
    struct stat st {};
    if (::fstat(file->fd.Get(), &st) != 0 || !(S_ISREG(st.st_mode) || (fifo && S_ISFIFO(st.st_mode)))) {
        file->refusal = NotPlain(st.st_mode);
        file->fd.Reset();
        return false;
    }
    if (writing) {
        file->refusal = WriteRefusal(st);
        if (!file->refusal.isEmpty()) {
            file->fd.Reset();
            return false;
        }
    }
    const int flags = ::fcntl(file->fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(file->fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        file->refusal = SystemReason(errno);
        file->fd.Reset();
        return false;
    }
    return true;
}

// Why an open of a name the walk found failed.
QString OpenFailure(int error, const QString& verb) {
    switch (error) {
        case ELOOP:
            return QStringLiteral("a symbolic link was put there while it was opened");
        case ENXIO:
            // O_NONBLOCK on a FIFO without a reader, or a device with nothing behind it.
            return QStringLiteral("it is a FIFO or a device, not a plain file");
        default:
            return QStringLiteral("it cannot be %1: %2").arg(verb, SystemReason(error));
    }
}

// `fifo`: a FIFO at the name is taken too (opened without waiting, as anything is here).
SafeFile Open(const QString& path, int flags, mode_t mode, const QString& verb, bool fifo = false) {
    SafeFile file;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing)
        SayFileSizeLimit();
    Location at = Locate(path);
    if (at.missing && !(flags & O_CREAT)) {
        file.missing = true;
        return file;
    }
    if (!at.refusal.isEmpty()) {
        file.refusal = std::move(at.refusal);
        return file;
    }
    const bool isFifo = fifo && at.exists && S_ISFIFO(at.st.st_mode);
    if (at.exists && !S_ISREG(at.st.st_mode) && !isFifo) {
        file.refusal = NotPlain(at.st.st_mode);
        return file;
    }
    if (writing && at.exists && !(file.refusal = WriteRefusal(at.st)).isEmpty())
        return file;
    file.fd = UniqueFd(::openat(at.folder.Get(), at.name.constData(),
                                flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!file.fd.Valid()) {
        const int error = errno;
        if (error == ENOENT && !(flags & O_CREAT))
            file.missing = true;
        else
            file.refusal = OpenFailure(error, verb);
        return file;
    }
    KeepPlain(&file, writing, isFifo);
    return file;
}

// ".com.txt.sgpanel-Ab12Cd" for com.txt.
QByteArray TemporaryName(const QByteArray& name) {
    static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray suffix(TemporaryLetters, '0');
    for (char& c : suffix) c = Alphabet[QRandomGenerator::global()->bounded(int(sizeof Alphabet - 1))];
    return '.' + name + TemporaryMarker + suffix;
}

bool IsTemporaryOf(const QByteArray& candidate, const QByteArray& name) {
    const QByteArray head = '.' + name + TemporaryMarker;
    if (candidate.size() != head.size() + TemporaryLetters || !candidate.startsWith(head))
        return false;
    for (qsizetype i = head.size(); i < candidate.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(candidate[i])))
            return false;
    return true;
}

// The temporary file a save killed half-way (kill -9, a power cut) leaves beside the file. Removed when it
// is a plain file of this user's, no larger than a file that is saved whole, and old enough to belong to
// no save going on now.
void RemoveLeftovers(int folder, const QByteArray& name) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    const std::time_t before = std::time(nullptr) - LeftoverAgeSeconds;
    while (const struct dirent* entry = ::readdir(entries)) {
        const QByteArray candidate(entry->d_name);
        if (!IsTemporaryOf(candidate, name))
            continue;
        struct stat st {};
        if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || st.st_nlink != 1 || st.st_size > MaxRestoredBytes ||
            st.st_mtime > before)
            continue;
        ::unlinkat(folder, entry->d_name, 0);
    }
    ::closedir(entries);
}

// Writes all of `bytes` to `fd` from where it stands and syncs them; the system's reason on failure.
bool WriteAll(int fd, const QByteArray& bytes, QString* failure) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            *failure = SystemReason(wrote < 0 ? errno : ENOSPC);
            return false;
        }
        done += wrote;
    }
    if (::fdatasync(fd) != 0) {
        *failure = SystemReason(errno);
        return false;
    }
    return true;
}

enum class Saved { Done, Failed, InPlace };

// The whole file under a new name beside the old one, then renamed into place. InPlace: the folder takes
// no new file, or the old owner cannot be given to the new one.
Saved SaveBeside(const Location& at, const QByteArray& content, mode_t newFileMode, QString* failure) {
    const int folder = at.folder.Get();
    QByteArray temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
        temporary = TemporaryName(at.name);
        // O_EXCL fails on anything standing at the new name, a link included: nobody can have made it first.
        fd = UniqueFd(::openat(folder, temporary.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, newFileMode));
        if (!fd.Valid() && errno != EEXIST)
            break;
    }
    if (!fd.Valid()) {
        const int reason = errno;
        *failure = SystemReason(reason);
        return reason == EACCES || reason == EPERM || reason == EROFS ? Saved::InPlace : Saved::Failed;
    }
    if (at.exists) {
        // Owner first: chown clears the set-id bits the mode then puts back.
        if ((at.st.st_uid != ::geteuid() || at.st.st_gid != ::getegid()) &&
            ::fchown(fd.Get(), at.st.st_uid, at.st.st_gid) != 0) {
            fd.Reset();
            ::unlinkat(folder, temporary.constData(), 0);
            return Saved::InPlace;
        }
        ::fchmod(fd.Get(), at.st.st_mode & 07777);
    }
    const bool written = WriteAll(fd.Get(), content, failure);
    const int closed = ::close(fd.Release());
    if (written && closed != 0)
        *failure = SystemReason(errno);
    else if (written && ::renameat(folder, temporary.constData(), folder, at.name.constData()) == 0)
        return Saved::Done;
    else if (written)
        *failure = SystemReason(errno);
    ::unlinkat(folder, temporary.constData(), 0);
    return Saved::Failed;
}

// The old file written over, through one descriptor opened without following a link: the old bytes are
// read through it first and put back through it when the write fails half-way.
bool SaveInPlace(const Location& at, const QByteArray& content, QString* failure, QString* outcome) {
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    SafeFile file;
    file.fd = UniqueFd(::openat(at.folder.Get(), at.name.constData(), O_RDWR | flags));
    bool readable = file.fd.Valid();
    if (!readable && errno == EACCES)
        file.fd = UniqueFd(::openat(at.folder.Get(), at.name.constData(), O_WRONLY | flags));
    if (!file.fd.Valid()) {
        const int error = errno;
        // No file there: the reason stays the one the folder gave for refusing a new file.
        if (error == ENOENT) {
            *outcome = QStringLiteral("no file was made");
        } else {
            *failure = OpenFailure(error, QStringLiteral("written"));
            *outcome = QStringLiteral("the file keeps its old content");
        }
        return false;
    }
    if (!KeepPlain(&file, true)) {
        *failure = file.refusal;
        *outcome = QStringLiteral("the file keeps its old content");
        return false;
    }
    const int fd = file.fd.Get();
    std::optional<QByteArray> old;
    if (readable) {
        QByteArray bytes(MaxRestoredBytes + 1, '\0');
        qsizetype got = 0;
        for (ssize_t n = 0; got < bytes.size(); got += n) {
            n = ::pread(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got), got);
            if (n < 0 && errno == EINTR) {
                n = 0;
                continue;
            }
            if (n <= 0)
                break;
        }
        if (got <= MaxRestoredBytes) {
            bytes.truncate(got);
            old = std::move(bytes);
        }
    }
    if (::ftruncate(fd, 0) == 0 && WriteAll(fd, content, failure))
        return true;
    if (failure->isEmpty())
        *failure = SystemReason(errno);
    if (!old) {
        *outcome = QStringLiteral("its old content may be lost");
    } else {
        QString ignored;
        const bool restored =
            ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && WriteAll(fd, *old, &ignored);
        *outcome = restored ? QStringLiteral("the file keeps its old content")
                            : QStringLiteral("its old content could not be put back");
    }
    return false;
}

}  // namespace

SafeFile OpenForReading(const QString& path) {
    return Open(path, O_RDONLY, 0, QStringLiteral("read"));
}

SafeFile OpenStreamForReading(const QString& path) {
    SafeFile file = Open(path, O_RDONLY, 0, QStringLiteral("read"), true);
    struct stat st {};
    if (!file.Opened() || ::fstat(file.fd.Get(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return file;
    // Opened without waiting, a FIFO reads as ended until a writer comes. Its descriptor is waited on
    // instead, until a writer has written or come and gone: the kernel says no hang-up to a reader that
    // has seen no writer yet. A writer that came before the wait has left its bytes, and they are read.
    struct pollfd waiting {
        file.fd.Get(), POLLIN, 0
    };
    while (::poll(&waiting, 1, -1) < 0) {
        if (errno != EINTR) {
            file.refusal = QStringLiteral("it cannot be read: %1").arg(SystemReason(errno));
            file.fd.Reset();
            return file;
        }
    }
    return file;
}

FileContent ReadFileBytes(const QString& path, qint64 limit) {
    FileContent content;
    SafeFile file = OpenForReading(path);
    if (!file.Opened()) {
        content.missing = file.missing;
        content.refusal = std::move(file.refusal);
        return content;
    }
    content.bytes.resize(limit);
    qsizetype got = 0;
    while (got < content.bytes.size()) {
        const ssize_t n = ::read(file.fd.Get(), content.bytes.data() + got,
                                 static_cast<size_t>(content.bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            content.refusal = QStringLiteral("it cannot be read: %1").arg(SystemReason(errno));
            break;
        }
        if (n == 0)
            break;
        got += n;
    }
    content.bytes.truncate(got);
    return content;
}

QString MakeFolders(const QString& path, mode_t mode) {
    const Location at = Locate(path, mode);
    if (at.isFolder)
        return {};
    // In the words the system gives for a file where a folder should be.
    if (at.notFolder)
        return at.notFolder == 2 ? QStringLiteral("it is not a folder") : SystemReason(ENOTDIR);
    return at.refusal.isEmpty() ? SystemReason(ENOENT) : at.refusal;
}

SafeFile OpenForAppending(const QString& path, mode_t newFileMode) {
    return Open(path, O_WRONLY | O_APPEND | O_CREAT, newFileMode, QStringLiteral("written"));
}

SafeFile OpenForReadingAndAppending(const QString& path, mode_t newFileMode) {
    return Open(path, O_RDWR | O_APPEND | O_CREAT, newFileMode, QStringLiteral("written"));
}

Replaced ReplaceFile(const QString& path, const QByteArray& content, mode_t newFileMode) {
    Replaced replaced;
    SayFileSizeLimit();
    Location at = Locate(path);
    if (at.missing && !at.refusal.isEmpty()) {
        replaced.failure = SystemReason(ENOENT);
        replaced.outcome = QStringLiteral("no file was made");
        return replaced;
    }
    if (!at.refusal.isEmpty() || (at.exists && !S_ISREG(at.st.st_mode))) {
        replaced.failure = at.refusal.isEmpty() ? NotPlain(at.st.st_mode) : at.refusal;
        replaced.outcome = QStringLiteral("nothing was written through it");
        return replaced;
    }
    // A file its owner made read-only stays unwritten, as it would were it written in place, and for root
    // too, whom the access check lets write anything. Gone since it was looked at, it is a first save.
    if (at.exists && !(at.st.st_mode & S_IWUSR)) {
        replaced.failure = WriteRefusal(at.st);
        replaced.outcome = QStringLiteral("the file keeps its old content");
        return replaced;
    }
    if (at.exists && ::faccessat(at.folder.Get(), at.name.constData(), W_OK, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            replaced.failure = SystemReason(errno);
            replaced.outcome = QStringLiteral("the file keeps its old content");
            return replaced;
        }
        at.exists = false;
    }
    Saved saved = SaveBeside(at, content, newFileMode, &replaced.failure);
    if (saved == Saved::InPlace) {
        if (SaveInPlace(at, content, &replaced.failure, &replaced.outcome))
            saved = Saved::Done;
    } else if (saved == Saved::Failed) {
        replaced.outcome =
            at.exists ? QStringLiteral("the file keeps its old content") : QStringLiteral("no file was made");
    }
    if (saved == Saved::Done) {
        replaced.done = true;
        replaced.failure.clear();
        replaced.outcome.clear();
        RemoveLeftovers(at.folder.Get(), at.name);
    }
    return replaced;
}

QString RefuseOthersFile(int fd, const QString& path) {
    struct stat file {};
    if (::fstat(fd, &file) != 0)
        return SystemReason(errno);
    if (file.st_mode & S_IWOTH)
        return QStringLiteral("others may write it (mode %1)")
            .arg(file.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (file.st_uid == ::geteuid())
        return {};
    struct stat folder {};
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::stat(dir.constData(), &folder) != 0)
        return SystemReason(errno);
    if (file.st_uid == folder.st_uid)
        return {};
    const passwd* owner = ::getpwuid(file.st_uid);
    return QStringLiteral("it belongs to user %1%2, neither this user nor the folder's owner")
        .arg(file.st_uid)
        .arg(owner ? QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(owner->pw_name)) : QString());
}

}  // namespace sgpanel
