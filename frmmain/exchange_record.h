#pragma once

// The record of the session's exchanges: every judged exchange's traffic record (the one the traffic log
// writes), kept in memory up to the last RecordKept, and the window that shows them when the operator
// asks for it from the menu: time, command, request, what came, verdict and reason, a reply that came
// after its verdict named with how late, a chart of the reply times, copy as text and save as JSON lines
// in the traffic log's format (sgsim --replay plays the file). The window is made only when first opened;
// until then the record is a queue of records and nothing else.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QWidget>

#include "serial/traffic_log.h"

class QLabel;
class QTableWidget;

namespace sgpanel {

inline constexpr std::size_t RecordKept = 1000;

struct RecordEntry {
    TrafficRecord record;
    bool good = false;
    QString reason;  // `record.why` in the panel's words
    // Bytes that came after the verdict (before the next command): when the first of them came, counted
    // from the write and from the verdict.
    std::optional<std::chrono::milliseconds> lateAfterWrite, lateAfterVerdict;
};

class SessionRecord : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void Append(RecordEntry entry);
    // The last entry's reply came late (see RecordEntry).
    void MarkLastLate(std::chrono::milliseconds afterWrite, std::chrono::milliseconds afterVerdict);
    const std::deque<RecordEntry>& Entries() const { return entries_; }

    // Every entry's traffic-log line, oldest first: a file sgsim --replay plays.
    QByteArray JsonLines() const;
    // One line per entry, the columns tab-separated under a heading line, as the window shows them.
    QString Text() const;

signals:
    // After an entry was appended; `dropped` oldest ones went to keep RecordKept.
    void Appended(int dropped);
    void LastChanged();

private:
    std::deque<RecordEntry> entries_;
};

// The reply times of the record's exchanges, oldest on the left: a dot per exchange at the time of its
// first byte after the write, a cross for a bad verdict (at the top when nothing came), a ring where a
// late reply came; the dashed line is where the verdict falls.
class ReplyChart : public QWidget {
    Q_OBJECT
public:
    ReplyChart(const SessionRecord& record, std::chrono::milliseconds verdictAt, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const SessionRecord& record_;
    std::chrono::milliseconds verdictAt_;
};

class RecordWindow : public QWidget {
    Q_OBJECT
public:
    // `verdictAt`: how long after the write the verdict falls (the pause and the reply window).
    RecordWindow(const SessionRecord& record, std::chrono::milliseconds verdictAt, QWidget* parent);

    // Where the save asks for its file (tests give a path instead); an empty path is a cancel.
    void SetFileChooser(std::function<QString()> chooser);
    // Refusals of the save go to `box` (the window's message boxes).
    void SetBox(std::function<void(const QString&, const QString&)> box);

    void Copy();
    void Save();

private:
    void AddRow(int row, const RecordEntry& entry);
    void Appended(int dropped);
    void LastChanged();
    void RenderCount();

    const SessionRecord& record_;
    QTableWidget* table_;
    ReplyChart* chart_;
    QLabel* count_;
    std::function<QString()> chooser_;
    std::function<void(const QString&, const QString&)> box_;
};

}  // namespace sgpanel
