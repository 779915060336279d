// sgsim: a simulated signal-generator module, a Modbus RTU slave on libmodbus.

#include <fcntl.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "line.h"
#include "module.h"
#include "options.h"
#include "replay.h"

namespace sgsim {

namespace {

using std::chrono::milliseconds;

// Longest silence inside one frame before libmodbus drops the bytes gathered so far. Well above the gaps a
// USB adapter leaves inside a frame, well below the panel's pace of one request per quarter second, so a
// truncated request is never glued to the next one.
constexpr auto ByteTimeout = milliseconds{50};

constexpr std::uint8_t WriteSingle = 0x06;
constexpr std::uint8_t WriteMultiple = 0x10;

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    const char byte = 's';
    const ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
}

class Simulator {
public:
    Simulator(const Options& options, Line& line, std::optional<std::vector<Recorded>> replayed)
        : base_(options), options_(options), line_(line), addr_(options.addr) {
        if (replayed) {
            replay_.emplace(std::move(*replayed));
        }
    }

    ~Simulator() {
        if (ctx_ != nullptr) {
            modbus_free(ctx_);
        }
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        for (int fd : capture_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool Init(std::string* error) {
        map_ = modbus_mapping_new(0, 0, RegisterCount, 0);
        if (map_ == nullptr || pipe2(capture_, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = std::string("setup: ") + std::strerror(errno);
            return false;
        }
        const Registers regs = FirstRegisters();
        std::copy(regs.begin(), regs.end(), map_->tab_registers);
        rate_ = options_.baud;
        burstOrigin_ = std::chrono::steady_clock::now();
        if (!NewContext()) {
            *error = std::string("libmodbus: ") + modbus_strerror(errno);
            return false;
        }
        return true;
    }

    // Serves requests until a stop signal; 0 then, 1 when the line fails.
    int Run() {
        std::vector<std::uint8_t> req(MODBUS_RTU_MAX_ADU_LENGTH);
        bool controlOpen = options_.control;
        while (!stop_) {
            pollfd fds[3] = {{line_.Fd(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            if (poll(fds, controlOpen ? 3 : 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::fprintf(stderr, "sgsim: poll: %s\n", std::strerror(errno));
                return 1;
            }
            if (fds[1].revents != 0) {
                break;
            }
            if (controlOpen && fds[2].revents != 0) {
                controlOpen = Control();
            }
            if (fds[0].revents == 0) {
                continue;
            }
            if (offLine_) {
                Idle();
                continue;
            }
            // A byte waits: the request's first byte came just now.
            firstByteAt_ = std::chrono::steady_clock::now();
            // Called only once a byte waits: libmodbus waits for the first byte of a request without end
            // and retries that wait itself when a signal interrupts it.
            const int rc = modbus_receive(ctx_, req.data());
            if (rc > 0) {
                Handle(std::span(req.data(), static_cast<std::size_t>(rc)));
            } else if (rc == 0) {
                OtherUnit(req);
            } else if (!Dropped(errno)) {
                std::fprintf(stderr, "sgsim: %s: %s\n", line_.Path().c_str(), modbus_strerror(errno));
                return 1;
            }
            FlushBurst();
        }
        return 0;
    }

private:
    // The registers a unit comes with: the line's baud code on a device line unless --regs names one.
    Registers FirstRegisters() const {
        Registers regs = options_.regs;
        if (options_.baudGiven && !options_.regsGiven) {
            regs[12] = CodeOfBaud(options_.baud).value_or(regs[12]);
        }
        return regs;
    }

    // One command of --control from standard input; false once standard input has ended.
    bool Control() {
        char chunk[256];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            return n < 0 && (errno == EINTR || errno == EAGAIN);
        }
        control_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = control_.find('\n')) != std::string::npos; control_.erase(0, end + 1)) {
            const std::string command = control_.substr(0, end);
            std::vector<std::string_view> words;
            for (std::size_t at = 0; at < command.size();) {
                const std::size_t blank = std::min(command.find(' ', at), command.size());
                if (blank > at) {
                    words.push_back(std::string_view(command).substr(at, blank - at));
                }
                at = blank + 1;
            }
            if (words.empty()) {
                continue;
            }
            if (words.front() == "off" && words.size() == 1) {
                offLine_ = true;
                Trace("unit off the line");
                continue;
            }
            if (words.front() != "on") {
                Trace("control: \"" + command + "\" is neither off nor on [UNIT OPTIONS]");
                continue;
            }
            auto unit = ParseUnitOptions(std::vector(words.begin() + 1, words.end()), base_);
            if (const auto* error = std::get_if<ParseError>(&unit)) {
                Trace("control: " + error->text);
                continue;
            }
            PutOn(std::get<Options>(unit));
        }
        return true;
    }

    // A fresh unit on the line, in the place of the one there.
    void PutOn(const Options& unit) {
        options_ = unit;
        addr_ = options_.addr;
        const Registers regs = FirstRegisters();
        std::copy(regs.begin(), regs.end(), map_->tab_registers);
        offLine_ = false;
        if (!NewContext()) {
            std::fprintf(stderr, "sgsim: libmodbus: %s\n", modbus_strerror(errno));
            stop_ = true;
            return;
        }
        const auto baud = BaudOfCode(regs[12]);
        std::string error;
        if (!line_.IsPty() && baud && *baud != rate_ && line_.SetRate(*baud, &error)) {
            rate_ = *baud;
        }
        Trace("unit on the line at address " + std::to_string(addr_) + ", regs " + RegisterListText(regs));
    }

    // No unit on the line: whatever the master sends goes unheard.
    void Idle() {
        std::uint8_t bytes[256];
        const ssize_t n = read(line_.Fd(), bytes, sizeof bytes);
        if (n > 0) {
            Trace("unheard " + Hex(std::span(bytes, static_cast<std::size_t>(n))));
        }
    }

    // A fresh context on the line. libmodbus 3.1.6 takes the frame after a request for another unit as
    // that unit's reply and throws it away; on the panel's point-to-point line no such reply ever comes,
    // so the next request to this module would be lost. A new context forgets that expectation.
    bool NewContext() {
        if (ctx_ != nullptr) {
            modbus_free(ctx_);
        }
        // The context never opens the device itself: it serves the descriptor the line already holds.
        ctx_ = modbus_new_rtu(line_.Path().c_str(), rate_, 'N', 8, 1);
        if (ctx_ == nullptr) {
            return false;
        }
        const auto byteTimeoutUs = std::chrono::microseconds(ByteTimeout).count();
        modbus_set_socket(ctx_, line_.Fd());
        modbus_set_slave(ctx_, addr_);
        // A damaged frame flushes the line instead of leaving its tail to be read as the next request.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_PROTOCOL);
        modbus_set_byte_timeout(ctx_, 0, static_cast<std::uint32_t>(byteTimeoutUs));
        return true;
    }

    void Trace(const std::string& text) {
        if (!options_.quiet) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }

    Registers Current() const {
        Registers regs{};
        std::copy_n(map_->tab_registers, RegisterCount, regs.begin());
        return regs;
    }

    bool Dropped(int error) {
        switch (error) {
            case EMBBADCRC:
                Trace("rx damaged frame dropped (checksum)");
                return true;
            case ETIMEDOUT:
                Trace("rx incomplete frame dropped");
                return true;
            case EMBBADDATA:
                modbus_flush(ctx_);
                Trace("rx malformed frame dropped");
                return true;
            case EINTR:
                return true;
            default:
                return false;
        }
    }

    // With --gaps: the silence the master kept between the simulator's last write and this request. The
    // line's own time is measured by the clock: on a pseudo-terminal no byte takes its line time.
    void TraceGap() {
        if (!options_.gaps || !lastWriteEnd_) {
            return;
        }
        const auto gap = std::chrono::duration<double, std::milli>(firstByteAt_ - *lastWriteEnd_).count();
        char text[64];
        std::snprintf(text, sizeof text, "gap %.3f ms", gap);
        Trace(text);
    }

    void OtherUnit(std::span<const std::uint8_t> req) {
        TraceGap();
        const auto whole = RequestLength(req);
        const auto length = whole.value_or(2);
        const auto frame = req.first(std::min(length, req.size()));
        if (whole && options_.lineEcho) {
            Echo(frame);
        }
        if (whole && replay_) {
            Trace("rx " + Hex(frame));
            Replayed(frame);
        } else {
            Trace("rx " + Hex(frame) + " (unit " + std::to_string(req[0]) + ", not " + std::to_string(addr_) +
                  ": ignored)");
        }
        if (!NewContext()) {
            std::fprintf(stderr, "sgsim: libmodbus: %s\n", modbus_strerror(errno));
            stop_ = true;
        }
    }

    void Handle(std::span<const std::uint8_t> req) {
        TraceGap();
        // A 2-wire adapter hands the request back as it goes out, before any module can answer.
        if (options_.lineEcho) {
            Echo(req);
        }
        Trace("rx " + Hex(req));
        if (replay_) {
            Replayed(req);
            return;
        }
        const std::uint8_t unit = req[0];
        const std::uint8_t function = req[1];
        const std::uint16_t reg = static_cast<std::uint16_t>(req[2] << 8 | req[3]);
        const Registers before = Current();

        if (unit == MODBUS_BROADCAST_ADDRESS) {
            // Writing register 0 at the broadcast address is how this module takes a new address; it is
            // not a write of the PWM voltage, which register 0 holds at the module's own address.
            if (function == WriteSingle && reg == 0) {
                ChangeAddress(req);
                if (options_.echoBroadcast) {
                    Answer(std::vector<std::uint8_t>(req.begin(), req.end()));
                }
                return;
            }
            // Modbus RTU: a broadcast is carried out and never answered.
            if (options_.strict && !WithinPanelRanges(req, before)) {
                Trace("broadcast refused: value outside the panel's ranges");
                return;
            }
            Capture([&] { return modbus_reply(ctx_, req.data(), static_cast<int>(req.size()), map_); });
            KeepValues(before);
            if (Current() != before) {
                AfterWrite(before);
            }
            return;
        }

        std::vector<std::uint8_t> reply;
        if (options_.exception) {
            reply = Capture([&] {
                return modbus_reply_exception(ctx_, req.data(), static_cast<unsigned>(*options_.exception));
            });
        } else if (options_.strict && !WithinPanelRanges(req, before)) {
            reply = Capture([&] {
                return modbus_reply_exception(ctx_, req.data(), MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            });
        } else {
            reply =
                Capture([&] { return modbus_reply(ctx_, req.data(), static_cast<int>(req.size()), map_); });
        }
        const bool written = (function == WriteSingle || function == WriteMultiple) && reply.size() > 1 &&
                             reply[1] == function && !KeepValues(before);
        Answer(std::move(reply));
        if (written) {
            AfterWrite(before);
        }
    }

    // --keep-values: the write was acknowledged, but the registers go back to what they held. True when
    // that undid a change.
    bool KeepValues(const Registers& before) {
        if (!options_.keepValues || Current() == before) {
            return false;
        }
        std::copy(before.begin(), before.end(), map_->tab_registers);
        Trace("write acknowledged, old values kept");
        return true;
    }

    void ChangeAddress(std::span<const std::uint8_t> req) {
        const int value = req[4] << 8 | req[5];
        if (value < 1 || value > 247) {
            Trace("address " + std::to_string(value) + " refused: unit addresses are 1 ... 247");
            return;
        }
        Trace("address " + std::to_string(addr_) + " -> " + std::to_string(value));
        addr_ = value;
        modbus_set_slave(ctx_, addr_);
    }

    void AfterWrite(const Registers& before) {
        const Registers after = Current();
        Trace("regs " + RegisterListText(after));
        const auto baud = BaudOfCode(after[12]);
        if (after[12] == before[12] || !baud || *baud == rate_ || line_.IsPty()) {
            return;
        }
        // The reply went out at the old rate (WriteAll waits for it); the master follows after reading it.
        std::string error;
        if (line_.SetRate(*baud, &error)) {
            rate_ = *baud;
            Trace("rate " + std::to_string(rate_));
        } else {
            Trace("rate " + std::to_string(*baud) + " refused: " + error);
        }
    }

    // Runs a libmodbus reply with the context writing into a pipe, so the faults can be laid on the bytes
    // libmodbus built before any of them reaches the line.
    template <typename Reply>
    std::vector<std::uint8_t> Capture(Reply reply) {
        modbus_set_socket(ctx_, capture_[1]);
        const int rc = reply();
        modbus_set_socket(ctx_, line_.Fd());
        std::vector<std::uint8_t> bytes(MODBUS_RTU_MAX_ADU_LENGTH);
        const ssize_t n = rc > 0 ? read(capture_[0], bytes.data(), bytes.size()) : 0;
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    void Answer(std::vector<std::uint8_t> reply) {
        if (reply.empty()) {
            return;
        }
        if (options_.silent) {
            Trace("no reply (silent)");
            return;
        }
        if (options_.delayMs > 0 && !Pause(milliseconds{options_.delayMs})) {
            return;
        }
        std::string note;
        if (options_.corrupt) {
            reply.back() ^= 0xFF;  // the checksum's high byte
            note = " (checksum damaged)";
        }
        const std::span<const std::uint8_t> bytes(reply);
        if (options_.splitMs && reply.size() > 1) {
            const std::size_t half = reply.size() / 2;
            note += " (in two parts)";
            if (Put(bytes.first(half)) && Pause(milliseconds{*options_.splitMs})) {
                Put(bytes.subspan(half), "tx ", note);
            }
        } else {
            Put(bytes, "tx ", note);
        }
    }

    void Echo(std::span<const std::uint8_t> req) { Put(req, "echo "); }

    void Replayed(std::span<const std::uint8_t> req) {
        std::size_t index = 0;
        const Recorded* record = replay_->Answer(req, &index);
        if (record == nullptr) {
            Trace("no reply (the log holds no such request)");
        } else if (record->received.empty()) {
            Trace("no reply (the log's exchange " + std::to_string(index) + " was silent)");
        } else {
            Put(record->received, "tx ", " (the log's exchange " + std::to_string(index) + ")");
        }
    }

    // Hands bytes to the line, traced with `label` once written; with --burst they wait for the next
    // delivery and are traced then. False when the line refused them.
    bool Put(std::span<const std::uint8_t> bytes, const std::string& label = {},
             const std::string& note = {}) {
        if (options_.burstMs) {
            held_.insert(held_.end(), bytes.begin(), bytes.end());
            return true;
        }
        const bool ok = line_.WriteAll(bytes, stopPipe[0]);
        lastWriteEnd_ = std::chrono::steady_clock::now();
        if (!ok && StopAsked()) {
            stop_ = true;
        }
        if (!label.empty()) {
            Trace((ok ? label : label + "failed ") + Hex(bytes) + note);
        }
        return ok;
    }

    // A USB adapter's chip passes what it received on to the host only when its latency timer runs out:
    // deliveries fall on a fixed beat, whatever the module's own pace.
    void FlushBurst() {
        if (held_.empty() || stop_) {
            held_.clear();
            return;
        }
        const auto beat = milliseconds{*options_.burstMs};
        const auto since = std::chrono::steady_clock::now() - burstOrigin_;
        const auto next = (since / beat + 1) * beat;
        if (Pause(std::chrono::ceil<milliseconds>(next - since))) {
            const bool ok = line_.WriteAll(held_, stopPipe[0]);
            lastWriteEnd_ = std::chrono::steady_clock::now();
            if (!ok && StopAsked()) {
                stop_ = true;
            }
            Trace((ok ? "tx " : "tx failed ") + Hex(held_) + " (one burst)");
        }
        held_.clear();
    }

    static bool StopAsked() {
        pollfd fd{stopPipe[0], POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }

    // Waits, unless a stop signal comes first.
    bool Pause(milliseconds wait) {
        pollfd fd{stopPipe[0], POLLIN, 0};
        const int rc = poll(&fd, 1, static_cast<int>(wait.count()));
        if (rc > 0) {
            stop_ = true;
            return false;
        }
        return true;
    }

    const Options base_;  // the command line's: what each fresh unit starts from
    Options options_;     // the unit on the line
    Line& line_;
    int addr_;
    int rate_ = 9600;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
    int capture_[2] = {-1, -1};
    bool stop_ = false;
    bool offLine_ = false;
    std::string control_;  // standard input not yet ended by a newline
    std::optional<Replay> replay_;
    std::vector<std::uint8_t> held_;  // --burst: the bytes waiting for the next delivery
    std::chrono::steady_clock::time_point burstOrigin_;
    std::chrono::steady_clock::time_point firstByteAt_;
    std::optional<std::chrono::steady_clock::time_point> lastWriteEnd_;
};

}  // namespace

}  // namespace sgsim

int main(int argc, char** argv) {
    using namespace sgsim;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = ParseOptions(args);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(UsageText().data(), stdout);
        return 0;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        std::printf("sgsim %s\n", SGSIM_VERSION);
        return 0;
    }
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
        std::fprintf(stderr, "sgsim: %s\n%s", error->text.c_str(), UsageText().data());
        return 2;
    }
    const Options& options = std::get<Options>(parsed);

    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("sgsim: pipe");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string error;
    // The whole log is read before the line appears: a client that finds the pty must find a module that
    // answers, and a log that cannot be played leaves no pty behind.
    std::optional<std::vector<Recorded>> replayed;
    if (!options.replayFile.empty()) {
        replayed = ReadTrafficLog(options.replayFile, &error);
        if (!replayed) {
            std::fprintf(stderr, "sgsim: %s\n", error.c_str());
            return 1;
        }
    }
    auto line = options.ptyLink.empty() ? Line::OpenDevice(options.device, options.baud, &error)
                                        : Line::OpenPty(options.ptyLink, &error);
    if (!line) {
        std::fprintf(stderr, "sgsim: %s\n", error.c_str());
        return 1;
    }
    Simulator simulator(options, *line, std::move(replayed));
    if (!simulator.Init(&error)) {
        std::fprintf(stderr, "sgsim: %s\n", error.c_str());
        return 1;
    }
    // Always printed, --quiet or not: scripts and tests wait for this line before they open the port.
    std::printf("ready %s\n", line->Path().c_str());
    std::fflush(stdout);
    return simulator.Run();
}
