// sgctl batch after its port is lost: the simulator behind the port's name is killed and another one
// takes the name (a pty the kernel gives out again, as after a replug), and the batch's next lines must
// not talk to it.

#include <signal.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr int WaitMs = 30000;

// The next whole line of `process`'s standard output.
QString NextLine(QProcess& process) {
    QDeadlineTimer deadline(WaitMs);
    while (!process.canReadLine() && !deadline.hasExpired() && process.state() == QProcess::Running)
        process.waitForReadyRead(100);
    return QString::fromUtf8(process.readLine()).trimmed();
}

bool StartSim(QProcess& sim, const QString& link) {
    sim.start(QStringLiteral(SGSIM_PATH), {QStringLiteral("--pty"), link});
    return sim.waitForStarted() && NextLine(sim).startsWith(QLatin1String("ready"));
}

}  // namespace

class TstSgctlBatchDevice : public QObject {
    Q_OBJECT
private slots:
    void anotherModuleTakesTheName();
};

void TstSgctlBatchDevice::anotherModuleTakesTheName() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("line"));
    QProcess first;
    QVERIFY(StartSim(first, link));
    QProcess sgctl;
    sgctl.start(QStringLiteral(SGCTL_PATH), {"--port", link, "--timeout", "2000", "batch", "-"});
    QVERIFY(sgctl.waitForStarted());
    sgctl.write("read\n");
    const QString read = NextLine(sgctl);
    QVERIFY2(read.contains(QLatin1String("pwm-volt=")), qPrintable(read));

    first.kill();
    first.waitForFinished();
    sgctl.write("read\n");
    const QString lost = NextLine(sgctl);
    QVERIFY2(lost.startsWith(QLatin1String("error:")), qPrintable(lost));
    QProcess second;
    QVERIFY(StartSim(second, link));
    sgctl.write("read\nread\n");
    const QString refused = NextLine(sgctl);
    const QString again = NextLine(sgctl);
    sgctl.closeWriteChannel();
    QVERIFY(sgctl.waitForFinished(WaitMs));
    ::kill(static_cast<pid_t>(second.processId()), SIGTERM);
    QVERIFY(second.waitForFinished(WaitMs));

    QVERIFY2(refused.startsWith(
                 QStringLiteral("error: the port %1 is not the device this batch began with: ").arg(link)),
             qPrintable(refused));
    QCOMPARE(again, refused);
    QCOMPARE(sgctl.exitCode(), 3);
    // Not one request reached the module that took the name.
    const QString heard = QString::fromUtf8(second.readAllStandardOutput());
    QVERIFY2(!heard.contains(QLatin1String("rx ")), qPrintable(heard));
}

QTEST_GUILESS_MAIN(TstSgctlBatchDevice)
#include "tst_sgctl_batch_device.moc"
