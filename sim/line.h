#pragma once

// The simulator's end of the serial line: a pseudo-terminal whose other end the panel opens through a
// symbolic link, or a real serial device.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace sgsim {

class Line {
public:
    // Creates the pair and points `link` at the panel's end. An old symbolic link at `link` (left by a
    // simulator that was killed) is replaced; any other file there is an error.
    static std::unique_ptr<Line> OpenPty(const std::string& link, std::string* error);
    static std::unique_ptr<Line> OpenDevice(const std::string& path, int baud, std::string* error);

    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    int Fd() const { return fd_; }
    bool IsPty() const { return pty_; }
    // What the panel opens: the link, or the device.
    const std::string& Path() const { return path_; }

    // Writes every byte and waits until the driver has sent them. False when the line refused them, or
    // when `stopFd` became readable (a stop signal) while the line had no room for them.
    bool WriteAll(std::span<const std::uint8_t> bytes, int stopFd = -1);
    // Real devices only: the rate for everything after this call.
    bool SetRate(int baud, std::string* error);
    // Removes the link at once (also done by the destructor).
    void RemoveLink();

private:
    Line() = default;

    int fd_ = -1;
    // The pseudo-terminal's panel end, held open by the simulator itself: while one descriptor of that
    // end stays open, the panel can close and reopen it and the simulator's end never sees a hang-up.
    int heldPanelEnd_ = -1;
    bool pty_ = false;
    std::string link_;
    std::string path_;
};

}  // namespace sgsim
