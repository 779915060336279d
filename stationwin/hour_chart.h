#pragma once

// The shift hour by hour: the units each hour as bars and the first-pass yield of that hour (the units
// whose first attempt passed, out of the units on their first attempt) as marks joined by a line, the
// hours of the shift along the foot. Painted by hand so the window needs no chart library; the text and
// the axes take the palette's roles, so it reads on a light and on a dark desktop alike.

#include <QDateTime>
#include <QList>
#include <QWidget>

#include "stationwin/words.h"

namespace sgstation {

struct HourFigures {
    QDateTime hour;  // local time, on the hour
    int units = 0;   // every result of the hour, retests too: what the shift line counts
    int firstAttempts = 0;
    int firstPassed = 0;
};

class HourChart : public QWidget {
    Q_OBJECT
public:
    HourChart(const Words& words, const QDateTime& shiftStart, QWidget* parent = nullptr);

    // One unit's result, by the moment it ended.
    void Add(const QDateTime& ended, bool firstAttempt, bool passed);
    // Every hour from the shift's first to the latest unit's, empty ones included.
    QList<HourFigures> Hours() const { return hours_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void Describe();

    Words words_;
    QList<HourFigures> hours_;
};

}  // namespace sgstation
