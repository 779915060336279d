// The port's lock file (LCK..name in the machine's lock folder) as a killed program leaves it: a lock whose
// process has ended on this host, with the ".rmlock" files of a removal that was killed half-way, is taken
// over at the next open, and no message names a process that no longer runs. Each case uses a fresh
// pseudo-terminal whose number no lock file names, so what other programs on the machine lock stays out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTest>

#include "pty_pair.h"
#include "serial/qt_serial_port_io.h"

using sgpanel::QtSerialPortIo;
using Pty = sgpanel::test::PtyPair;

namespace {

// The number of a process that has ended: a shell that exits at once, waited for.
qint64 EndedPid() {
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    if (!shell.waitForStarted())
        return -1;
    const qint64 pid = shell.processId();
    shell.waitForFinished();
    return pid;
}

bool Write(const QString& path, const QByteArray& bytes, bool old) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    if (!old)
        return true;
    const struct timespec before[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), before, 0) == 0;
}

}  // namespace

class TstPortLock : public QObject {
    Q_OBJECT
private slots:
    void leftLock_data();
    void leftLock();
};

void TstPortLock::leftLock_data() {
    // Lock files as "name=content" with %PID% for an ended process, %LIVE% for a running one and %HOST% for
    // this host; a name ending in "@old" was written ten seconds ago (Qt itself takes any lock older than 30
    // s
    // for stale).
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("reasonHas");  // when refused

    QTest::newRow("Qt's lock of a killed sgctl -> taken over")
        << QStringList{"=%PID%\nsgctl\n%HOST%\n"} << true << "";
    QTest::newRow("killed while removing a lock: an empty .rmlock and a full one -> taken over at once")
        << QStringList{"=%PID%\nsgctl\n%HOST%\n", ".rmlock=", ".rmlock.rmlock=%PID%\nsgctl\n%HOST%\n"} << true
        << "";
    QTest::newRow("a UUCP lock of an ended program -> taken over") << QStringList{"=%PID%\n"} << true << "";
    QTest::newRow("killed before it wrote: an empty lock ten seconds old -> taken over")
        << QStringList{"@old="} << true << "";
    QTest::newRow("the lock of a running program -> refused, naming it")
        << QStringList{"=%LIVE%\nsleep\n%HOST%\n"} << false << "held by process %LIVE% (sleep)";
    QTest::newRow("an ended program's lock a running one is removing -> refused, the ended one unnamed")
        << QStringList{"=%PID%\nsgctl\n%HOST%\n", ".rmlock=held"} << false
        << "left by a program that has ended";
}

void TstPortLock::leftLock() {
    QFETCH(QStringList, files);
    QFETCH(bool, opens);
    QFETCH(QString, reasonHas);

    std::vector<std::unique_ptr<Pty>> aside;
    const auto fresh = sgpanel::test::PtyPairWithoutLock(aside);
    const Pty& pty = *fresh;
    QVERIFY(pty.Ok());
    const QString lock = QtSerialPortIo::LockFilePath(pty.slave);
    if (lock.isEmpty() || !QFileInfo(QFileInfo(lock).absolutePath()).isWritable())
        QSKIP("no lock folder this user may write to");
    const qint64 ended = EndedPid();
    QVERIFY(ended > 0);
    QProcess live;
    live.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(live.waitForStarted());
    QLockFile remover(lock + QStringLiteral(".rmlock"));
    QStringList made;
    for (const QString& file : files) {
        QString name = file.section(QLatin1Char('='), 0, 0);
        QString content = file.section(QLatin1Char('='), 1);
        const bool old = name.endsWith(QLatin1String("@old"));
        name.remove(QLatin1String("@old"));
        content.replace(QLatin1String("%PID%"), QString::number(ended))
            .replace(QLatin1String("%LIVE%"), QString::number(live.processId()))
            .replace(QLatin1String("%HOST%"), QSysInfo::machineHostName());
        made << lock + name;
        if (content == QLatin1String("held"))
            QVERIFY(remover.tryLock());
        else
            QVERIFY(Write(lock + name, content.toLocal8Bit(), old));
    }
    reasonHas.replace(QLatin1String("%LIVE%"), QString::number(live.processId()));

    QtSerialPortIo io;
    io.Select(pty.slave);
    QVERIFY(io.Configure({}, nullptr));
    const sgpanel::OpenOutcome outcome = io.Open();

    live.kill();
    live.waitForFinished();
    if (!opens) {
        remover.unlock();
        for (const QString& file : made) QFile::remove(file);
        QVERIFY(!outcome.Ok());
        QVERIFY2(outcome.reason.contains(reasonHas), qPrintable(outcome.reason));
        QVERIFY2(!outcome.reason.contains(QStringLiteral("process %1").arg(ended)),
                 qPrintable(outcome.reason));
        return;
    }
    QVERIFY2(outcome.Ok(), qPrintable(outcome.reason));
    // The lock is this process's own now, and no .rmlock is left behind.
    QFile taken(lock);
    QVERIFY(taken.open(QIODevice::ReadOnly));
    QCOMPARE(taken.readLine().trimmed().toLongLong(), QCoreApplication::applicationPid());
    for (const QString& file : made)
        if (file != lock)
            QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
    io.Close();
    QVERIFY(!QFileInfo::exists(lock));
}

QTEST_GUILESS_MAIN(TstPortLock)
#include "tst_port_lock.moc"
