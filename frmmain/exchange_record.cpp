#include "frmmain/exchange_record.h"

#include <algorithm>

#include <QClipboard>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "files/safe_open.h"
#include "frmmain/language.h"
#include "frmmain/panel_words.h"
#include "protocol/frame.h"

namespace sgpanel {

namespace {

QString Trace(const Frame& bytes) {
    return QString::fromStdString(AppendHex({}, bytes)).trimmed();
}

QString TimeText(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz"));
}

// A broadcast is answered by no module: neither good nor bad.
bool IsBroadcast(const RecordEntry& e) {
    return e.record.verdict == QLatin1String("broadcast");
}

QString VerdictText(const RecordEntry& e) {
    if (IsBroadcast(e))
        return QCoreApplication::translate("sgpanel::RecordWindow", "广播");
    return e.good ? QCoreApplication::translate("sgpanel::RecordWindow", "正常")
                  : QCoreApplication::translate("sgpanel::RecordWindow", "错误");
}

QString ReasonText(const RecordEntry& e) {
    QString reason = e.reason;
    if (e.lateAfterWrite) {
        const QString late =
            QCoreApplication::translate("sgpanel::RecordWindow", "判定之后才收到字节：写入后 %1 ms，比判定晚 %2 ms")
                .arg(e.lateAfterWrite->count())
                .arg(e.lateAfterVerdict ? e.lateAfterVerdict->count() : 0);
        reason = reason.isEmpty() ? late : reason + QStringLiteral(" · ") + late;
    }
    return reason;
}

QString CameText(const RecordEntry& e) {
    return e.record.received.empty() ? QCoreApplication::translate("sgpanel::RecordWindow", "（无）")
                                     : Trace(e.record.received);
}

// The time from the write to the first byte read, as the table and the copied text show it.
QString ReplyTimeText(const RecordEntry& e) {
    return e.record.firstByte ? QStringLiteral("%1 ms").arg(e.record.firstByte->count() / 1000.0, 0, 'f', 1)
                              : QString();
}

enum Column { TimeColumn, CommandColumn, SentColumn, ReceivedColumn, ReplyColumn, VerdictColumn, ReasonColumn };

}  // namespace

void SessionRecord::Append(RecordEntry entry) {
    entries_.push_back(std::move(entry));
    int dropped = 0;
    while (entries_.size() > RecordKept) {
        entries_.pop_front();
        ++dropped;
    }
    emit Appended(dropped);
}

void SessionRecord::MarkLastLate(std::chrono::milliseconds afterWrite, std::chrono::milliseconds afterVerdict) {
    if (entries_.empty())
        return;
    entries_.back().lateAfterWrite = afterWrite;
    entries_.back().lateAfterVerdict = afterVerdict;
    emit LastChanged();
}

QByteArray SessionRecord::JsonLines() const {
    QByteArray out;
    for (const RecordEntry& e : entries_) out += QByteArray::fromStdString(TrafficLine(e.record));
    return out;
}

QString SessionRecord::Text() const {
    const auto tr = [](const char* s) { return QCoreApplication::translate("sgpanel::RecordWindow", s); };
    QStringList lines;
    lines << QStringList{tr("时间"), tr("命令"), tr("请求"), tr("收到"), tr("应答时间"), tr("判定"), tr("原因")}.join(
        QLatin1Char('\t'));
    for (const RecordEntry& e : entries_) {
        lines << QStringList{TimeText(e.record.time),
                             CommandWords(e.record.command),
                             Trace(e.record.sent),
                             CameText(e),
                             ReplyTimeText(e),
                             VerdictText(e),
                             ReasonText(e)}
                     .join(QLatin1Char('\t'));
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

ReplyChart::ReplyChart(const SessionRecord& record, std::chrono::milliseconds verdictAt, QWidget* parent)
    : QWidget(parent), record_(record), verdictAt_(verdictAt) {
    setObjectName(QStringLiteral("ReplyChart"));
    setAccessibleName(QCoreApplication::translate("sgpanel::RecordWindow", "应答时间图"));
    setMinimumSize(220, 120);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
}

QSize ReplyChart::sizeHint() const {
    return {240, 320};
}

void ReplyChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto& entries = record_.Entries();
    const QRect area = rect().adjusted(40, 12, -10, -20);
    // The scale reaches past the verdict, so a late reply shows beyond the dashed line.
    double top = double(verdictAt_.count()) * 1.25;
    for (const RecordEntry& e : entries) {
        if (e.record.firstByte)
            top = std::max(top, e.record.firstByte->count() / 1000.0 * 1.1);
        if (e.lateAfterWrite)
            top = std::max(top, double(e.lateAfterWrite->count()) * 1.1);
    }
    const auto y = [&](double ms) { return area.bottom() - ms / top * area.height(); };
    p.setPen(QColor(160, 160, 160));
    p.drawRect(area);
    p.setPen(Qt::black);
    p.drawText(QRect(0, area.top() - 8, 38, 16), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("%1").arg(int(top)));
    p.drawText(QRect(0, area.bottom() - 8, 38, 16), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("0"));
    p.drawText(QRect(area.left(), area.bottom() + 2, area.width(), 16), Qt::AlignCenter, QStringLiteral("ms"));
    QPen dashed(QColor(90, 90, 90));
    dashed.setStyle(Qt::DashLine);
    p.setPen(dashed);
    p.drawLine(QPointF(area.left(), y(double(verdictAt_.count()))), QPointF(area.right(), y(double(verdictAt_.count()))));
    if (entries.empty())
        return;
    const double step = entries.size() > 1 ? double(area.width() - 8) / double(entries.size() - 1) : 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RecordEntry& e = entries[i];
        const double x = area.left() + 4 + step * double(i);
        if (e.lateAfterWrite) {
            p.setPen(QPen(QColor(230, 120, 0), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(x, y(double(e.lateAfterWrite->count()))), 4, 4);
        }
        const double at = e.record.firstByte ? e.record.firstByte->count() / 1000.0 : top;
        if (IsBroadcast(e)) {
            p.setPen(QPen(QColor(120, 120, 120), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(x, y(at)), 3, 3);
        } else if (e.good) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0, 140, 0));
            p.drawEllipse(QPointF(x, y(at)), 3, 3);
        } else {
            p.setPen(QPen(QColor(210, 0, 0), 2));
            p.drawLine(QPointF(x - 4, y(at) - 4), QPointF(x + 4, y(at) + 4));
            p.drawLine(QPointF(x - 4, y(at) + 4), QPointF(x + 4, y(at) - 4));
        }
    }
}

