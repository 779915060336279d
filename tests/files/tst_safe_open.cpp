// The programs' one opening rule, as root meets it on a shared machine: links, folder links and FIFOs the
// user nobody planted (through setpriv) in a sticky folder anyone may write to, and a file of nobody's own
// that root saves over. com.txt is the file the rule protects first; the rule's own calls are tested on
// what no settings file shows (a device, a FIFO opened for appending).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <memory>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "file_bytes.h"
#include "files/port_settings_file.h"
#include "files/safe_open.h"
#include "files/settings_folder.h"
#include "files/system_reason.h"
#include "unprivileged_run.h"

using namespace sgpanel;
using sgpanel::test::ReadBytes;
using sgpanel::test::RunAsNobody;
using sgpanel::test::WriteBytes;

namespace {

// Runs `command` in a shell as nobody; the case is skipped where nobody cannot be played.
#define AS_NOBODY(command)                                                                         \
    do {                                                                                           \
        const auto run_ = RunAsNobody(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}); \
        if (run_.skipped)                                                                          \
            QSKIP(qPrintable(run_.output));                                                        \
        QVERIFY2(run_.passed, qPrintable(run_.output));                                            \
    } while (false)

struct stat Stat(const QString& path) {
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

}  // namespace

class TstSafeOpen : public QObject {
    Q_OBJECT
private slots:
    void init();
    void settingsThroughAFolderLink_data();
    void settingsThroughAFolderLink();
    void anotherUsersFileStaysTheirs_data();
    void anotherUsersFileStaysTheirs();
    void neverAFifoNorADevice_data();
    void neverAFifoNorADevice();
    void readOnlyStaysUnwritten_data();
    void readOnlyStaysUnwritten();
    void anotherUsersHardLink_data();
    void anotherUsersHardLink();
    void foldersMadeByTheWalk_data();
    void foldersMadeByTheWalk();
    void fileSizeLimitSaid_data();
    void fileSizeLimitSaid();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString shared_;   // sticky and world-writable, root's, as /tmp
    QString private_;  // root's alone
};

void TstSafeOpen::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0711), 0);
    shared_ = dir_->filePath(QStringLiteral("shared"));
    private_ = dir_->filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(shared_));
    QVERIFY(QDir().mkdir(private_));
    QCOMPARE(::chmod(QFile::encodeName(shared_).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(private_).constData(), 0700), 0);
}

// --settings-dir given a folder in the shared one, where nobody has put a link to root's folder: the
// link is not followed, to read nor to write, whether or not a com.txt waits behind it.
void TstSafeOpen::settingsThroughAFolderLink_data() {
    QTest::addColumn<bool>("fileBehind");
    QTest::newRow("root's com.txt behind the link -> neither read nor written") << true;
    QTest::newRow("no com.txt behind the link -> none made") << false;
}

void TstSafeOpen::settingsThroughAFolderLink() {
    QFETCH(bool, fileBehind);
    const QString behind = private_ + QStringLiteral("/com.txt");
    // "6" would select COM6 and make it the panel's own file, to be saved over.
    if (fileBehind)
        QVERIFY(WriteBytes(behind, "6\r\n"));
    AS_NOBODY(QStringLiteral("ln -s '%1' '%2/settings'").arg(private_, shared_));
    const QString path = shared_ + QStringLiteral("/settings/com.txt");

    const RememberedPort remembered = ReadPortSettingsFile(path);
    const bool written = WritePortSettingsFile(2, QStringLiteral("9600"), path);

    QVERIFY2(remembered.foreignReason.contains(QLatin1String("symbolic link")) || !fileBehind,
             qPrintable(remembered.foreignReason));
    QVERIFY(remembered.portIndex != 5);
    QVERIFY(!written);
    if (fileBehind)
        QCOMPARE(ReadBytes(behind), QByteArray("6\r\n"));
    else
        QVERIFY(!QFileInfo::exists(behind));
}

