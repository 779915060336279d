#include "stationwin/socket_worker.h"

namespace sgstation {

using namespace sgctl;

// The engine's face on the socket's thread: every call becomes a signal the window takes on its own.
class SocketWorker::Face final : public StationFace {
public:
    explicit Face(SocketWorker& worker) : worker_(worker) {}
    void Step(StationStep step, int unit) override { emit worker_.Stepped(step, unit); }
    void Note(const StationNote& note) override { emit worker_.Noted(note); }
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
    status_ = RunStation(options_, plan_, face, &ids, book_);
}

}  // namespace sgstation
