#include "cli/provision.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/shown.h"
#include "files/safe_open.h"
#include "files/system_reason.h"

namespace sgctl {

namespace {

// Ctrl+C or SIGTERM (a service manager's stop): the first lets the unit in hand be finished and
// recorded, then the station stops; a second of either stops it at once (the record file holds only
// whole records either way). `interrupted` holds the signal that came first.
volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int signal) {
    interrupted = signal;
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // write(2) is safe in a signal handler, stdio is not.
    static constexpr char Int[] =
        "sgctl: Ctrl+C: the unit in hand is finished and recorded, then the station "
        "stops; Ctrl+C again stops it at once\n";
    static constexpr char Term[] =
        "sgctl: SIGTERM: the unit in hand is finished and recorded, then the station "
        "stops; a second SIGTERM stops it at once\n";
    const bool term = signal == SIGTERM;
    [[maybe_unused]] const ssize_t n =
        ::write(STDERR_FILENO, term ? Term : Int, term ? sizeof Term - 1 : sizeof Int - 1);
}

// The unit ids one a line from a file, a scanner's FIFO (fifo:PATH) or standard input ("-").
class LineIds final : public UnitIdSource {
public:
    explicit LineIds(const QString& from) : from_(from) {}
    ~LineIds() override {
        if (fd_ > STDIN_FILENO)
            ::close(fd_);
    }

    bool Open(QString* why) override {
        if (from_ == QLatin1String("-")) {
            fd_ = STDIN_FILENO;
            return true;
        }
        // By the programs' one rule; a scanner's FIFO only where it is named so (fifo:PATH).
        const QString fifo = QStringLiteral("fifo:");
        sgpanel::SafeFile ids = from_.startsWith(fifo) ? sgpanel::OpenStreamForReading(from_.mid(fifo.size()))
                                                       : sgpanel::OpenForReading(from_);
        if (!ids.Opened()) {
            *why = ids.missing ? sgpanel::SystemReason(ENOENT) : ids.refusal;
            return false;
        }
        fd_ = ids.fd.Release();
        return true;
    }

    // Someone scans: the prompt is for a person at a terminal, not for a file of ids.
    bool Interactive() const { return fd_ == STDIN_FILENO || ::isatty(fd_); }

    Read ReadLine(QByteArray* line, std::chrono::milliseconds within) override {
        while (true) {
            pollfd id{fd_, POLLIN, 0};
            const int ready = ::poll(&id, 1, static_cast<int>(within.count()));
            if (ready == 0 || (ready < 0 && errno == EINTR))
                return interrupted ? Read::Stopped : Read::Quiet;
            char c;
            const ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) {
                if (interrupted)
                    return Read::Stopped;
                continue;
            }
            if (n <= 0)
                return Read::Ended;
            if (c == '\n')
                return Read::Line;
            // A unit id is short; a line far longer is no id (a stuck scanner), and is not kept whole.
            if (line->size() < 4096)
                line->append(c);
        }
    }

private:
    QString from_;
    int fd_ = -1;
};

// The station's account on standard error, each unit's result on standard output.
class PrintedFace final : public StationFace {
public:
    PrintedFace(const Options& options, const LineIds* ids) : options_(options), ids_(ids) {}

    void Armed() override {
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a read of the next unit id ends at the signal.
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }

    void Step(StationStep step, int unit) override {
        if (step == StationStep::ScanId && ids_ && ids_->Interactive())
            Message(QStringLiteral("scan the id of unit %1").arg(unit));
    }

    void Note(const StationNote& note) override { Message(note.text); }

    void Unit(const UnitResult& result) override {
        if (options_.json) {
            Result(result.record);
            return;
        }
        char ms[32];
        std::snprintf(ms, sizeof ms, "%.1f", result.ms);
        // Shown escaped as the refusal of an id shows it: no character of a scanned line reaches the
        // terminal raw.
        const std::string named =
            result.unitId.isEmpty() ? std::string() : " (" + Shown(result.unitId.toStdString()) + ")";
        const bool pass = result.outcome == QLatin1String("PASS");
        Result("unit " + std::to_string(result.unit) + named + ": " +
               (pass ? "PASS (address " + std::to_string(result.address) + ", " + ms + " ms)"
                     : result.outcome.toStdString() + " " + result.reason.toStdString()) +
               "\n");
    }

    void NotRecorded(int unit) override {
        Result("unit " + std::to_string(unit) + ": NOT RECORDED (no result without its record)\n");
    }

    bool Stopping() const override { return interrupted != 0; }

    void Ended(int units, int passed) override {
        const QString stop = interrupted == SIGTERM ? QStringLiteral(" (stopped by SIGTERM)")
                             : interrupted          ? QStringLiteral(" (stopped by Ctrl+C)")
                                                    : QString();
        const QString summary = QStringLiteral("%1 %2: %3 passed, %4 failed%5")
                                    .arg(units)
                                    .arg(units == 1 ? QStringLiteral("unit") : QStringLiteral("units"))
                                    .arg(passed)
                                    .arg(units - passed)
                                    .arg(stop);
        if (options_.json)
            Message(summary);
        else
            Result(summary.toStdString() + "\n");
    }

private:
    const Options& options_;
    const LineIds* ids_;
};

}  // namespace

int RunProvision(const Options& options, const ProvisionPlan& plan) {
    std::optional<LineIds> ids;
    if (!plan.unitIdFrom.isEmpty())
        ids.emplace(plan.unitIdFrom);
    PrintedFace face(options, ids ? &*ids : nullptr);
    return RunStation(options, plan, face, ids ? &*ids : nullptr);
}

}  // namespace sgctl
