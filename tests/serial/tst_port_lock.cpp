// The port's lock file (LCK..name in the machine's lock folder) as a killed program leaves it: a lock whose
// process has ended on this host, with the ".rmlock" files of a removal that was killed half-way, is taken
// over at the next open, and no message names a process that no longer runs. A lock a live program holds,
// in any of the common forms (Qt's, the UUCP "%10d\n" of minicom and cu, the binary 4-byte one, a lock
// flocked by its holder, another host's), keeps its port and stays where it is. Each case uses a fresh
// pseudo-terminal whose number no lock file names, so what other programs on the machine lock stays out.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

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

bool Write(const QString& path, const QByteArray& bytes, int ageSeconds) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    if (ageSeconds == 0)
        return true;
    const struct timespec before[2] = {{::time(nullptr) - ageSeconds, 0}, {::time(nullptr) - ageSeconds, 0}};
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
    // Lock files as "name=content" with %PID% for an ended process, %LIVE% for a running one (%LIVE10% as
    // the UUCP form's ten columns, %LIVEBIN% as the 4 bytes of a C int) and %HOST% for this host; a name
    // ending in "@old" was written ten seconds ago, one ending in "@hour" an hour ago (Qt itself takes any
    // lock older than 30 s whose holder it cannot read for stale). "flocked:" before the content: a live
    // holder keeps an flock on the file.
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
    QTest::newRow("a UUCP lock (%10d) of a running program, an hour old -> refused, naming it, kept")
        << QStringList{"@hour=%LIVE10%\n"} << false << "held by process %LIVE%";
    QTest::newRow("a UUCP lock (%10d) of a running program, just made -> refused, naming it, kept")
        << QStringList{"=%LIVE10%\n"} << false << "held by process %LIVE%";
    QTest::newRow("a UUCP lock (%10d) of an ended program, an hour old -> taken over")
        << QStringList{"@hour=%PID10%\n"} << true << "";
    QTest::newRow("a binary lock of a running program, an hour old -> refused, naming it, kept")
        << QStringList{"@hour=%LIVEBIN%"} << false << "held by process %LIVE%";
    QTest::newRow("another host's lock, its number ended here -> refused, kept")
        << QStringList{"=%PID%\nsgctl\nsome-other-host\n"} << false << "on the host some-other-host";
    QTest::newRow("a lock flocked by a running program, its text an ended one's -> refused, kept")
        << QStringList{"=flocked:%PID%\nsgctl\n%HOST%\n"} << false << "held by a running program";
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
    QByteArray lockBytes;  // what the lock file holds, when it is made
    std::vector<std::unique_ptr<QFile>> flocked;
    for (const QString& file : files) {
        QString name = file.section(QLatin1Char('='), 0, 0);
        QString content = file.section(QLatin1Char('='), 1);
        const int age = name.endsWith(QLatin1String("@old"))    ? 10
                        : name.endsWith(QLatin1String("@hour")) ? 3600
                                                                : 0;
        name.remove(QLatin1String("@old")).remove(QLatin1String("@hour"));
        const bool flock = content.startsWith(QLatin1String("flocked:"));
        content.remove(QLatin1String("flocked:"));
        content.replace(QLatin1String("%PID10%"), QStringLiteral("%1").arg(ended, 10))
            .replace(QLatin1String("%LIVE10%"), QStringLiteral("%1").arg(live.processId(), 10))
            .replace(QLatin1String("%PID%"), QString::number(ended))
            .replace(QLatin1String("%LIVE%"), QString::number(live.processId()))
            .replace(QLatin1String("%HOST%"), QSysInfo::machineHostName());
        QByteArray bytes = content.toLocal8Bit();
        if (content == QLatin1String("%LIVEBIN%")) {
            const std::int32_t pid = static_cast<std::int32_t>(live.processId());
            bytes = QByteArray(reinterpret_cast<const char*>(&pid), sizeof pid);
        }
        made << lock + name;
        if (content == QLatin1String("held")) {
            QVERIFY(remover.tryLock());
            continue;
        }
        QVERIFY(Write(lock + name, bytes, age));
        if (name.isEmpty())
            lockBytes = bytes;
        if (flock) {
            flocked.push_back(std::make_unique<QFile>(lock + name));
            QVERIFY(flocked.back()->open(QIODevice::ReadOnly));
            QCOMPARE(::flock(flocked.back()->handle(), LOCK_EX | LOCK_NB), 0);
        }
    }
    reasonHas.replace(QLatin1String("%LIVE%"), QString::number(live.processId()));

    QtSerialPortIo io;
    io.Select(pty.slave);
    QVERIFY(io.Configure({}, nullptr));
    const sgpanel::OpenOutcome outcome = io.Open();

    live.kill();
    live.waitForFinished();
    if (!opens) {
        // The holder's lock stays as it was.
        const QByteArray left = QFileInfo::exists(lock) ? [&lock] {
            QFile file(lock);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }() : QByteArray("<gone>");
        remover.unlock();
        flocked.clear();
        for (const QString& file : made) QFile::remove(file);
        if (!lockBytes.isEmpty())
            QCOMPARE(left, lockBytes);
        QVERIFY(!outcome.Ok());
        QVERIFY2(outcome.reason.contains(reasonHas), qPrintable(outcome.reason));
        // A number another host's lock names is that host's process: here it is neither running nor ended.
        if (!reasonHas.contains(QLatin1String("on the host")))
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
