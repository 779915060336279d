/*
 * Runs sgctl as a child process and supplies what its tests compare it with: expected frames
 * recorded from libmodbus, and peers that answer on a pseudo-terminal. The peers and the bus stand
 * on PtyLine, whose thread waits on the master's end and on a stop pipe together. Shared state has
 * no lock: constructors fill it before the thread starts, and it is to be read only after Stop()
 * has joined the thread. Frames are compared as hex text without spaces, whether they come from a
 * trace, a peer or libmodbus.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryFile>

#include "sim_process.h"

namespace sgpanel::cli_test {

using sgpanel::test::MakeRaw;
using sgpanel::test::Pty;
using namespace std::chrono_literals;

namespace {

// Generous for a loaded CI machine; every wait ends as soon as its condition holds.
constexpr int ProcessTimeoutMs = 120000;
// Handed to sgctl as its --timeout value; it bounds no wait in this process.
constexpr int ReplyTimeoutMs = 5000;

// Two upper-case digits for a byte, so 0x01 0x0E gives "010E". Sent() and SimRequests() remove
// spaces but leave the case as traced.
QString Hex(const std::uint8_t* bytes, std::size_t n) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(n)).toHex().toUpper());
}

// The speed_t constants are codes, not rates to compute with, hence the table. A speed not listed
// gives 0, which matches no drop with a real rate.
int BaudOf(speed_t speed) {
    switch (speed) {
        case B4800:
            return 4800;
        case B9600:
            return 9600;
        case B19200:
            return 19200;
        case B38400:
            return 38400;
        case B57600:
            return 57600;
        case B115200:
            return 115200;
        default:
            return 0;
    }
}

}  // namespace

// MultilineOption lets ^ and $ match at each line of the trace; without it only the ends of the
// whole text would count.
QStringList Run::Sent() const {
    QStringList sent;
    static const QRegularExpression line(QStringLiteral("^Send: (.*)$"), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(err);
    while (it.hasNext()) sent << it.next().captured(1).remove(QLatin1Char(' '));
    return sent;
}

// Each search starts one line after the last match, so no request is counted twice. If a wait
// fails, the list holds what has come so far and may be shorter than atLeast. With atLeast 0 the
// index stays -1 and the extra wait below is skipped.
QStringList SimRequests(sgpanel::e2e::SimProcess& sim, int atLeast) {
    int index = -1;
    for (int n = 0; n < atLeast; ++n) {
        index = sim.WaitForTrace(QStringLiteral("rx "), index + 1);
        if (index < 0)
            break;
    }
    // Output already written but not yet read: a short bound, met at once when nothing more is there.
    while (index >= 0) index = sim.WaitForTrace(QStringLiteral("rx "), index + 1, 50);
    // Built from the whole trace, not from the indexes found above: "rx 01 06 00 (note)" becomes
    // "010600".
    QStringList got;
    for (const QString& line : sim.Trace()) {
        if (line.startsWith(QLatin1String("rx ")))
            got << line.mid(3).section(QLatin1String(" ("), 0, 0).remove(QLatin1Char(' '));
    }
    return got;
}

// Blocks until sgctl ends or the bound passes. When it cannot be started, the result is a default
// Run with exitCode -1 and empty texts.
Run Sgctl(const QStringList& args, const QString& workDir, const QByteArray& input, const QStringList& env) {
    QProcess process;
    process.setProgram(QStringLiteral(SGCTL_PATH));
    // A loaded machine may keep sgsim from answering within the default 300 ms; a complete reply is
    // judged at once all the same, so the longer wait costs only the cases that stay silent, and those
    // name their own --timeout. A scan keeps its own window unless the test gives one.
    process.setArguments(args.contains(QLatin1String("--timeout")) || args.contains(QLatin1String("scan"))
                             ? args
                             : QStringList{QStringLiteral("--timeout"), QString::number(ReplyTimeoutMs)} +
                                   args);
    process.setWorkingDirectory(workDir);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Split at the first '=' only, so "A=b=c" sets A to "b=c". A pair replaces a system variable
    // of the same name.
    for (const QString& pair : env)
        environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start();
    if (!process.waitForStarted(ProcessTimeoutMs))
        return {};
    process.write(input);
    // Gives sgctl the end of its input once the bytes are written; a command that reads to the end
    // would otherwise go on waiting.
    process.closeWriteChannel();
    process.waitForFinished(ProcessTimeoutMs);
    Run run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Acts as a master on the slave's path and reads back what arrived at the other end. The call's
// own result is ignored, since it gets no answer. An empty string means that the pty, the context
// or the connection failed.
QString LibmodbusRequest(const std::function<void(modbus_t*)>& call) {
    const Pty pty({.rawSlave = true});
    if (!pty.Ok())
        return {};
    modbus_t* ctx = modbus_new_rtu(pty.Path().c_str(), 9600, 'N', 8, 1);
    QString frame;
    if (ctx != nullptr && modbus_connect(ctx) == 0) {
        // Nobody answers: libmodbus gives up at once, and what it wrote waits on the master.
        modbus_set_response_timeout(ctx, 0, 1000);
        call(ctx);
        const std::vector<std::uint8_t> bytes = pty.Drain(0ms);
        if (!bytes.empty())
            frame = Hex(bytes.data(), bytes.size());
        modbus_close(ctx);
    }
    if (ctx != nullptr)
        modbus_free(ctx);
    return frame;
}

const QList<int> StartRegisters{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};

QString RegisterList(const QList<int>& regs) {
    QStringList items;
    for (const int r : regs) items << QString::number(r);
    return items.join(QLatin1Char(','));
}

bool WriteFile(const QString& path, const QByteArray& contents) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The array only gives libmodbus a place for a reply. Fourteen registers appear in the frame as
// the count 000E.
QString ReadAllRequest(int unit) {
    return LibmodbusRequest([unit](modbus_t* ctx) {
        std::uint16_t regs[14];
        modbus_set_slave(ctx, unit);
        modbus_read_registers(ctx, 0, 14, regs);
    });
}

// value(i) gives 0 past the end of the list, so a short list is padded. Thirteen registers make 26
// data bytes and a frame of 35.
QString SetAllRequest(int unit, const QList<int>& registers0to12) {
    return LibmodbusRequest([&](modbus_t* ctx) {
        std::uint16_t regs[13];
        for (int i = 0; i < 13; ++i) regs[i] = static_cast<std::uint16_t>(registers0to12.value(i));
        modbus_set_slave(ctx, unit);
        modbus_write_registers(ctx, 0, 13, regs);
    });
}

QString ReadOutputRequest(int unit) {
    return LibmodbusRequest([unit](modbus_t* ctx) {
        std::uint16_t regs[1];
        modbus_set_slave(ctx, unit);
        modbus_read_registers(ctx, 13, 1, regs);
    });
}

QString OutputRequest(int unit, int value) {
    return LibmodbusRequest([&](modbus_t* ctx) {
        modbus_set_slave(ctx, unit);
        modbus_write_register(ctx, 13, static_cast<std::uint16_t>(value));
    });
}

// For address 5 the frame is 000600000005 followed by the CRC.
QString AddressChangeRequest(int newAddress) {
    return LibmodbusRequest([&](modbus_t* ctx) {
        modbus_set_slave(ctx, MODBUS_BROADCAST_ADDRESS);
        modbus_write_register(ctx, 0, static_cast<std::uint16_t>(newAddress));
    });
}

// Without a pty no pipe is made, and both ends stay -1, so Ok() is false and the destructor closes
// nothing.
PtyLine::PtyLine() : pty_({.rawSlave = true}) {
    if (pty_.Ok() && ::pipe(stop_) != 0)
        stop_[0] = stop_[1] = -1;
}

PtyLine::~PtyLine() {
    Stop();
    for (const int fd : stop_) {
        if (fd >= 0)
            ::close(fd);
    }
}

// Meant for one run: assigning over a running thread would end the program, and the stop byte is
// never read, so a thread started after Stop() would see it at once.
void PtyLine::Start(std::function<void()> serve) {
    thread_ = std::thread(std::move(serve));
}

// A second call does nothing, which the peers rely on: their destructors stop the line again after
// a test already has.
void PtyLine::Stop() {
    if (thread_.joinable()) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(stop_[1], &byte, 1);
        thread_.join();
    }
}

// Stop wins when both descriptors are ready, and a failed poll counts as a stop. The wait has no
// time limit.
bool PtyLine::WaitForBytes() const {
    while (true) {
        pollfd fds[2] = {{pty_.Master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0)
            return false;
        if (fds[0].revents & POLLIN)
            return true;
    }
}

// Appends rather than replaces, so the caller can join a frame that arrives in pieces. A read that
// yields nothing goes back to waiting.
bool PtyLine::Receive(QByteArray& pending) const {
    while (WaitForBytes()) {
        char buffer[512];
        const ssize_t n = ::read(pty_.Master(), buffer, sizeof buffer);
        if (n > 0) {
            pending.append(buffer, n);
            return true;
        }
    }
    return false;
}

LibmodbusPeer::LibmodbusPeer(int unit, const QList<int>& registers) : unit_(unit) {
    if (!line_.Ok())
        return;
    ctx_ = modbus_new_rtu(line_.Path().toLocal8Bit().constData(), 9600, 'N', 8, 1);
    // Fourteen holding registers, zero at first: a shorter list leaves the rest at 0, and further
    // values are ignored.
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 14, 0);
    map_ = map;
    if (ctx_ == nullptr || map == nullptr)
        return;
    for (int r = 0; r < 14 && r < registers.size(); ++r)
        map->tab_registers[r] = static_cast<std::uint16_t>(registers[r]);
    // Served on the master end; sgctl opens the slave by its path.
    modbus_set_socket(ctx_, line_.Master());
    modbus_set_slave(ctx_, unit_);
    ok_ = true;
    line_.Start([this] { Serve(); });
}

// The thread uses both the context and the map, so it must end before they are freed. modbus_free
// leaves the descriptor open; it belongs to line_.
LibmodbusPeer::~LibmodbusPeer() {
    Stop();
    if (map_ != nullptr)
        modbus_mapping_free(static_cast<modbus_mapping_t*>(map_));
    if (ctx_ != nullptr)
        modbus_free(ctx_);
}

void LibmodbusPeer::Stop() {
    line_.Stop();
}

// Needs a peer that is Ok(), as map_ is dereferenced unchecked, and a stopped one, as modbus_reply
// writes the same table from the thread.
QList<int> LibmodbusPeer::Registers() const {
    QList<int> regs;
    for (int r = 0; r < 14; ++r) regs << static_cast<modbus_mapping_t*>(map_)->tab_registers[r];
    return regs;
}

// Waits in WaitForBytes first, because modbus_receive on an idle line would not notice the stop
// pipe.
void LibmodbusPeer::Serve() {
    auto* map = static_cast<modbus_mapping_t*>(map_);
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (line_.WaitForBytes()) {
        const int n = modbus_receive(ctx_, query);
        if (n <= 0) {
            // Another unit's request, or a damaged one: a fresh context forgets libmodbus's expectation of
            // a reply to it.
            modbus_free(ctx_);
            ctx_ = modbus_new_rtu(line_.Path().toLocal8Bit().constData(), 9600, 'N', 8, 1);
            modbus_set_socket(ctx_, line_.Master());
            modbus_set_slave(ctx_, unit_);
            continue;
        }
        requests_ << Hex(query, static_cast<std::size_t>(n));
        // A write of register 0 sent to unit 0: 00 06 00 00 00 05 makes the unit 5. A broadcast
        // gets no reply, and the map is left as it was. Keeping unit_ lets a later fresh context
        // use the new address.
        if (query[0] == MODBUS_BROADCAST_ADDRESS && query[1] == 0x06 && query[2] == 0 && query[3] == 0) {
            unit_ = query[4] << 8 | query[5];
            modbus_set_slave(ctx_, unit_);
            continue;
        }
        modbus_reply(ctx_, query, n, map);
    }
}

ScriptedPeer::ScriptedPeer(const QStringList& replies) {
    for (const QString& r : replies) replies_ << QByteArray::fromHex(r.toLatin1());
    if (line_.Ok())
        line_.Start([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
    line_.Stop();
}

// Joins the thread that appends to the list, so the peer answers nothing after this call.
QStringList ScriptedPeer::Requests() {
    line_.Stop();
    return requests_;
}

void ScriptedPeer::Serve() {
    QByteArray pending;
    int next = 0;
    while (line_.Receive(pending)) {
        while (pending.size() >= 2) {
            const auto f = static_cast<std::uint8_t>(pending[1]);
            // Function 16 has its byte count at index 6: 26 data bytes make 9 + 26 = 35. Until
            // that byte is there, 1 << 20 exceeds what is pending and the loop waits for more.
            const qsizetype length =
                f == 0x10 ? (pending.size() >= 7 ? 9 + static_cast<std::uint8_t>(pending[6]) : 1 << 20) : 8;
            if (pending.size() < length)
                break;
            requests_ << QString::fromLatin1(pending.left(length).toHex().toUpper());
            // Only the whole request is removed, so the next one starts at index 0 even if both
            // came in one read.
            pending.remove(0, length);
            if (next < replies_.size()) {
                const QByteArray& reply = replies_[next++];
                [[maybe_unused]] const ssize_t w =
                    ::write(line_.Master(), reply.constData(), static_cast<size_t>(reply.size()));
            }
        }
    }
}

Bus::Bus(const QList<Drop>& drops) {
    if (!line_.Ok())
        return;
    for (const Drop& drop : drops) {
        const int fd =
            ::open(drop.path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // ok_ stays false and no relay starts; the destructor closes the drops opened so far.
        if (fd < 0)
            return;
        MakeRaw(fd);
        drops_.emplace_back(fd, drop.baud);
    }
    ok_ = true;
    line_.Start([this] { Relay(); });
}

Bus::~Bus() {
    line_.Stop();
    for (const auto& [fd, baud] : drops_) ::close(fd);
}

// Index 0 is the stop pipe, 1 the master, and the drops follow from 2.
void Bus::Relay() {
    const int master = line_.Master();
    std::vector<pollfd> fds{{line_.StopSignal(), POLLIN, 0}, {master, POLLIN, 0}};
    for (const auto& [fd, baud] : drops_) fds.push_back({fd, POLLIN, 0});
    std::uint8_t buffer[512];
    while (true) {
        if (::poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            // The master end reports the termios of the side the master opened.
            termios t{};
            // Looked up again for each chunk read, so a rate changed between commands takes
            // effect: at B19200 only drops with baud 19200 get the bytes.
            const int rate = n > 0 && ::tcgetattr(master, &t) == 0 ? BaudOf(::cfgetospeed(&t)) : 0;
            for (const auto& [fd, baud] : drops_) {
                if (baud == rate) [[maybe_unused]]
                    const ssize_t w = ::write(fd, buffer, static_cast<std::size_t>(n));
            }
        }
        // A drop's bytes go to the master whatever its rate, and not to the other drops.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) [[maybe_unused]]
                const ssize_t w = ::write(master, buffer, static_cast<std::size_t>(n));
        }
    }
}

// Redirects the whole process's standard output, so other threads should not print meanwhile. The
// status stays -1 when the redirection cannot be set up.
Printed PrintedBy(const std::function<int()>& run) {
    Printed printed;
    QTemporaryFile file;
    if (!file.open())
        return printed;
    // Text buffered earlier would otherwise land in the file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0 || ::dup2(file.handle(), STDOUT_FILENO) < 0)
        return printed;
    printed.status = run();
    // Must come before the descriptor is restored, or what run left in the buffer would miss the
    // file.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The duplicated descriptor shares its offset with the file, so the printing has moved it to
    // the end.
    file.seek(0);
    printed.out = QString::fromUtf8(file.readAll());
    return printed;
}

}  // namespace sgpanel::cli_test
