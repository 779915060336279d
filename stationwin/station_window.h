#pragma once

// The station window: one tile per socket (its state in words, the unit id box the scanner types into,
// the last unit's PASS/FAIL/ERROR with the failed step, the reason and the time, kept until the next
// scan), the shift's counts and first-pass yield, its chart hour by hour, the last 20 results and the
// database's state in one line. It draws what each socket's engine tells and hands it the scans; it never
// talks to a port and never writes a record itself.

#include <QList>
#include <QWidget>

#include "stationwin/hour_chart.h"
#include "stationwin/socket_worker.h"
#include "stationwin/station_config.h"
#include "stationwin/words.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;

namespace sgstation {

class StationWindow : public QWidget {
    Q_OBJECT
public:
    StationWindow(const StationConfig& config, const Words& words, QWidget* parent = nullptr);
    ~StationWindow() override;

    // Starts every socket's engine.
    void Start();
    // The shift so far.
    int Units() const { return units_; }
    int Passed() const { return passed_; }
    // The shift hour by hour, as the chart shows it.
    QList<HourFigures> Hours() const { return chart_->Hours(); }
    // Closes on the first close only once every socket has ended.
    bool Ended() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Tile {
        QGroupBox* box = nullptr;
        QLabel* state = nullptr;
        QLineEdit* id = nullptr;
        QLabel* unitId = nullptr;
        QLabel* verdict = nullptr;
        QLabel* detail = nullptr;
        QLabel* time = nullptr;
        QLabel* message = nullptr;
        SocketWorker* worker = nullptr;
        bool lost = false;
    };

    void Scanned(int socket);
    void Stepped(int socket, sgctl::StationStep step);
    void Noted(int socket, const sgctl::StationNote& note);
    void UnitDone(int socket, const sgctl::UnitResult& result);
    void SocketEnded(int socket);
    void ShowVerdict(Tile& tile, const QString& outcome);
    void ShowShift();
    void ShowDatabase();

    StationConfig config_;
    Words words_;
    QList<Tile> tiles_;
    QLabel* shift_ = nullptr;
    QLabel* database_ = nullptr;
    QListWidget* results_ = nullptr;
    HourChart* chart_ = nullptr;
    int units_ = 0, passed_ = 0, firstAttempts_ = 0, firstPassed_ = 0, retests_ = 0;
    bool databaseDown_ = false;
    int waiting_ = 0;
    QString databaseReason_;
    int refused_ = 0;
    QString refusedReason_;
    bool closing_ = false;
};

}  // namespace sgstation
