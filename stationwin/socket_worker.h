#pragma once

// One socket of the station window: its own port and its own run of the station's engine on a thread of
// its own, so the operator loads one socket while another runs. The engine's steps, notes and outcomes
// come out as queued signals; the operator's scans go in through Scan(). Nothing here draws.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QThread>

#include "station/station.h"

Q_DECLARE_METATYPE(sgctl::StationNote)
Q_DECLARE_METATYPE(sgctl::UnitResult)
Q_DECLARE_METATYPE(sgctl::StationStep)

namespace sgstation {

class SocketWorker : public QThread {
    Q_OBJECT
public:
    // `book`: the record file every socket of the window shares.
    SocketWorker(const sgctl::Options& options, const sgctl::ProvisionPlan& plan,
                 std::shared_ptr<sgctl::RecordBook> book, QObject* parent = nullptr);
    ~SocketWorker() override;

    // The id the operator scanned for this socket's next unit; one not yet taken is replaced.
    void Scan(const QByteArray& id);
    // Finishes and records the unit in hand, then ends. A socket whose adapter is pulled keeps asking for
    // its port and goes on once it is back, until stopped.
    void Stop();
    bool Stopping() const { return stopping_; }
    int Status() const { return status_; }

signals:
    void Stepped(sgctl::StationStep step, int unit);
    void Noted(const sgctl::StationNote& note);
    void UnitDone(const sgctl::UnitResult& result);
    void NotRecorded(int unit);

protected:
    void run() override;

private:
    class Face;
    class Ids;
    friend class Face;
    friend class Ids;

    sgctl::Options options_;
    sgctl::ProvisionPlan plan_;
    std::shared_ptr<sgctl::RecordBook> book_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> status_{0};
    // Worker thread only: the line went away in the last run; the port is being asked for again.
    bool lost_ = false;
    bool retrying_ = false;
    std::mutex mutex_;
    std::condition_variable scanned_;
    std::optional<QByteArray> next_;  // the scan not yet taken
};

}  // namespace sgstation
