/*
 * Builds one tile and one SocketWorker for each socket and turns what the workers tell into text,
 * colours and counts. A scan goes from the tile's box through Scanned to the worker; steps, notes
 * and results come back as queued signals to Stepped, Noted and UnitDone. The shift's totals and
 * the database's state are shared by all tiles and need no lock, because only the window's thread
 * touches them. Start must follow construction. Closing takes two rounds: the first request stops
 * the workers and is put off, and the last worker to end closes the window for good.
 */
#include "stationwin/station_window.h"

#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSerialPortInfo>
#include <QTimer>
#include <QVBoxLayout>

#include "cli/commands.h"

namespace sgstation {

using sgctl::StationNote;
using sgctl::StationStep;

namespace {

// Readable from two metres on a 1366×768 screen at 100 %; the layout, not the fonts, gives way on a
// smaller one.
constexpr int StateFontPt = 18;
constexpr int VerdictFontPt = 44;
// The list is cut back to this length after each result, so it does not grow through a long shift.
constexpr int ShownResults = 20;

// PASS green, FAIL/ERROR red, each with white text: the same on light and dark palettes.
constexpr const char* PassStyle = "background:#1b7f2a;color:#ffffff;border-radius:6px;";
// UnitDone gives its list entries the same green and red as numbers, so a change of colour has to
// be made there too.
constexpr const char* FailStyle = "background:#c62828;color:#ffffff;border-radius:6px;";

QFont Sized(QFont font, int points, bool bold = false) {
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

// The adapter's USB serial number, where it has one.
QString InstrumentOf(const QString& port) {
    // The serial number is already in the name: usb:A123 gives A123. For other names the system is
    // asked, and a port it does not list gives an empty text.
    if (port.startsWith(QLatin1String("usb:")))
        return port.mid(4);
    const QSerialPortInfo info(port);
    return info.isNull() ? QString() : info.serialNumber();
}

}  // namespace

StationWindow::StationWindow(const StationConfig& config, const Words& words, QWidget* parent)
    : QWidget(parent), config_(config), words_(words) {
    setObjectName(QStringLiteral("StationWindow"));
    setWindowTitle(words_.Title(config_.plan.station));
    auto* layout = new QVBoxLayout(this);
    auto* head = new QLabel(words_.Title(config_.plan.station) + QStringLiteral("    ") +
                            words_.OperatorLine(config_.plan.operatorName));
    head->setObjectName(QStringLiteral("Heading"));
    head->setFont(Sized(font(), StateFontPt - 4, true));
    layout->addWidget(head);

    auto* row = new QHBoxLayout;
    // One book, handed to every worker, since all sockets write to the same record file.
    const std::shared_ptr<sgctl::RecordBook> book = sgctl::NewRecordBook();
    for (int i = 0; i < config_.sockets.size(); ++i) {
        const StationSocket& socket = config_.sockets[i];
        Tile tile;
        // Object names count from 0, while the number on the tile and in the records counts from
        // 1.
        const QString n = QString::number(i);
        tile.box = new QGroupBox(words_.Socket(i + 1, socket.port));
        tile.box->setObjectName(QStringLiteral("Tile_") + n);
        auto* v = new QVBoxLayout(tile.box);
        tile.state = new QLabel;
        tile.state->setObjectName(QStringLiteral("State_") + n);
        tile.state->setFont(Sized(font(), StateFontPt, true));
        tile.id = new QLineEdit;
        tile.id->setObjectName(QStringLiteral("UnitIdBox_") + n);
        tile.id->setFont(Sized(font(), StateFontPt));
        tile.id->setAccessibleName(words_.Step(StationStep::ScanId));
        tile.unitId = new QLabel;
        tile.unitId->setObjectName(QStringLiteral("UnitId_") + n);
        tile.unitId->setFont(Sized(font(), StateFontPt));
        tile.verdict = new QLabel;
        tile.verdict->setObjectName(QStringLiteral("Verdict_") + n);
        tile.verdict->setFont(Sized(font(), VerdictFontPt, true));
        tile.verdict->setAlignment(Qt::AlignCenter);
        // Keeps the room for the verdict while it is empty, so the labels below do not jump when
        // one appears.
        tile.verdict->setMinimumHeight(VerdictFontPt * 2);
        tile.detail = new QLabel;
        tile.detail->setObjectName(QStringLiteral("Detail_") + n);
        tile.detail->setWordWrap(true);
        tile.detail->setFont(Sized(font(), StateFontPt - 6));
        tile.time = new QLabel;
        tile.time->setObjectName(QStringLiteral("Time_") + n);
        tile.time->setFont(Sized(font(), StateFontPt - 4));
        tile.message = new QLabel;
        tile.message->setObjectName(QStringLiteral("Message_") + n);
        tile.message->setWordWrap(true);
        tile.message->setFont(Sized(font(), StateFontPt - 6, true));
        // The tile's own word (a refused id, a pulled adapter) right under the box the operator scans into.
        tile.message->setStyleSheet(QStringLiteral("color:#c62828;"));
        // The order here is the order on the tile from top to bottom.
        for (QWidget* w : {static_cast<QWidget*>(tile.state), static_cast<QWidget*>(tile.id),
                           static_cast<QWidget*>(tile.message), static_cast<QWidget*>(tile.unitId),
                           static_cast<QWidget*>(tile.verdict), static_cast<QWidget*>(tile.detail),
                           static_cast<QWidget*>(tile.time)})
            v->addWidget(w);
        v->addStretch(1);
        row->addWidget(tile.box, 1);

        sgctl::Options options;
        options.port = socket.port;
        options.baud = socket.baud;
        options.addr = socket.address;
        // A copy for each socket, because the socket's number and its adapter's serial number
        // differ while the rest of the plan is the same.
        sgctl::ProvisionPlan plan = config_.plan;
        plan.socket = QString::number(i + 1);
        plan.instrument = InstrumentOf(socket.port);
        tile.worker = new SocketWorker(options, plan, book, this);
        // The lambdas keep the index and not a reference to `tile`, which is a local copy; the
        // list may also move its entries as it grows. With `this` as the receiver, signals emitted
        // on a worker's thread are queued and the lambdas run on the window's thread.
        connect(tile.id, &QLineEdit::returnPressed, this, [this, i] { Scanned(i); });
        connect(tile.worker, &SocketWorker::Stepped, this,
                [this, i](StationStep step, int) { Stepped(i, step); });
        connect(tile.worker, &SocketWorker::Noted, this,
                [this, i](const StationNote& note) { Noted(i, note); });
        connect(tile.worker, &SocketWorker::UnitDone, this,
                [this, i](const sgctl::UnitResult& result) { UnitDone(i, result); });
        connect(tile.worker, &SocketWorker::NotRecorded, this,
                [this, i](int) { tiles_[i].message->setText(words_.NotRecorded()); });
        connect(tile.worker, &QThread::finished, this, [this, i] { SocketEnded(i); });
        // No worker runs before Start(), so every index the lambdas use is in the list by the time
        // a signal arrives.
        tiles_ << tile;
    }
    layout->addLayout(row, 1);

    shift_ = new QLabel;
    shift_->setObjectName(QStringLiteral("Shift"));
    shift_->setFont(Sized(font(), StateFontPt - 2, true));
    layout->addWidget(shift_);
    database_ = new QLabel;
    database_->setObjectName(QStringLiteral("Database"));
    database_->setWordWrap(true);
    layout->addWidget(database_);
    // The last results and the shift's hours side by side: the tiles keep the height.
    auto* foot = new QHBoxLayout;
    auto* list = new QVBoxLayout;
    auto* resultsTitle = new QLabel(words_.Results());
    list->addWidget(resultsTitle);
    results_ = new QListWidget;
    results_->setObjectName(QStringLiteral("Results"));
    // The list never takes the keyboard focus, so a click on it does not draw the next scan away
    // from the boxes.
    results_->setFocusPolicy(Qt::NoFocus);
    list->addWidget(results_, 1);
    foot->addLayout(list, 1);
    // The chart's first hour is the one in which the window is built.
    chart_ = new HourChart(words_, QDateTime::currentDateTime());
    foot->addWidget(chart_, 1);
    layout->addLayout(foot, 1);
    resultsTitle->setBuddy(results_);
    // Both fill labels created above, so they come after the layout is complete.
    ShowShift();
    ShowDatabase();
    // The first scan lands in the first socket's box without a click.
    if (!tiles_.isEmpty())
        tiles_.front().id->setFocus();
}

StationWindow::~StationWindow() {
    // All are told to stop before the first is waited for, so the units in hand finish side by
    // side and the wait is as long as the slowest, not the sum. The threads must have ended before
    // the workers, children of this window, are deleted.
    for (Tile& tile : tiles_) tile.worker->Stop();
    for (Tile& tile : tiles_) tile.worker->wait();
}

void StationWindow::Start() {
    for (Tile& tile : tiles_) tile.worker->start();
}

bool StationWindow::Ended() const {
    // A worker that was never started does not count as finished.
    return std::all_of(tiles_.begin(), tiles_.end(), [](const Tile& t) { return t.worker->isFinished(); });
}

void StationWindow::Scanned(int socket) {
    Tile& tile = tiles_[socket];
    const QByteArray line = tile.id->text().toUtf8();
    // Cleared before any check, so that a refused id does not stay in the box and run together
    // with the next scan.
    tile.id->clear();
    if (tile.worker->Stopping() || tile.worker->isFinished())
        return;
    // Checked here by the engine's own rule, so the refusal shows at once even while the socket is still
    // busy with the unit before; the engine checks it again when it takes it.
    const sgctl::UnitIdCheck check = sgctl::CheckUnitId(line, config_.plan.unitIdPattern);
    if (!check.refusal.isEmpty()) {
        // A refused id leaves the last verdict and a scan still waiting in the worker as they are.
        // Only its first 80 characters are shown, so a long stray read does not flood the tile.
        tile.message->setText(words_.IdRefused(check.id.left(80), check, config_.plan.unitIdPattern));
        return;
    }
    // The last result stays until this moment: the next unit's id.
    tile.message->clear();
    // Text, colour and accessible name go together; a colour left behind would still look like a
    // verdict.
    tile.verdict->clear();
    tile.verdict->setStyleSheet(QString());
    tile.verdict->setAccessibleName(QString());
    tile.detail->clear();
    tile.time->clear();
    tile.unitId->setText(check.id);
    // The line as scanned, not the checked id, because the engine applies the rule itself. If the
    // worker has not taken the scan before, this one replaces it.
    tile.worker->Scan(line);
}

void StationWindow::Stepped(int socket, StationStep step) {
    Tile& tile = tiles_[socket];
    // After a stop no further unit is taken, so the prompt for the next id must not appear.
    if (tile.worker->Stopping() && step == StationStep::ScanId)
        return;
    // The adapter is back: its socket goes on.
    if (tile.lost) {
        // Only a message about the adapter is cleared here; others, such as a refused id, outlive
        // the step.
        tile.lost = false;
        tile.message->clear();
    }
    tile.state->setText(words_.Step(step));
}

void StationWindow::Noted(int socket, const StationNote& note) {
    Tile& tile = tiles_[socket];
    switch (note.kind) {
        case StationNote::LineLost:
            // Stepped reads this flag to see that the next step means the adapter is back. The
            // worker's signals arrive in the order it sent them, so no step from before the loss
            // can clear it.
            tile.lost = true;
            tile.state->setText(words_.AdapterAway());
            tile.message->setText(words_.LineLost(note.text));
            break;
        case StationNote::PortNotOpen:
            tile.lost = true;
            tile.state->setText(words_.AdapterAway());
            tile.message->setText(words_.NotOpened(note.text));
            break;
        case StationNote::RecordFile:
        case StationNote::Recovery:
            tile.message->setText(words_.RecordFileFailed(note.text));
            break;
        case StationNote::IdRefused:
            tile.message->setText(note.text);
            break;
        // One upload for the whole window: whichever socket asked last tells it.
        case StationNote::DatabaseDown:
            databaseDown_ = true;
            waiting_ = note.count;
            databaseReason_ = note.reason;
            ShowDatabase();
            break;
        case StationNote::DatabaseBack:
            // The reason may stay as it is, since ShowDatabase uses it only while the database is
            // down.
            databaseDown_ = false;
            waiting_ = 0;
            ShowDatabase();
            break;
        case StationNote::DatabaseRefused:
            // Counted up for as long as the window lives: a database that comes back does not take
            // refusals away.
            ++refused_;
            refusedReason_ = note.reason;
            ShowDatabase();
            break;
        case StationNote::DatabaseLeft:
            // Shown as down with the count still waiting; the reason stays the one from the last
            // DatabaseDown.
            databaseDown_ = true;
            waiting_ = note.count;
            ShowDatabase();
            break;
        // Named one by one instead of under a default, so that a compiler can warn when a new kind
        // is not handled here.
        case StationNote::IdsRefused:
        case StationNote::IdsEnded:
        case StationNote::Waiting:
        case StationNote::TakeOff:
            break;
    }
}

void StationWindow::ShowVerdict(Tile& tile, const QString& outcome) {
    // Whatever is not exactly PASS is shown in red.
    const bool pass = outcome == QLatin1String("PASS");
    tile.verdict->setText(outcome);
    tile.verdict->setAccessibleName(outcome);
    tile.verdict->setStyleSheet(QLatin1String(pass ? PassStyle : FailStyle));
}

void StationWindow::UnitDone(int socket, const sgctl::UnitResult& result) {
    Tile& tile = tiles_[socket];
    const bool pass = result.outcome == QLatin1String("PASS");
    ShowVerdict(tile, result.outcome);
    tile.detail->setText(pass ? QString()
                              : words_.FailedStep(result.failedStep) + QStringLiteral(": ") + result.reason);
    // The attempt is named only from the second one on.
    tile.time->setText(words_.TimeTaken(result.ms) +
                       (result.attempt && *result.attempt > 1
                            ? QStringLiteral("   ") + words_.Attempt(*result.attempt)
                            : QString()));
    // Every result counts as a unit, retests too. A unit that fails and then passes gives 2 units,
    // 1 passed, 1 failed and 1 retest, and its first-pass yield is 0 of 1.
    ++units_;
    passed_ += pass ? 1 : 0;
    // A result without an attempt number counts as a first attempt. The call to the chart below
    // repeats this condition; the two must stay alike or the chart's yield departs from the shift
    // line's.
    if (!result.attempt || *result.attempt == 1) {
        ++firstAttempts_;
        firstPassed_ += pass ? 1 : 0;
    } else {
        ++retests_;
    }
    chart_->Add(result.ended, !result.attempt || *result.attempt == 1, pass);
    ShowShift();
    // All five texts go in with one arg() call, so a percent sign inside a scanned id is not taken
    // for a place marker.
    auto* item = new QListWidgetItem(
        QStringLiteral("%1   %2   %3   %4%5")
            .arg(result.ended.toLocalTime().toString(QStringLiteral("HH:mm:ss")), words_.Socket(socket + 1),
                 result.unitId.isEmpty() ? QStringLiteral("-") : result.unitId, result.outcome,
                 pass ? QString() : QStringLiteral("   ") + words_.FailedStep(result.failedStep)));
    item->setForeground(pass ? QColor(0x1b, 0x7f, 0x2a) : QColor(0xc6, 0x28, 0x28));
    // Newest on top, so the surplus is at the end. takeItem hands the entry over to the caller,
    // which is why it is deleted here.
    results_->insertItem(0, item);
    while (results_->count() > ShownResults) delete results_->takeItem(results_->count() - 1);
    if (config_.sound) {
        // One short bell for a PASS, three for a FAIL or an ERROR: told apart without looking.
        QApplication::beep();
        // With the bell above, these sound at 0, 180 and 360 ms. Timers keep the window's loop
        // free in between, and with `this` as context they are dropped when the window goes.
        if (!pass) {
            QTimer::singleShot(180, this, [] { QApplication::beep(); });
            QTimer::singleShot(360, this, [] { QApplication::beep(); });
        }
    }
}

void StationWindow::SocketEnded(int socket) {
    Tile& tile = tiles_[socket];
    tile.state->setText(words_.Stopped());
    tile.id->setEnabled(false);
    // Workers may end in any order; only the last one finds all of them ended and closes again,
    // and closeEvent then accepts. A worker that ends while nobody is closing just leaves its tile
    // disabled.
    if (closing_ && Ended())
        close();
}

void StationWindow::ShowShift() {
    // No figure before the first attempt, which also avoids dividing by zero. 100.0 makes the
    // division a fractional one: 7 of 9 gives 77.8 %.
    const QString yield = firstAttempts_ == 0
                              ? QStringLiteral("-")
                              : QStringLiteral("%1 %").arg(100.0 * firstPassed_ / firstAttempts_, 0, 'f', 1);
    shift_->setText(words_.Shift(units_, passed_, units_ - passed_, yield, retests_));
}

void StationWindow::ShowDatabase() {
    QString text;
    if (!config_.plan.database) {
        text = words_.NoDatabase(config_.plan.records);
    } else {
        const QString shown = config_.plan.database->Shown();
        text = databaseDown_ ? words_.DatabaseDown(shown, databaseReason_, waiting_)
                             : words_.DatabaseTaking(shown);
        // Added whether the database is up or down, since refused records are a matter apart from
        // the connection.
        if (refused_ > 0)
            text += words_.DatabaseRefused(refused_, refusedReason_);
    }
    database_->setText(text);
}

void StationWindow::closeEvent(QCloseEvent* event) {
    if (Ended()) {
        event->accept();
        return;
    }
    if (closing_) {
        // The second close: at once. The record file holds only whole records and every intent is on the
        // disk before its broadcast, so the next start finds what a unit cut off left.
        ::_exit(1);
    }
    // Tells SocketEnded that the last worker to end must close the window, and the next closeEvent
    // that it is the second.
    closing_ = true;
    // The window stays open, so the units in hand can be finished, recorded and shown.
    event->ignore();
    for (Tile& tile : tiles_) {
        tile.worker->Stop();
        // A socket that ended earlier has nothing to finish and keeps its last message.
        if (!tile.worker->isFinished())
            tile.message->setText(words_.Finishing());
    }
    setWindowTitle(words_.ClosingAgain());
}

}  // namespace sgstation
