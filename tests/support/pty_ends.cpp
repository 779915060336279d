/*
 * Opens a pseudo-terminal pair and gives timed access to its master end. Both timed readers are
 * loops over one poll-then-read step and differ in when they stop: one on silence, the other on a
 * byte count or a deadline. A descriptor of -1 means that end is not held, which keeps closing
 * harmless when repeated.
 */
#include "pty_ends.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace sgpanel::test {

namespace {

// Bytes the master has now, or after at most `wait`; empty when none came (or the master hung up).
std::vector<std::uint8_t> ReadOnce(int master, std::chrono::milliseconds wait) {
    pollfd p{master, POLLIN, 0};
    // A hang-up alone makes poll return 1 with POLLHUP but no POLLIN, hence the second test.
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 || (p.revents & POLLIN) == 0)
        return {};
    std::uint8_t buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0)
        return {};
    return {buffer, buffer + n};
}

}  // namespace

void MakeRaw(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
}

Pty::Pty() : Pty(PtyOptions{}) {}

Pty::Pty(const PtyOptions& options) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    char name[128] = {};
    // Without a name the slave cannot be opened by path, so both ends are given up and Ok() turns
    // false.
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        CloseSlave();
        CloseMaster();
        return;
    }
    path_ = name;
    if (options.rawSlave)
        MakeRaw(slave_);
    // The current flags are read first, so that O_NONBLOCK is added to them and replaces none.
    if (options.nonBlockingMaster)
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
    CloseSlave();
    CloseMaster();
}

void Pty::CloseSlave() {
    if (slave_ >= 0)
        ::close(slave_);
    slave_ = -1;
}

void Pty::CloseMaster() {
    if (master_ >= 0)
        ::close(master_);
    master_ = -1;
}

int Pty::ReleaseMaster() {
    const int fd = master_;
    // Keeps the destructor from closing a descriptor the caller now owns.
    master_ = -1;
    return fd;
}

std::vector<std::uint8_t> Pty::Drain(std::chrono::milliseconds quiet) const {
    std::vector<std::uint8_t> got;
    for (;;) {
        // The wait starts anew with each batch: with a quiet of 50 ms, bytes coming every 10 ms
        // keep the loop going.
        const std::vector<std::uint8_t> more = ReadOnce(master_, quiet);
        if (more.empty())
            return got;
        got.insert(got.end(), more.begin(), more.end());
    }
}

std::vector<std::uint8_t> Pty::Read(std::size_t count, std::chrono::milliseconds bound) const {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> got;
    const auto deadline = Clock::now() + bound;
    for (auto now = Clock::now(); got.size() < count && now < deadline; now = Clock::now()) {
        // Rounded up, since cutting a remaining 0.4 ms to 0 would make poll return at once and the
        // loop spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const std::vector<std::uint8_t> more = ReadOnce(master_, left);
        // A batch is kept whole, so the result can exceed count: asking for 8 while 20 bytes wait
        // gives 20.
        got.insert(got.end(), more.begin(), more.end());
    }
    return got;
}

bool Pty::Write(std::span<const std::uint8_t> bytes) const {
    return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace sgpanel::test
