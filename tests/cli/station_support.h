#pragma once

// What the station's tests share: sgctl provision as a process of its own, its output gathered as it
// comes, and the records of a record file read back.

#include <signal.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace sgpanel::cli_test {

// Generous for a loaded machine; every wait ends as soon as its condition holds.
inline constexpr int StationTimeoutMs = 60000;

class StationProcess {
public:
    StationProcess(const QStringList& args, const QString& workDir, const QStringList& env = {},
                   const QString& program = QStringLiteral(SGCTL_PATH)) {
        process_.setWorkingDirectory(workDir);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& pair : env)
            environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        process_.setProcessEnvironment(environment);
        process_.start(program, args);
    }
    ~StationProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    StationProcess(const StationProcess&) = delete;
    StationProcess& operator=(const StationProcess&) = delete;

    // Waits until standard output (or error) holds a line starting with `prefix`.
    bool WaitForLine(const QString& prefix, bool onStderr = false) {
        QDeadlineTimer deadline(StationTimeoutMs);
        while (true) {
            Gather();
            const QString& text = onStderr ? err_ : out_;
            if (text.startsWith(prefix) || text.contains(QLatin1Char('\n') + prefix))
                return true;
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(100);
        }
    }
    void Write(const QByteArray& bytes) { process_.write(bytes); }
    void CloseInput() { process_.closeWriteChannel(); }
    void Interrupt() { Signal(SIGINT); }
    void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
    // SIGKILL, and waits until it is gone.
    void Kill() {
        process_.kill();
        process_.waitForFinished(StationTimeoutMs);
        Gather();
    }
    // The exit status once it has ended; -1 when it did not end or was ended by a signal.
    int Finish() {
        if (!process_.waitForFinished(StationTimeoutMs) || process_.exitStatus() != QProcess::NormalExit) {
            Gather();
            return -1;
        }
        Gather();
        return process_.exitCode();
    }
    bool Running() const { return process_.state() != QProcess::NotRunning; }
    const QString& Out() const { return out_; }
    const QString& Err() const { return err_; }

private:
    void Gather() {
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
    }

    QProcess process_;
    QString out_;
    QString err_;
};

// The objects of a record file, one per line, the intents left out unless asked for; a line that is no
// whole object comes back as {"damaged": LINE}.
inline QList<QJsonObject> FileRecords(const QString& path, bool intents = false) {
    QFile file(path);
    QList<QJsonObject> records;
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject())
            records << QJsonObject{{"damaged", QString::fromUtf8(line)}};
        else if (intents || !doc.object().contains("intent"))
            records << doc.object();
    }
    return records;
}

}  // namespace sgpanel::cli_test