// Root saves over nobody's own com.txt: the saved file is still nobody's, with nobody's group and mode,
// and nobody can write it afterwards. The same where the folder is nobody's $XDG_CONFIG_HOME/sgpanel that
// root inherited (sudo -E).
void TstSafeOpen::anotherUsersFileStaysTheirs_data() {
    QTest::addColumn<bool>("xdg");
    QTest::newRow("in a shared sticky folder") << false;
    QTest::newRow("in nobody's $XDG_CONFIG_HOME/sgpanel") << true;
}

void TstSafeOpen::anotherUsersFileStaysTheirs() {
    QFETCH(bool, xdg);
    const struct passwd* nobody = ::getpwnam("nobody");
    QString folder = shared_;
    if (xdg) {
        const QString home = dir_->filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkdir(home));
        QVERIFY(nobody != nullptr);
        QCOMPARE(::chown(QFile::encodeName(home).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        AS_NOBODY(QStringLiteral("mkdir -p '%1/.config/sgpanel'").arg(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        folder = XdgSettingsFolder();
        qunsetenv("XDG_CONFIG_HOME");
        QCOMPARE(folder, home + QStringLiteral("/.config/sgpanel"));
    }
    const QString path = folder + QStringLiteral("/com.txt");
    AS_NOBODY(QStringLiteral("umask 002; printf '3\\r\\n9600\\r\\n' > '%1'").arg(path));
    const struct stat before = Stat(path);

    QVERIFY(WritePortSettingsFile(6, QStringLiteral("115200"), path));

    QCOMPARE(ReadBytes(path), QByteArray("7\r\n115200\r\n"));
    const struct stat after = Stat(path);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    AS_NOBODY(QStringLiteral("printf '1\\r\\n4800\\r\\n' > '%1'").arg(path));
    QCOMPARE(ReadBytes(path), QByteArray("1\r\n4800\r\n"));
}

// Each of the three openings refuses what is no plain file, at once and without touching it, and a link
// to nothing even when it is the user's own. These need no other user.
void TstSafeOpen::neverAFifoNorADevice_data() {
    // What is at the name: fifo, device (a link to a null device made in the test's folder), dangling.
    QTest::addColumn<QString>("standing");
    QTest::addColumn<QString>("opening");  // read, append, replace
    QTest::addColumn<QString>("refusal");

    const char* const openings[] = {"read", "append", "replace"};
    for (const char* opening : openings) {
        QTest::addRow("FIFO, %s -> refused", opening)
            << "fifo" << opening << "it is a FIFO, not a plain file";
        QTest::addRow("own link to a device, %s -> refused", opening)
            << "device" << opening << "it is a device, not a plain file";
    }
    // A stream named on purpose may be a FIFO (the scanner's); a device stays refused there too.
    QTest::newRow("own link to a device, read as a stream -> refused") << "device"
                                                                       << "stream"
                                                                       << "it is a device, not a plain file";
    QTest::newRow("own link to nothing, append -> its target not made")
        << "dangling"
        << "append"
        << "it is a symbolic link to a file that does not exist";
    QTest::newRow("own link to nothing, replace -> its target not made")
        << "dangling"
        << "replace"
        << "it is a symbolic link to a file that does not exist";
}

void TstSafeOpen::neverAFifoNorADevice() {
    QFETCH(QString, standing);
    QFETCH(QString, opening);
    QFETCH(QString, refusal);
    const QString path = dir_->filePath(QStringLiteral("file"));
    const QString target = dir_->filePath(QStringLiteral("target"));
    const QByteArray name = QFile::encodeName(path);
    // The device is the test's own, never the machine's /dev/null, which a fault in the rule would replace.
    if (standing == QLatin1String("device")) {
        if (::geteuid() != 0)
            QSKIP("only root makes a device");
        QCOMPARE(::mknod(QFile::encodeName(target).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    if (standing == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0666), 0);
    else
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), name.constData()), 0);

    QString said;
    bool opened = false;
    if (opening == QLatin1String("read") || opening == QLatin1String("stream")) {
        const SafeFile file =
            opening == QLatin1String("read") ? OpenForReading(path) : OpenStreamForReading(path);
        opened = file.Opened();
        said = file.refusal;
        QVERIFY(!file.missing);
    } else if (opening == QLatin1String("append")) {
        const SafeFile file = OpenForAppending(path, 0600);
        opened = file.Opened();
        said = file.refusal;
    } else {
        const Replaced replaced = ReplaceFile(path, "content", 0600);
        opened = replaced.done;
        said = replaced.failure;
        QCOMPARE(replaced.outcome, QStringLiteral("nothing was written through it"));
    }

    QVERIFY(!opened);
    QCOMPARE(said, refusal);
    if (standing == QLatin1String("device"))
        QVERIFY(S_ISCHR(Stat(target).st_mode));
    else
        QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(S_ISFIFO(Stat(path).st_mode) || S_ISLNK(Stat(path).st_mode), true);
}

// A file its owner made read-only stays unwritten when root saves or appends: root's write access holds
// whatever the mode, so the owner's own word, the mode, is what counts.
void TstSafeOpen::readOnlyStaysUnwritten_data() {
    QTest::addColumn<bool>("nobodys");  // the file is nobody's; else root's own
    QTest::addColumn<bool>("append");   // appended to; else com.txt saved
    QTest::newRow("root's own com.txt, 0444, saved -> unwritten") << false << false;
    QTest::newRow("nobody's com.txt, 0444, saved -> unwritten") << true << false;
    QTest::newRow("root's own log, 0444, appended to -> unwritten") << false << true;
}

void TstSafeOpen::readOnlyStaysUnwritten() {
    QFETCH(bool, nobodys);
    QFETCH(bool, append);
    if (::geteuid() != 0)
        QSKIP("the case is root's: the mode alone stops any other user");
    const QString path = shared_ + QStringLiteral("/com.txt");
    const QByteArray old("3\r\n9600\r\n");
    if (nobodys)
        AS_NOBODY(QStringLiteral("printf '3\\r\\n9600\\r\\n' > '%1' && chmod 0444 '%1'").arg(path));
    else
        QVERIFY(WriteBytes(path, old) && ::chmod(QFile::encodeName(path).constData(), 0444) == 0);

    bool written = false;
    if (append) {
        SafeFile file = OpenForAppending(path, 0644);
        written = file.Opened() && ::write(file.fd.Get(), "more\n", 5) == 5;
        QCOMPARE(file.refusal, QStringLiteral("its owner made it read-only"));
    } else {
        written = WritePortSettingsFile(6, QStringLiteral("115200"), path);
    }

    QVERIFY(!written);
    QCOMPARE(ReadBytes(path), old);
    QCOMPARE(Stat(path).st_mode & 07777, mode_t(0444));
}

// A hard link nobody made in the shared folder to a file of their own, at the name root appends to:
// with protected_hardlinks=1 nobody may make it, and root must not write into nobody's file through it.
// A file of root's own with two names is root's to append to.
void TstSafeOpen::anotherUsersHardLink_data() {
    QTest::addColumn<bool>("nobodys");
    QTest::addColumn<bool>("read");  // opened for reading and appending (the records), else appending
    QTest::newRow("nobody's file, a second name of it, appended to -> refused") << true << false;
    QTest::newRow("nobody's file, a second name of it, read and appended to -> refused") << true << true;
    QTest::newRow("root's own file with a second name -> appended to") << false << false;
}

void TstSafeOpen::anotherUsersHardLink() {
    QFETCH(bool, nobodys);
    QFETCH(bool, read);
    const QString theirs = shared_ + QStringLiteral("/theirs.jsonl");
    const QString path = shared_ + QStringLiteral("/traffic.jsonl");
    if (nobodys) {
        AS_NOBODY(QStringLiteral("printf 'theirs\\n' > '%1' && ln '%1' '%2'").arg(theirs, path));
    } else {
        QVERIFY(WriteBytes(theirs, "theirs\n"));
        QCOMPARE(::link(QFile::encodeName(theirs).constData(), QFile::encodeName(path).constData()), 0);
    }

    SafeFile file = read ? OpenForReadingAndAppending(path, 0644) : OpenForAppending(path, 0644);
    if (file.Opened())
        QCOMPARE(::write(file.fd.Get(), "root\n", 5), ssize_t(5));

    QCOMPARE(file.Opened(), !nobodys);
    if (nobodys) {
        QCOMPARE(file.refusal,
                 QStringLiteral("it is another user's file with more than one name (a hard link)"));
        QCOMPARE(ReadBytes(theirs), QByteArray("theirs\n"));
    } else {
        QCOMPARE(ReadBytes(theirs), QByteArray("theirs\nroot\n"));
    }
}

// The settings folder and the folders above it are made one at a time by the walk: a link nobody planted
// on the way is not followed, so no folder is made behind it; a link of root's own is.
void TstSafeOpen::foldersMadeByTheWalk_data() {
    QTest::addColumn<QString>("link");  // "nobody", "own" or "" (none)
    QTest::addColumn<QString>("refusal");
    QTest::newRow("no link, three folders -> made") << ""
                                                    << "";
    QTest::newRow("nobody's link on the way -> refused, nothing made behind it")
        << "nobody"
        << "the folder settings on its way is a symbolic link made by another user in a folder anyone may "
           "write to";
    QTest::newRow("own link on the way -> followed, made behind it") << "own"
                                                                     << "";
}

void TstSafeOpen::foldersMadeByTheWalk() {
    QFETCH(QString, link);
    QFETCH(QString, refusal);
    const QString at = shared_ + QStringLiteral("/settings");
    if (link == QLatin1String("nobody"))
        AS_NOBODY(QStringLiteral("ln -s '%1' '%2'").arg(private_, at));
    else if (link == QLatin1String("own"))
        QCOMPARE(::symlink(QFile::encodeName(private_).constData(), QFile::encodeName(at).constData()), 0);
    const QString folder = at + QStringLiteral("/a/b");
    const mode_t mask = ::umask(022);

    const QString why = MakeFolders(folder, 0750);

    ::umask(mask);
    QCOMPARE(why, refusal);
    const QString behind = private_ + QStringLiteral("/a");
    if (!refusal.isEmpty()) {
        QVERIFY(!QFileInfo::exists(behind));
        return;
    }
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(Stat(folder).st_mode & 07777, mode_t(0750));
    QCOMPARE(QFileInfo::exists(behind), link == QLatin1String("own"));
    // Made already: nothing to do, nothing said.
    QCOMPARE(MakeFolders(folder, 0750), QString());
}

// Past a file-size limit (ulimit -f) a save is refused with the system's reason instead of the program
// being killed by SIGXFSZ halfway. Run in a child with the signal's default, as the panel starts.
void TstSafeOpen::fileSizeLimitSaid_data() {
    QTest::addColumn<bool>("settings");  // com.txt; else a parameter file saved whole
    QTest::newRow("com.txt saved past the limit -> refused, said") << true;
    QTest::newRow("a parameter file saved past the limit -> refused, said") << false;
}

void TstSafeOpen::fileSizeLimitSaid() {
    QFETCH(bool, settings);
    const QString path = dir_->filePath(settings ? QStringLiteral("com.txt") : QStringLiteral("set.json"));
    const QByteArray old("1\r\n9600\r\n");
    QVERIFY(WriteBytes(path, old));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        const struct rlimit limit { 4, RLIM_INFINITY };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (settings)
            ::_exit(WritePortSettingsFile(6, QStringLiteral("115200"), path) ? 0 : 3);
        const Replaced saved = ReplaceFile(path, "{\n  \"pwm-volt\": 12.5\n}\n", 0666);
        ::_exit(saved.done ? 0 : saved.failure == SystemReason(EFBIG) ? 3 : 4);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);

    QVERIFY2(!WIFSIGNALED(status), qPrintable(QStringLiteral("killed by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 3);
    QCOMPARE(ReadBytes(path), old);
}

QTEST_GUILESS_MAIN(TstSafeOpen)
#include "tst_safe_open.moc"
