// Starts a program on the X display and measures it as a user meets it: the time from the process
// start to its first top-level window being mapped, to the first complete paint of that window (the
// drawing the program has sent covers every pixel of it, as the X server's DAMAGE extension reports),
// the CPU time its main thread and its other threads had by then, and its peak resident memory a moment
// after the map. Prints one line "map_ms=… paint_ms=… hwm_kib=… main_cpu_ms=… other_cpu_ms=…" and stops
// the program. Whole process, nothing inside it. Exits 1 when the program mapped or painted
// no window in time.
//
// --at-paint runs a shell command the moment the window is painted, with the program's process id in
// $BENCH_PID: a profile of the start-up alone, under valgrind --tool=callgrind, is
//   bench_launch --timeout 60000 --at-paint 'callgrind_control --dump $BENCH_PID' -- valgrind … PROGRAM
//
// usage: bench_launch [--settle MS] [--timeout MS] [--at-paint COMMAND] -- PROGRAM [ARGS…]

#include <dirent.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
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

// CPU time the program's threads have had so far, in ms: {the main thread's, the other threads'}.
std::pair<double, double> ThreadCpuMs(pid_t pid) {
    double main = 0;
    double others = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
            double ns = 0;
            if (!(schedstat >> ns))
                continue;
            (std::to_string(pid) == entry->d_name ? main : others) += ns / 1e6;
        }
        ::closedir(dir);
    }
    return {main, others};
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

// The pixels of one window that its drawing has reached since it was mapped.
class Coverage {
public:
    void Reset(int width, int height) {
        width_ = width;
        height_ = height;
        left_ = static_cast<long>(width) * height;
        covered_.assign(static_cast<std::size_t>(left_), 0);
    }
    bool Sized(int width, int height) const { return width == width_ && height == height_; }
    void Add(int x, int y, int width, int height) {
        for (int row = std::max(y, 0); row < std::min(y + height, height_); ++row) {
            for (int column = std::max(x, 0); column < std::min(x + width, width_); ++column) {
                std::uint8_t& cell = covered_[static_cast<std::size_t>(row) * width_ + column];
                if (!cell) {
                    cell = 1;
                    --left_;
                }
            }
        }
    }
    bool Complete() const { return width_ > 0 && left_ == 0; }

private:
    int width_ = 0;
    int height_ = 0;
    long left_ = 0;
    std::vector<std::uint8_t> covered_;
};

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
    int settleMs = 500;
    int timeoutMs = 20000;
    const char* atPaint = nullptr;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--settle" && first + 1 < argc) {
            settleMs = std::atoi(argv[++first]);
        } else if (arg == "--timeout" && first + 1 < argc) {
            timeoutMs = std::atoi(argv[++first]);
        } else if (arg == "--at-paint" && first + 1 < argc) {
            atPaint = argv[++first];
        } else if (arg == "--") {
            ++first;
            break;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(
            stderr,
            "usage: bench_launch [--settle MS] [--timeout MS] [--at-paint COMMAND] -- PROGRAM [ARGS...]\n");
        return 2;
    }

    int screenNumber = 0;
    xcb_connection_t* x = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "bench_launch: no X display\n");
        return 2;
    }
    const xcb_query_extension_reply_t* damageExtension = xcb_get_extension_data(x, &xcb_damage_id);
    if (!damageExtension || !damageExtension->present) {
        std::fprintf(stderr, "bench_launch: the X server has no DAMAGE extension\n");
        return 2;
    }
    // The extension answers nobody who has not said which version they speak.
    std::free(xcb_damage_query_version_reply(
        x, xcb_damage_query_version(x, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr));
    const uint8_t damageNotify = damageExtension->first_event + XCB_DAMAGE_NOTIFY;

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x));
    for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    // Without a window manager every top-level window is a child of the root: its creation and its map
    // show up here.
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

    // Every ordinary top-level window is watched from its creation, long before it can be exposed and
    // drawn; tooltips and menus are override-redirect windows, and the first ordinary one mapped is the
    // window. Errors (a window gone before its watch was set) arrive as events and are passed over.
    std::map<xcb_window_t, xcb_damage_damage_t> watched;
    xcb_window_t window = XCB_NONE;
    Coverage coverage;
    double mapMs = -1;
    double paintMs = -1;
    std::pair<double, double> paintCpu;
    bool exited = false;
    const int fd = xcb_get_file_descriptor(x);
    while (paintMs < 0) {
        if (MsSince(start) > timeoutMs || (exited = ::waitpid(pid, nullptr, WNOHANG) == pid))
            break;
        xcb_generic_event_t* event = xcb_poll_for_event(x);
        if (!event) {
            if (xcb_connection_has_error(x))
                break;
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(fd, &readable);
            timeval slice{0, 10000};
            ::select(fd + 1, &readable, nullptr, nullptr, &slice);
            continue;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            const auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
            if (created->parent == root && !created->override_redirect) {
                const xcb_damage_damage_t damage = xcb_generate_id(x);
                xcb_damage_create(x, damage, created->window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                xcb_flush(x);
                watched[created->window] = damage;
            }
        } else if (type == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            if (window == XCB_NONE && map->event == root && !map->override_redirect &&
                watched.count(map->window)) {
                mapMs = MsSince(start);
                window = map->window;
            }
        } else if (type == damageNotify) {
            const auto* damage = reinterpret_cast<xcb_damage_notify_event_t*>(event);
            if (window != XCB_NONE && damage->drawable == window) {
                if (!coverage.Sized(damage->geometry.width, damage->geometry.height))
                    coverage.Reset(damage->geometry.width, damage->geometry.height);
                coverage.Add(damage->area.x, damage->area.y, damage->area.width, damage->area.height);
                if (coverage.Complete()) {
                    paintMs = MsSince(start);
                    paintCpu = ThreadCpuMs(pid);
                }
            }
        }
        std::free(event);
    }
    if (paintMs < 0) {
        std::fprintf(stderr, "bench_launch: %s %s\n", argv[first],
                     exited      ? "ended before its window was painted"
                     : mapMs < 0 ? "mapped no window in time"
                                 : "did not paint the whole of its window in time");
        if (!exited)
            Stop(pid);
        return 1;
    }
    if (atPaint) {
        ::setenv("BENCH_PID", std::to_string(pid).c_str(), 1);
        if (std::system(atPaint) != 0)
            std::fprintf(stderr, "bench_launch: %s failed\n", atPaint);
    }
    const double settleLeft = settleMs - (MsSince(start) - mapMs);
    if (settleLeft > 0)
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(settleLeft));
    const long hwm = PeakResidentKib(pid);
    Stop(pid);
    xcb_disconnect(x);
    std::printf("map_ms=%.2f paint_ms=%.2f hwm_kib=%ld main_cpu_ms=%.1f other_cpu_ms=%.1f\n", mapMs, paintMs,
                hwm, paintCpu.first, paintCpu.second);
    return 0;
}
