// The executable as an operator starts it: a termination signal closes the window the ordinary way, so
// the remembered port and baud rate are written back.

#include <csignal>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// True once the process has a handler for `signalNumber` (its SigCgt mask in /proc): from then on the
// signal no longer kills it outright.
bool Catches(qint64 pid, int signalNumber) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigCgt:"))
            continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask & (1ull << (signalNumber - 1)));
    }
    return false;
}

}  // namespace

class TstApp : public QObject {
    Q_OBJECT
private slots:
    void signalClosesAndRemembers_data();
    void signalClosesAndRemembers();
};

void TstApp::signalClosesAndRemembers_data() {
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C in the terminal)") << int(SIGINT);
    QTest::newRow("SIGHUP (terminal closed)") << int(SIGHUP);
}

void TstApp::signalClosesAndRemembers() {
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // LF line ends are read; the file is written back with CR LF, which shows that it was rewritten.
    {
        QFile file(dir.filePath(QStringLiteral("com.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("3\n19200\n");
    }
    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), {});
    QVERIFY(panel.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(Catches(panel.processId(), signalNumber), 20000);

    ::kill(static_cast<pid_t>(panel.processId()), signalNumber);
    QVERIFY(panel.waitForFinished(20000));
    QCOMPARE(panel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(panel.exitCode(), 0);

    QFile file(dir.filePath(QStringLiteral("com.txt")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("3\r\n19200\r\n"));
}

QTEST_GUILESS_MAIN(TstApp)
#include "tst_app.moc"
