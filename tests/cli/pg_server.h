#pragma once

// A real PostgreSQL server for the record tests: Debian's own, made with initdb in a temporary folder and
// run by pg_ctl as the unprivileged user nobody (the tests run as root, which PostgreSQL refuses to run
// as), on a free port of 127.0.0.1 with a password (SCRAM), its socket in the same folder. Stopped and
// started again on request, removed with the object.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace sgpanel::cli_test {

class PgServer {
public:
    // Debian keeps each major version's programs in a folder of its own: the newest is taken.
    static QString Bin() {
        QStringList versions =
            QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(),
                  [](const QString& a, const QString& b) { return a.toInt() < b.toInt(); });
        return versions.isEmpty() ? QString()
                                  : QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(versions.last());
    }
    static constexpr const char* User = "station";
    static constexpr const char* Database = "records";
    // Bounds the server's start and stop on a loaded machine.
    static constexpr int ServerTimeoutMs = 120000;

    PgServer() {
        if (Bin().isEmpty() || !QFile::exists(Bin() + "initdb")) {
            errors_ = "PostgreSQL is not installed (Debian: postgresql)";
            return;
        }
        if (::geteuid() != 0) {
            errors_ = "the server is run as nobody, which needs root";
            return;
        }
        // QTemporaryDir makes it 0700: nobody must own it to run the server in it.
        dir_.setAutoRemove(true);
        data_ = dir_.filePath("data");
        QFile pw(dir_.filePath("pw"));
        if (!pw.open(QIODevice::WriteOnly) || pw.write(Password().toUtf8() + "\n") < 0) {
            errors_ = "cannot write the password file";
            return;
        }
        pw.close();
        if (!Run({"chown", "-R", "nobody:nogroup", dir_.path()}))
            return;
        if (!AsNobody({Bin() + "initdb", "-D", data_, "-U", User, "--pwfile", dir_.filePath("pw"),
                       "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"}))
            return;
        for (int tries = 0; tries < 5 && !ok_; ++tries) {
            port_ = FreePort();
            ok_ = Start();
        }
        if (ok_)
            ok_ = Psql("CREATE DATABASE " + QString::fromLatin1(Database), "postgres").has_value();
    }
    ~PgServer() {
        if (running_)
            AsNobody({Bin() + "pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"});
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool Ok() const { return ok_; }
    QString Errors() const { return errors_; }
    int Port() const { return port_; }
    static QString Password() { return QStringLiteral("s3cret-Pa55-%1").arg(::getpid()); }
    // The database's URL as sgctl takes it, and the environment that gives the password.
    QString Url() const {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
            .arg(QLatin1String(User))
            .arg(port_)
            .arg(QLatin1String(Database));
    }
    static QStringList PasswordEnv() { return {"PGPASSWORD=" + Password()}; }

    bool Start() {
        running_ =
            AsNobody({Bin() + "pg_ctl", "-D", data_, "-l", dir_.filePath("log"), "-w", "-t", "60", "-o",
                      QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                          .arg(port_)
                          .arg(dir_.path()),
                      "start"});
        return running_;
    }
    bool Stop() {
        const bool stopped = AsNobody({Bin() + "pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"});
        running_ = running_ && !stopped;
        return stopped;
    }

    // Pauses the server (SIGSTOP to the postmaster, then to each of its processes: the backends and its
    // helpers) or lets it go on (SIGCONT, the other way round), as a hung host looks: its kernel still
    // takes connections and data, nothing answers.
    bool Pause(bool paused) {
        QFile pidFile(data_ + "/postmaster.pid");
        if (!pidFile.open(QIODevice::ReadOnly))
            return false;
        const pid_t postmaster = pidFile.readLine().trimmed().toInt();
        if (postmaster <= 0 || (paused && ::kill(postmaster, SIGSTOP) != 0))
            return false;
        // Listed once the postmaster is stopped: it forks no backend meanwhile.
        QList<pid_t> children;
        for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            QFile stat("/proc/" + entry + "/stat");
            if (entry.toInt() <= 0 || !stat.open(QIODevice::ReadOnly))
                continue;
            // pid (comm) state ppid …: the fields after the last ')'.
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toInt() == postmaster)
                children << entry.toInt();
        }
        for (const pid_t child : children) ::kill(child, paused ? SIGSTOP : SIGCONT);
        return paused || ::kill(postmaster, SIGCONT) == 0;
    }

    // psql's unaligned, tuples-only output of `sql` (fields split by |), or no value when it failed.
    std::optional<QString> Psql(const QString& sql, const QString& database = QLatin1String(Database)) {
        QProcess psql;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSWORD", Password());
        psql.setProcessEnvironment(env);
        psql.start(Bin() + "psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                    QString::number(port_), "-U", User, "-d", database, "-c", sql});
        if (!psql.waitForFinished(ServerTimeoutMs) || psql.exitCode() != 0) {
            errors_ += QString::fromUtf8(psql.readAllStandardError());
            return std::nullopt;
        }
        return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
    }

private:
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    }
    bool Run(const QStringList& command) {
        QProcess p;
        p.setWorkingDirectory(dir_.path());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(command.front(), command.mid(1));
        if (!p.waitForFinished(ServerTimeoutMs) || p.exitStatus() != QProcess::NormalExit ||
            p.exitCode() != 0) {
            errors_ += command.join(' ') + ": " + QString::fromUtf8(p.readAll()) + "\n";
            return false;
        }
        return true;
    }
    bool AsNobody(const QStringList& command) {
        return Run(
            QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--reset-env"} +
            command);
    }

    QTemporaryDir dir_;
    QString data_;
    int port_ = 0;
    bool ok_ = false;
    bool running_ = false;
    QString errors_;
};

}  // namespace sgpanel::cli_test
