#pragma once

// A pseudo-terminal pair as plain descriptors, so that bytes really cross the kernel's tty layer between
// the code under test on the slave and the test on the master. Standard C++ and POSIX only, so the
// protocol tests take it without the serial layer and Qt the rest of this folder links; PtyPair
// (pty_pair.h) builds on it for the tests of the link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sgpanel::test {

// Switches a tty's line discipline off (cfmakeraw): no echo, no CR/LF translation, no signal characters,
// every byte passed on as it came. A Modbus frame is binary, and a new terminal is cooked: 0x0D would
// arrive as 0x0A.
void MakeRaw(int fd);

struct PtyOptions {
    // The slave made raw (MakeRaw) from the start, before the code under test opens it.
    bool rawSlave = false;
    // The master's reads return at once when nothing has come.
    bool nonBlockingMaster = false;
};

class Pty {
public:
    Pty();
    explicit Pty(const PtyOptions& options);
    // Closes whichever ends are still open.
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool Ok() const { return master_ >= 0; }
    int Master() const { return master_; }
    // The test's own descriptor of the slave; while it is open the master never sees a hang-up when the
    // code under test closes its end.
    int Slave() const { return slave_; }
    // The slave's device path (/dev/pts/N), for the code under test to open.
    const std::string& Path() const { return path_; }

    void CloseSlave();
    void CloseMaster();
    // Hands the master over: the caller closes it; this object keeps only the slave.
    int ReleaseMaster();

    // What reaches the master until `quiet` passes with nothing more (or the master has nothing left to
    // read, such as after a hang-up). A quiet of 0 takes only what has come already.
    std::vector<std::uint8_t> Drain(std::chrono::milliseconds quiet) const;
    // What reaches the master until `count` bytes have come or `bound` has passed, whichever is first.
    std::vector<std::uint8_t> Read(std::size_t count, std::chrono::milliseconds bound) const;
    // Writes all of `bytes` to the master; false when the tty took fewer.
    bool Write(std::span<const std::uint8_t> bytes) const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace sgpanel::test
