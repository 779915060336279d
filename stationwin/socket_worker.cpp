#include "stationwin/socket_worker.h"

namespace sgstation {

using namespace sgctl;
using namespace std::chrono_literals;

namespace {

// How often a socket whose adapter is gone asks for its port again: a plugged adapter is found within a
// second, and a missing one costs a failed open a second.
constexpr std::chrono::milliseconds AdapterRetry{1s};

}  // namespace

// The engine's face on the socket's thread: every call becomes a signal the window takes on its own.
class SocketWorker::Face final : public StationFace {
public:
    explicit Face(SocketWorker& worker) : worker_(worker) {}
    void Step(StationStep step, int unit) override {
        worker_.retrying_ = false;
        emit worker_.Stepped(step, unit);
    }
    void Note(const StationNote& note) override {
        const bool gone = note.kind == StationNote::LineLost || note.kind == StationNote::PortNotOpen;
        worker_.lost_ = worker_.lost_ || gone;
        // While the adapter is away, each try that finds no port is the same news: told once.
        if (!(gone && worker_.retrying_))
            emit worker_.Noted(note);
    }
    void Unit(const UnitResult& result) override { emit worker_.UnitDone(result); }
    void NotRecorded(int unit) override { emit worker_.NotRecorded(unit); }
    bool Stopping() const override { return worker_.stopping_; }
    void Ended(int, int) override {}

private:
    SocketWorker& worker_;
};

// The operator's scans as the engine reads unit ids: a line at a time, the wait bounded so the engine
// keeps telling what the upload has to say and sees a stop.
class SocketWorker::Ids final : public UnitIdSource {
public:
    explicit Ids(SocketWorker& worker) : worker_(worker) {}
    bool Open(QString*) override { return true; }
    Read ReadLine(QByteArray* line, std::chrono::milliseconds within) override {
        std::unique_lock lock(worker_.mutex_);
        if (!worker_.scanned_.wait_for(lock, within, [&] { return worker_.next_ || worker_.stopping_; }))
            return Read::Quiet;
        if (worker_.stopping_)
            return Read::Stopped;
        *line = *worker_.next_;
        worker_.next_.reset();
        return Read::Line;
    }

private:
    SocketWorker& worker_;
};

SocketWorker::SocketWorker(const Options& options, const ProvisionPlan& plan,
                           std::shared_ptr<RecordBook> book, QObject* parent)
    : QThread(parent), options_(options), plan_(plan), book_(std::move(book)) {
    qRegisterMetaType<StationNote>();
    qRegisterMetaType<UnitResult>();
    qRegisterMetaType<StationStep>();
}

SocketWorker::~SocketWorker() {
    Stop();
    wait();
}

void SocketWorker::Scan(const QByteArray& id) {
    {
        std::lock_guard lock(mutex_);
        next_ = id;
    }
    scanned_.notify_all();
}

void SocketWorker::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    scanned_.notify_all();
}

void SocketWorker::run() {
    Face face(*this);
    Ids ids(*this);
    while (true) {
        lost_ = false;
        status_ = RunStation(options_, plan_, face, &ids, book_);
        if (!lost_ || stopping_)
            return;
        // The adapter pulled (or not there yet): the port is asked for again until it is back, by its USB
        // serial number (usb:SERIAL) or its name, and the socket goes on; the other sockets never wait.
        std::unique_lock lock(mutex_);
        if (scanned_.wait_for(lock, AdapterRetry, [&] { return stopping_.load(); }))
            return;
        retrying_ = true;
    }
}

}  // namespace sgstation
