// The panel's traffic log (--log FILE) with the panel run by root on a shared machine, in a sticky folder
// anyone may write to where the user nobody (through setpriv) has planted a FIFO or a link first: the panel
// comes up all the same, says the refusal in one line and writes nothing through what was planted.

#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QProcess>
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

QTEST_GUILESS_MAIN(TstAppFiles)
#include "tst_app_files.moc"
