// The programs' one opening rule, as root meets it on a shared machine: links, folder links and FIFOs the
// user nobody planted (through setpriv) in a sticky folder anyone may write to, and a file of nobody's own
// that root saves over. com.txt is the file the rule protects first; the rule's own calls are tested on
// what no settings file shows (a device, a FIFO opened for appending).

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "file_bytes.h"
#include "serial/port_settings_file.h"
#include "serial/safe_open.h"
#include "serial/settings_folder.h"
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
    QTest::addColumn<QString>(
        "standing");  // what is at the name: fifo, device (a link to /dev/null), dangling
    QTest::addColumn<QString>("opening");  // read, append, replace
    QTest::addColumn<QString>("refusal");

    const char* const openings[] = {"read", "append", "replace"};
    for (const char* opening : openings) {
        QTest::addRow("FIFO, %s -> refused", opening)
            << "fifo" << opening << "it is a FIFO, not a plain file";
        QTest::addRow("own link to /dev/null, %s -> refused", opening)
            << "device" << opening << "it is a device, not a plain file";
    }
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
    if (standing == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0666), 0);
    else
        QCOMPARE(::symlink(standing == QLatin1String("device") ? "/dev/null"
                                                               : QFile::encodeName(target).constData(),
                           name.constData()),
                 0);

    QString said;
    bool opened = false;
    if (opening == QLatin1String("read")) {
        const SafeFile file = OpenForReading(path);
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
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(S_ISFIFO(Stat(path).st_mode) || S_ISLNK(Stat(path).st_mode), true);
}

QTEST_GUILESS_MAIN(TstSafeOpen)
#include "tst_safe_open.moc"
