/*
 * Runs a program as the user nobody through setpriv and sums up its end as skipped, passed and
 * output. One function runs the current test row again from a copy of this binary, the other runs
 * a given program; both first look up the user and setpriv, and both merge the child's two output
 * streams. When a run cannot take place, passed stays false, so callers need to look at skipped
 * first.
 */
#include "unprivileged_run.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace sgpanel::test {

UnprivilegedRun RunCurrentRowAsNobody(const QString& testClass, const QString& function) {
    UnprivilegedRun run;
    const struct passwd* nobody = ::getpwnam("nobody");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    // An account named nobody with uid 0 would still be root. Whether this process is root is left
    // to the caller; only RunAsNobody checks that.
    if (nobody == nullptr || nobody->pw_uid == 0 || setpriv.isEmpty()) {
        run.skipped = true;
        run.output = QStringLiteral(
            "running as root and no unprivileged user (nobody) or no setpriv to run "
            "this case as one");
        return run;
    }
    // Declared before the child, so it is destroyed after it: the process is gone before its
    // directory is removed.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // QTemporaryDir makes its directory for the owner alone; 0755 lets nobody enter it and execute
    // the copy.
    if (!dir.isValid() || !QFile::copy(QCoreApplication::applicationFilePath(), copy) ||
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755) != 0 ||
        ::chmod(QFile::encodeName(copy).constData(), 0755) != 0) {
        run.output =
            QStringLiteral("cannot place a copy of the test for the unprivileged user in ") + dir.path();
        return run;
    }

    QProcess child;
    child.setWorkingDirectory(dir.path());
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Qt Test runs a single row when given function:tag, so row "group read" of modes becomes
    // "modes:group read". It is passed as one argument with no shell between, so spaces in a tag
    // do no harm.
    const QString row = function + QLatin1Char(':') + QString::fromUtf8(QTest::currentDataTag());
    // Clearing the groups matters as much as the uid, since root's supplementary groups could
    // still grant access.
    child.start(setpriv, {QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                          QStringLiteral("--regid=%1").arg(nobody->pw_gid), QStringLiteral("--clear-groups"),
                          QStringLiteral("--"), copy, row});
    // A setpriv that fails to start ends up here too.
    if (!child.waitForFinished(60000)) {
        run.output = QStringLiteral("the unprivileged copy did not finish within a minute");
        return run;
    }
    run.output = QString::fromUtf8(child.readAll());
    // setpriv's own codes for a program it could not start: a temporary directory mounted noexec, or one
    // below a directory the user cannot enter. The case cannot run here; it has not failed.
    if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 126 || child.exitCode() == 127) &&
        run.output.contains(QStringLiteral("failed to execute"))) {
        run.skipped = true;
        run.output = QStringLiteral("the unprivileged user cannot run the copy: ") + run.output.trimmed();
        return run;
    }
    // Exit code 0 is not enough, because a case that skips itself also exits with 0; the PASS line
    // proves that this function ran and passed.
    run.passed = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                 run.output.contains(QStringLiteral("PASS   : %1::%2(").arg(testClass, function));
    return run;
}

UnprivilegedRun RunAsNobody(const QString& program, const QStringList& args) {
    UnprivilegedRun run;
    const struct passwd* nobody = ::getpwnam("nobody");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0 || setpriv.isEmpty()) {
        run.skipped = true;
        run.output = QStringLiteral("needs root, the user nobody and setpriv, to act as another user");
        return run;
    }
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(setpriv, QStringList{QStringLiteral("--reuid=%1").arg(nobody->pw_uid),
                                     QStringLiteral("--regid=%1").arg(nobody->pw_gid),
                                     QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                             args);
    // The wait comes first, since exit status and code only count once the child has ended.
    run.passed =
        child.waitForFinished(60000) && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    // Read whatever the result, so a failed run still shows what it printed.
    run.output = QString::fromUtf8(child.readAll());
    return run;
}

}  // namespace sgpanel::test
