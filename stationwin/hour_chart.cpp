/*
 * Counts results by the hour and paints them as bars with a yield line on top. The constructor
 * puts the shift's first hour into hours_, and nothing removes entries, so Add can use the first
 * and last entry and paintEvent can divide by the number of hours. Add sorts a result into its
 * hour, rewrites the accessible description and asks for a repaint. paintEvent only reads hours_
 * and works out its geometry afresh from the widget's size and font.
 */
#include "stationwin/hour_chart.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

namespace sgstation {

namespace {

// Add compares these values for order and equality, so the shift's start and each result both pass
// through here: 14:37:20 becomes 14:00:00 local time.
QDateTime OnTheHour(const QDateTime& at) {
    const QDateTime local = at.toLocalTime();
    return QDateTime(local.date(), QTime(local.time().hour(), 0));
}

QString HourText(const QDateTime& hour) {
    return hour.toString(QStringLiteral("HH:00"));
}

// A round top for the units' axis: 1, 2, 5 × 10^n, at least 5 so a quiet hour does not fill the height.
int AxisTop(int most) {
    // Tries 1, 2, 5, 10, 20, 50 and so on in rising order and returns the first that reaches the
    // larger of `most` and 5: 0 gives 5, 7 gives 10, 23 gives 50. The result is never 0, so
    // paintEvent can divide by it.
    int top = 5;
    for (int step = 1;; step *= 10)
        for (int m : {1, 2, 5})
            if (m * step >= std::max(most, top))
                return m * step;
}

}  // namespace

HourChart::HourChart(const Words& words, const QDateTime& shiftStart, QWidget* parent)
    : QWidget(parent), words_(words) {
    setObjectName(QStringLiteral("HourChart"));
    setAccessibleName(words_.ChartTitle());
    hours_ << HourFigures{OnTheHour(shiftStart), 0, 0, 0};
    Describe();
}

void HourChart::Add(const QDateTime& ended, bool firstAttempt, bool passed) {
    // Hours without a unit get an entry of zeros, so the foot of the chart has no gaps: after
    // 09:00, a unit ended at 12:10 adds 10:00, 11:00 and 12:00.
    const QDateTime hour = OnTheHour(ended);
    while (hours_.back().hour < hour) hours_ << HourFigures{hours_.back().hour.addSecs(3600), 0, 0, 0};
    // A clock set back during the shift: the unit still counts, in the first hour shown.
    auto it =
        std::find_if(hours_.begin(), hours_.end(), [&](const HourFigures& h) { return h.hour == hour; });
    // An earlier hour is found again: a unit ended at 10:59 but told after one from 11:00 still
    // counts at 10:00.
    HourFigures& h = it == hours_.end() ? hours_.front() : *it;
    h.units += 1;
    // A retest raises only the units, so firstPassed cannot exceed firstAttempts and the yield
    // stays between 0 and 100 %.
    if (firstAttempt) {
        h.firstAttempts += 1;
        h.firstPassed += passed ? 1 : 0;
    }
    Describe();
    update();
}

// What an assistive tool (and the test) reads: every hour's figures in words.
void HourChart::Describe() {
    QStringList lines;
    for (const HourFigures& h : hours_)
        lines << words_.ChartHour(HourText(h.hour), h.units, h.firstPassed, h.firstAttempts);
    setAccessibleDescription(lines.join(QLatin1Char('\n')));
}

QSize HourChart::sizeHint() const {
    return {420, 200};
}

QSize HourChart::minimumSizeHint() const {
    return {240, 140};
}

void HourChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QColor text = pal.color(QPalette::WindowText);
    const QColor bar = pal.color(QPalette::Highlight);
    const QColor yieldColour = pal.color(QPalette::Link);
    const QFontMetrics fm(font());
    const int line = fm.height();

