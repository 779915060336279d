// Starts a program on the X display and measures it as a user meets it: the time from the process
// start to its first top-level window being mapped, and its peak resident memory a moment later.
// Prints one line "map_ms=… hwm_kib=…" and stops the program. Whole process, nothing inside it.
//
// usage: bench_launch [--settle MS] [--timeout MS] -- PROGRAM [ARGS…]

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long PeakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

void Stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char* argv[]) {
    int settleMs = 500;
    int timeoutMs = 20000;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--settle" && first + 1 < argc) {
            settleMs = std::atoi(argv[++first]);
        } else if (arg == "--timeout" && first + 1 < argc) {
            timeoutMs = std::atoi(argv[++first]);
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: bench_launch [--settle MS] [--timeout MS] -- PROGRAM [ARGS...]\n");
        return 2;
    }

    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "bench_launch: no X display\n");
        return 2;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    // Without a window manager every top-level window is a child of the root: its map shows up here.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    // The round trip makes sure the server selects the events before the program can map anything.
    std::free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(argv[first], argv + first);
        std::perror(argv[first]);
        ::_exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        return 2;
    }

    // Tooltips and menus are override-redirect windows; the first ordinary top-level map is the window.
    double mapMs = -1;
    const int fd = xcb_get_file_descriptor(x);
    while (mapMs < 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (waited.count() > timeoutMs || ::waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        xcb_generic_event_t* event = xcb_poll_for_event(x);
        if (!event) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval slice{0, 10000};
            ::select(fd + 1, &readable, nullptr, nullptr, &slice);
            continue;
        }
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (map->event == root && !map->override_redirect)
                mapMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        std::free(event);
    }
    if (mapMs < 0) {
        std::fprintf(stderr, "bench_launch: %s mapped no window\n", argv[first]);
        Stop(pid);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long hwm = PeakResidentKib(pid);
    Stop(pid);
    xcb_disconnect(x);
    std::printf("map_ms=%.2f hwm_kib=%ld\n", mapMs, hwm);
    return 0;
}
