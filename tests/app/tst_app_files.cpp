// The panel's traffic log (--log FILE) with the panel run by root on a shared machine, in a sticky folder
// anyone may write to where the user nobody (through setpriv) has planted a FIFO or a link first: the panel
// comes up all the same, says the refusal in one line and writes nothing through what was planted.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "unprivileged_run.h"

namespace {

// A start waits for the panel's look at the ports, niced: on busy cores it may take long.
constexpr int ProcessBoundMs = 120000;

QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
}

// True once the process has a handler for SIGTERM: the panel has come as far as its event loop's set-up.
bool CatchesTerm(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (SIGTERM - 1));
    }
    return false;
}

}  // namespace

class TstAppFiles : public QObject {
    Q_OBJECT
private slots:
    void plantedLog_data();
    void plantedLog();
    void anotherUsersSettingsStayTheirs_data();
    void anotherUsersSettingsStayTheirs();
};

void TstAppFiles::plantedLog_data() {
    QTest::addColumn<QString>("plant");  // run by nobody in the shared folder; %P is root's folder
    QTest::addColumn<QString>("refusal");
    QTest::newRow("nobody's FIFO -> the window comes up, the log refused")
        << "mkfifo traffic.jsonl"
        << "it is a FIFO, not a plain file";
    QTest::newRow("nobody's link to root's file -> not appended to")
        << "ln -s %P/secret traffic.jsonl"
        << "it is a symbolic link made by another user";
}

void TstAppFiles::plantedLog() {
    QFETCH(QString, plant);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString own = dir.filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(shared) && QDir().mkdir(own));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(own).constData(), 0700), 0);
    const QByteArray secret("root's own 19 bytes");
    {
        QFile file(own + QStringLiteral("/secret"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(secret) == secret.size());
    }
    const auto planted = sgpanel::test::RunAsNobody(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("cd '%1' && %2").arg(shared, QString(plant).replace("%P", own))});
    if (planted.skipped)
        QSKIP(qPrintable(planted.output));
    QVERIFY2(planted.passed, qPrintable(planted.output));
    const QString log = shared + QStringLiteral("/traffic.jsonl");

    QProcess panel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    panel.setProcessEnvironment(env);
    panel.setWorkingDirectory(dir.path());
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), {QStringLiteral("--log"), log});
    QVERIFY(panel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(CatchesTerm(panel.processId()) || panel.state() == QProcess::NotRunning,
                             ProcessBoundMs);
    ::kill(static_cast<pid_t>(panel.processId()), SIGTERM);
    const bool ended = panel.waitForFinished(ProcessBoundMs);
    if (!ended)
        panel.kill();

    QVERIFY2(ended, "the panel did not come up and end");
    QCOMPARE(panel.exitCode(), 0);
    const QString err = QString::fromUtf8(panel.readAllStandardError());
    QCOMPARE(err.count(QStringLiteral("sgpanel: the traffic log %1 cannot be written (").arg(log)), 1);
    QVERIFY2(err.contains(refusal), qPrintable(err));
    QCOMPARE(ReadBytes(own + QStringLiteral("/secret")), secret);
}

// The panel closed with SIGTERM saves com.txt in a shared sticky folder over a file of another user's: run
// by root over nobody's file, the saved file is still nobody's; run by nobody over root's file nobody may
// write through its group, the file is written in place and stays root's. The file is read with LF line
// ends and saved with CR LF, which shows that it was saved.
void TstAppFiles::anotherUsersSettingsStayTheirs_data() {
    QTest::addColumn<bool>("panelIsNobodys");
    QTest::newRow("root's panel over nobody's com.txt -> still nobody's") << false;
    QTest::newRow("nobody's panel over root's group-writable com.txt -> written in place, still root's")
        << true;
}

void TstAppFiles::anotherUsersSettingsStayTheirs() {
    QFETCH(bool, panelIsNobodys);
    const struct passwd* nobody = ::getpwnam("nobody");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0 || setpriv.isEmpty())
        QSKIP("needs root, the user nobody and setpriv");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0711), 0);
    const QString shared = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString settings = shared + QStringLiteral("/com.txt");
    {
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("3\n9600\n") == 7);
    }
    const uid_t owner = panelIsNobodys ? 0 : nobody->pw_uid;
    QCOMPARE(::chown(QFile::encodeName(settings).constData(), owner, nobody->pw_gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(settings).constData(), 0664), 0);
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(settings).constData(), &before), 0);

    QProcess panel;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    panel.setProcessEnvironment(env);
    panel.setWorkingDirectory(shared);
    const QStringList panelArgs{QStringLiteral(SGPANEL_EXECUTABLE), QStringLiteral("--settings-dir"), shared};
    if (panelIsNobodys)
        panel.start(setpriv, QStringList{QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                         QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                                         QStringLiteral("--clear-groups"), QStringLiteral("--")} +
                                 panelArgs);
    else
        panel.start(panelArgs.first(), panelArgs.mid(1));
    QVERIFY(panel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(CatchesTerm(panel.processId()) || panel.state() == QProcess::NotRunning,
                             ProcessBoundMs);
    ::kill(static_cast<pid_t>(panel.processId()), SIGTERM);
    QVERIFY(panel.state() == QProcess::NotRunning || panel.waitForFinished(ProcessBoundMs));
    QVERIFY2(panel.exitCode() == 0, panel.readAllStandardError().constData());

    QCOMPARE(ReadBytes(settings), QByteArray("3\r\n9600\r\n"));
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(settings).constData(), &after), 0);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode, before.st_mode);
    if (panelIsNobodys)
        QCOMPARE(after.st_ino, before.st_ino);
}

QTEST_GUILESS_MAIN(TstAppFiles)
#include "tst_app_files.moc"