    // The caption with its key, then the plot between a units' axis on the left and a yield's on the right.
    p.setPen(text);
    p.drawText(QRect(0, 0, width(), line), Qt::AlignLeft | Qt::AlignVCenter, words_.ChartTitle());
    const int keyX = fm.horizontalAdvance(words_.ChartTitle()) + line;
    p.fillRect(QRect(keyX, line / 4, line / 2, line / 2), bar);
    p.drawText(QPoint(keyX + line, fm.ascent()), words_.ChartUnits());
    const int yieldKeyX = keyX + line + fm.horizontalAdvance(words_.ChartUnits()) + line;
    p.setBrush(yieldColour);
    p.setPen(QPen(yieldColour, 2));
    p.drawEllipse(QPoint(yieldKeyX + line / 4, line / 2), line / 4, line / 4);
    p.setPen(text);
    p.drawText(QPoint(yieldKeyX + line, fm.ascent()), words_.ChartYield());

    int most = 0;
    for (const HourFigures& h : hours_) most = std::max(most, h.units);
    const int top = AxisTop(most);
    const int left = fm.horizontalAdvance(QString::number(top)) + 8;
    const int right = fm.horizontalAdvance(QStringLiteral("100 %")) + 8;
    // One and a half lines stay free above for the caption and as much below for the hours' names:
    // with a line of 16 and a height of 200, the plot starts at 24 and is 152 high, which leaves
    // 24.
    const QRect plot(left, line + line / 2, width() - left - right, height() - 3 * line);
    // Too small for a plot, or even a negative size: the caption alone stays.
    if (plot.width() < 20 || plot.height() < 20)
        return;

    QPen axisPen(text, 1);
    p.setPen(axisPen);
    p.setBrush(Qt::NoBrush);
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.drawLine(plot.bottomRight(), plot.topRight());
    p.drawText(QRect(0, plot.top() - line / 2, left - 4, line), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(top));
    p.drawText(QRect(0, plot.bottom() - line / 2, left - 4, line), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("0"));
    p.drawText(QRect(plot.right() + 4, plot.top() - line / 2, right, line), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("100 %"));
    p.drawText(QRect(plot.right() + 4, plot.bottom() - line / 2, right, line),
               Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("0 %"));

    const int n = int(hours_.size());
    // The slot also sets how many names are skipped: a name 42 wide over slots of 30 gives 1.4,
    // rounded up to 2, so every second hour is named.
    const double slot = double(plot.width()) / n;
    // Every hour named when there is room, else every second, third ... so the names never run together.
    const int every = std::max(1, int(std::ceil(fm.horizontalAdvance(QStringLiteral("00:00 ")) / slot)));
    QPainterPath yieldLine;
    bool started = false;
    QList<QPointF> marks;
    for (int i = 0; i < n; ++i) {
        const HourFigures& h = hours_[i];
        const double x = plot.left() + slot * i;
        // 3 units under a top of 5 fill three fifths of the plot's height.
        const double height = double(plot.height()) * h.units / top;
        p.fillRect(QRectF(x + slot * 0.15, plot.bottom() - height, slot * 0.7, height), bar);
        if (i % every == 0) {
            p.setPen(text);
            p.drawText(QRectF(x, plot.bottom() + 2, slot, line),
                       Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, HourText(h.hour));
        }
        // An hour without a first attempt has no yield and would divide by zero. It gets no mark,
        // and the line runs straight from the mark before it to the one after.
        if (h.firstAttempts > 0) {
            const QPointF at(x + slot / 2,
                             plot.bottom() - double(plot.height()) * h.firstPassed / h.firstAttempts);
            started ? yieldLine.lineTo(at) : yieldLine.moveTo(at);
            started = true;
            marks << at;
        }
    }
    // Drawn after the loop, so that no later bar covers the line or its marks.
    p.setPen(QPen(yieldColour, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(yieldLine);
    p.setBrush(yieldColour);
    for (const QPointF& at : marks) p.drawEllipse(at, 4, 4);
}

}  // namespace sgstation