RecordWindow::RecordWindow(const SessionRecord& record, std::chrono::milliseconds verdictAt, QWidget* parent)
    : QWidget(parent, Qt::Window), record_(record) {
    setObjectName(QStringLiteral("RecordWindow"));
    setWindowTitle(tr("通讯记录"));
    auto* column = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    column->addLayout(row, 1);
    table_ = new QTableWidget(0, 7, this);
    table_->setObjectName(QStringLiteral("RecordTable"));
    table_->setAccessibleName(tr("通讯记录"));
    table_->setHorizontalHeaderLabels({tr("时间"), tr("命令"), tr("请求"), tr("收到"), tr("应答时间"), tr("判定"), tr("原因")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    table_->setWordWrap(false);
    table_->setTextElideMode(Qt::ElideRight);
    table_->horizontalHeader()->setStretchLastSection(true);
    row->addWidget(table_, 5);
    chart_ = new ReplyChart(record_, verdictAt, this);
    row->addWidget(chart_, 1);
    auto* buttons = new QHBoxLayout;
    column->addLayout(buttons);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("RecordCount"));
    buttons->addWidget(count_, 1);
    auto* copy = new QPushButton(tr("复制为文本"), this);
    copy->setObjectName(QStringLiteral("RecordCopy"));
    auto* save = new QPushButton(tr("保存…"), this);
    save->setObjectName(QStringLiteral("RecordSave"));
    auto* close = new QPushButton(tr("关闭"), this);
    close->setObjectName(QStringLiteral("RecordClose"));
    for (QPushButton* b : {copy, save, close}) buttons->addWidget(b);
    connect(copy, &QPushButton::clicked, this, &RecordWindow::Copy);
    connect(save, &QPushButton::clicked, this, &RecordWindow::Save);
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    connect(&record_, &SessionRecord::Appended, this, &RecordWindow::Appended);
    connect(&record_, &SessionRecord::LastChanged, this, &RecordWindow::LastChanged);

    const auto& entries = record_.Entries();
    table_->setRowCount(int(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) AddRow(int(i), entries[i]);
    table_->resizeColumnsToContents();
    // A set request is 105 characters and a read reply 99: the frames show their start, the whole in
    // their tooltips, so the verdict and the reason stay in view.
    const int frameWidth = table_->fontMetrics().horizontalAdvance(QStringLiteral("01 03 00 00 00 0E C4 0E ")) * 3 / 2;
    for (const int c : {int(SentColumn), int(ReceivedColumn)}) table_->setColumnWidth(c, frameWidth);
    table_->setColumnWidth(TimeColumn, std::max(table_->columnWidth(TimeColumn),
                                                table_->fontMetrics().horizontalAdvance(QStringLiteral("00:00:00.000  "))));
    table_->scrollToBottom();
    RenderCount();
    resize(1280, 420);
}

void RecordWindow::SetFileChooser(std::function<QString()> chooser) {
    chooser_ = std::move(chooser);
}

void RecordWindow::SetBox(std::function<void(const QString&, const QString&)> box) {
    box_ = std::move(box);
}

void RecordWindow::AddRow(int row, const RecordEntry& e) {
    const QString cells[] = {TimeText(e.record.time),
                             CommandWords(e.record.command),
                             Trace(e.record.sent),
                             CameText(e),
                             ReplyTimeText(e),
                             VerdictText(e),
                             ReasonText(e)};
    for (int c = 0; c < int(std::size(cells)); ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        if (c == VerdictColumn && !e.good && !IsBroadcast(e))
            item->setForeground(QColor(200, 0, 0));
        if (c == ReasonColumn || c == SentColumn || c == ReceivedColumn)
            item->setToolTip(cells[c]);
        table_->setItem(row, c, item);
    }
}

void RecordWindow::Appended(int dropped) {
    for (int i = 0; i < dropped && table_->rowCount() > 0; ++i) table_->removeRow(0);
    const int row = table_->rowCount();
    table_->insertRow(row);
    AddRow(row, record_.Entries().back());
    table_->scrollToBottom();
    chart_->update();
    RenderCount();
}

void RecordWindow::LastChanged() {
    if (table_->rowCount() > 0 && !record_.Entries().empty())
        AddRow(table_->rowCount() - 1, record_.Entries().back());
    chart_->update();
}

void RecordWindow::RenderCount() {
    count_->setText(tr("%1 次通讯（保留最近 %2 次）").arg(record_.Entries().size()).arg(RecordKept));
}

void RecordWindow::Copy() {
    QGuiApplication::clipboard()->setText(record_.Text());
}

void RecordWindow::Save() {
    if (!chooser_)
        CompleteLanguage();
    QString path = chooser_ ? chooser_()
                            : QFileDialog::getSaveFileName(this, tr("保存通讯记录"), QString(),
                                                           tr("通讯记录 (*.jsonl);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    if (!chooser_ && QFileInfo(path).suffix().isEmpty())
        path += QStringLiteral(".jsonl");
    const QFileInfo chosen(path);
    const QString target = chosen.exists() ? chosen.canonicalFilePath() : chosen.absoluteFilePath();
    // Whole or not at all, under the programs' one rule for files given by name.
    const Replaced saved = ReplaceFile(target, record_.JsonLines(), 0666);
    if (!saved.done && box_)
        box_(tr("通讯记录未保存。"), tr("文件：%1\n%2").arg(chosen.absoluteFilePath(), PanelReason(saved.failure)));
}

}  // namespace sgpanel
