#pragma once

// What the sgctl tests share: sgctl run as a process, request frames laid out by libmodbus's own master
// (the independent reference for every byte), a libmodbus slave serving a pseudo-terminal from a thread,
// and a bus that joins several simulated modules to one line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "pty_ends.h"

struct _modbus;

namespace sgpanel::cli_test {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
    // The "Send: " lines of --trace, as hex text without spaces ("01030000000EC40E").
    QStringList Sent() const;
};

}  // namespace sgpanel::cli_test

namespace sgpanel::e2e {
class SimProcess;
}

namespace sgpanel::cli_test {

// The requests sgsim took (its "rx" lines, as hex text without spaces), once at least `atLeast` have
// come. sgsim traces a request before it answers, so when sgctl has ended every request it made is
// already in sgsim's output, and any beyond `atLeast` is picked up too.
QStringList SimRequests(sgpanel::e2e::SimProcess& sim, int atLeast);

// sgsim's start registers 0 … 13, and a register list as sgsim's --regs takes it ("100,0,1000,…").
extern const QList<int> StartRegisters;
QString RegisterList(const QList<int>& regs);

// A test's own file: `contents` written whole (false when it could not be), and a file read whole (empty
// when it cannot be read).
bool WriteFile(const QString& path, const QByteArray& contents);
QByteArray ReadAll(const QString& path);

// Runs sgctl in `workDir` (no com.txt there unless the test puts one), with `input` on standard input and
// `env` added to the environment; with --timeout 5000 unless `args` give one or run a scan.
Run Sgctl(const QStringList& args, const QString& workDir, const QByteArray& input = {},
          const QStringList& env = {});

// The bytes libmodbus's master writes for one call, as hex text without spaces.
QString LibmodbusRequest(const std::function<void(_modbus*)>& call);
QString ReadAllRequest(int unit);                                   // function 3, registers 0 … 13
QString SetAllRequest(int unit, const QList<int>& registers0to12);  // function 16, registers 0 … 12
QString OutputRequest(int unit, int value);                         // function 6, register 13
QString ReadOutputRequest(int unit);                                // function 3, register 13 alone
QString AddressChangeRequest(int newAddress);                       // function 6 at unit 0, register 0

// The master's end of a pseudo-terminal, served from a thread of its own, and the pipe that stops that
// thread: what every peer below stands on. The program under test opens Path(), the slave's end.
class PtyLine {
public:
    PtyLine();
    // Stops the thread, then closes both ends and the pipe.
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    bool Ok() const { return pty_.Ok() && stop_[0] >= 0; }
    QString Path() const { return QString::fromStdString(pty_.Path()); }
    int Master() const { return pty_.Master(); }
    // The descriptor that becomes readable when Stop() is called.
    int StopSignal() const { return stop_[0]; }
    void Start(std::function<void()> serve);
    // Ends the thread and waits for it; nothing when it is not running.
    void Stop();
    // Waits until the master's end has bytes (true) or Stop() was called (false).
    bool WaitForBytes() const;
    // Waits until bytes reach the master's end and appends them to `pending` (true), or until Stop() was
    // called (false).
    bool Receive(QByteArray& pending) const;

private:
    sgpanel::test::Pty pty_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// A libmodbus slave on a pseudo-terminal, served from a thread: sgctl opens Path(). It takes the
// broadcast address change as the module does.
class LibmodbusPeer {
public:
    LibmodbusPeer(int unit, const QList<int>& registers);
    ~LibmodbusPeer();
    LibmodbusPeer(const LibmodbusPeer&) = delete;
    LibmodbusPeer& operator=(const LibmodbusPeer&) = delete;

    bool Ok() const { return ok_; }
    QString Path() const { return line_.Path(); }
    // Stops serving; then the requests it took (hex text without spaces) and its registers 0 … 13.
    void Stop();
    QStringList Requests() const { return requests_; }
    QList<int> Registers() const;

private:
    void Serve();

    bool ok_ = false;
    PtyLine line_;
    int unit_;
    _modbus* ctx_ = nullptr;
    void* map_ = nullptr;
    QStringList requests_;
};

// A peer on a pseudo-terminal that answers each request with the next of `replies` (hex text, spaces
// allowed), whatever it asked: replies no module sends (a wrong byte count) or that answer something else
// (a reply too late for the command before). A request is complete by its Modbus length (8 bytes for
// functions 3 and 6, 9 + byte count for 16). Past the last reply it stays silent.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const QStringList& replies);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool Ok() const { return line_.Ok(); }
    QString Path() const { return line_.Path(); }
    // Stops serving; then the requests it took (hex text without spaces).
    QStringList Requests();

private:
    void Serve();

    PtyLine line_;
    QList<QByteArray> replies_;
    QStringList requests_;
};

// A line with several modules on it: the master's pty on one side; every byte the master sends goes to
// each drop whose rate is the rate the master's side is set to, and whatever a drop sends goes to the
// master. A pty passes bytes at any rate, so the bus is what makes a module at another rate deaf.
class Bus {
public:
    struct Drop {
        QString path;  // a tty: sgsim's pty link, or the far end of a socat pair
        int baud;
    };
    explicit Bus(const QList<Drop>& drops);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    bool Ok() const { return ok_; }
    QString Path() const { return line_.Path(); }

private:
    void Relay();

    bool ok_ = false;
    PtyLine line_;
    std::vector<std::pair<int, int>> drops_;  // descriptor, baud
};

// What `run` prints on standard output in this process, and its status: the descriptor is pointed at a
// file of the test's own for the call.
struct Printed {
    int status = -1;
    QString out;
};
Printed PrintedBy(const std::function<int()>& run);

}  // namespace sgpanel::cli_test
