#include "line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sgsim {

namespace {

std::string SystemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

speed_t SpeedOf(int baud) {
    switch (baud) {
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// Raw 8N1: no echo, no line editing, no translation of CR/LF and no flow control, so every byte of a
// frame passes unchanged; CLOCAL because an adapter's modem lines mean nothing to the module.
bool MakeRaw(int fd, int baud, std::string* error) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        *error = SystemError("tcgetattr");
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (baud != 0) {
        cfsetispeed(&tio, SpeedOf(baud));
        cfsetospeed(&tio, SpeedOf(baud));
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        *error = SystemError("tcsetattr");
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Line> Line::OpenPty(const std::string& link, std::string* error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = link + ": exists and is not a symbolic link";
            return nullptr;
        }
        unlink(link.c_str());
    }
    std::unique_ptr<Line> line(new Line);
    line->fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->fd_ < 0 || grantpt(line->fd_) != 0 || unlockpt(line->fd_) != 0) {
        *error = SystemError("posix_openpt");
        return nullptr;
    }
    const char* name = ptsname(line->fd_);
    if (name == nullptr) {
        *error = SystemError("ptsname");
        return nullptr;
    }
    const std::string panelEnd = name;
    line->heldPanelEnd_ = open(panelEnd.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->heldPanelEnd_ < 0) {
        *error = SystemError(panelEnd);
        return nullptr;
    }
    // The panel's port sets its own modes on open; raw until then keeps a probe's bytes intact.
    if (!MakeRaw(line->heldPanelEnd_, 0, error)) {
        return nullptr;
    }
    if (symlink(panelEnd.c_str(), link.c_str()) != 0) {
        *error = SystemError("symlink " + link);
        return nullptr;
    }
    line->pty_ = true;
    line->link_ = link;
    line->path_ = link;
    return line;
}

std::unique_ptr<Line> Line::OpenDevice(const std::string& path, int baud, std::string* error) {
    std::unique_ptr<Line> line(new Line);
    // O_NONBLOCK only for the open itself: without CLOCAL yet, an open could wait for carrier.
    line->fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line->fd_ < 0) {
        *error = SystemError(path);
        return nullptr;
    }
    const int flags = fcntl(line->fd_, F_GETFL);
    fcntl(line->fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (!MakeRaw(line->fd_, baud, error)) {
        return nullptr;
    }
    tcflush(line->fd_, TCIOFLUSH);
    line->path_ = path;
    return line;
}

Line::~Line() {
    RemoveLink();
    if (heldPanelEnd_ >= 0) {
        close(heldPanelEnd_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

void Line::RemoveLink() {
    if (!link_.empty()) {
        unlink(link_.c_str());
        link_.clear();
    }
}

bool Line::WriteAll(std::span<const std::uint8_t> bytes, int stopFd) {
    // Without blocking, so that a stop signal ends the wait for room: a master that reads nothing leaves a
    // large answer in a full pty buffer for ever.
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
        return false;
    }
    bool ok = true;
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            ok = false;
            break;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        if (poll(fds, stopFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            ok = false;
            break;
        }
        if (stopFd >= 0 && fds[1].revents != 0) {
            ok = false;
            break;
        }
    }
    fcntl(fd_, F_SETFL, flags);
    if (ok && !pty_) {
        tcdrain(fd_);
    }
    return ok;
}

bool Line::SetRate(int baud, std::string* error) {
    if (IsPty()) {
        return true;
    }
    return MakeRaw(fd_, baud, error);
}

}  // namespace sgsim
