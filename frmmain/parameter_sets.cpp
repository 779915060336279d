#include "frmmain/parameter_sets.h"

#include <cerrno>

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>

#include "files/safe_open.h"
#include "files/system_reason.h"
#include "frmmain/compare_dialog.h"
#include "frmmain/frmmain.h"
#include "frmmain/language.h"
#include "frmmain/panel_words.h"
#include "protocol/outside_text.h"

namespace sgpanel {

namespace {

QString FromStd(const std::string& s) {
    return QString::fromStdString(s);
}

// The file as the boxes name it: the path shown escaped, as a file name may hold a line break.
QString Named(const QString& path) {
    return FromStd(ShownText(QFileInfo(path).absoluteFilePath().toStdString()));
}

// An empty list gives an empty text, so a caller whose list may be empty puts its own placeholder
// in the message.
QString Joined(const std::vector<std::string>& names) {
    QStringList list;
    for (const std::string& name : names) list << FromStd(name);
    return list.join(QStringLiteral(", "));
}

}  // namespace

ParameterSets::ParameterSets(QMenuBar& bar, PanelHooks hooks, QWidget* window)
    : QObject(window), hooks_(std::move(hooks)), window_(window) {
    setObjectName(QStringLiteral("ParameterSets"));
    QMenu* file = bar.addMenu(tr("文件"));
    file->setObjectName(QStringLiteral("FileMenu"));
    const struct {
        const char* name;
        QString text;
        QKeySequence keys;
        void (ParameterSets::*run)();
    } actions[] = {
        {"OpenParameterFile", tr("打开参数文件…"), QKeySequence(Qt::CTRL | Qt::Key_O), &ParameterSets::Open},
        {"SaveParameterFile", tr("保存参数文件…"), QKeySequence(Qt::CTRL | Qt::Key_S), &ParameterSets::Save},
        {"CompareWithModule", tr("与模块比较…"), QKeySequence(Qt::CTRL | Qt::Key_D), &ParameterSets::Compare},
    };
    for (const auto& a : actions) {
        QAction* action = file->addAction(a.text);
        action->setObjectName(QString::fromLatin1(a.name));
        action->setShortcut(a.keys);
        // The shortcut works wherever the focus is in the window, a field included.
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
        // The member pointer is copied into the connection, so the local table may end with the
        // constructor.
        connect(action, &QAction::triggered, this, a.run);
    }
    // Judged is driven by this signal alone. With a window of another class nothing is connected,
    // and a compare would stay at Reading.
    if (auto* panel = qobject_cast<frmmain*>(window))
        connect(panel, &frmmain::ExchangeJudged, this, &ParameterSets::Judged);
}

void ParameterSets::SetFileChooser(std::function<QString(Choice)> chooser) {
    chooser_ = std::move(chooser);
}

QString ParameterSets::Choose(Choice choice) {
    if (chooser_)
        return chooser_(choice);
    CompleteLanguage();
    const QString filter = tr("参数文件 (*.json);;所有文件 (*)");
    if (choice == Choice::Save) {
        QString path = QFileDialog::getSaveFileName(window_, tr("保存参数文件"), QString(), filter);
        if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
            path += QStringLiteral(".json");
        return path;
    }
    return QFileDialog::getOpenFileName(
        window_, choice == Choice::Open ? tr("打开参数文件") : tr("与模块比较"), QString(), filter);
}

std::optional<Assignments> ParameterSets::Take(const QString& path) {
    const QString named = Named(path);
    const auto refuse = [&](const QStringList& faults) {
        hooks_.box(tr("参数文件未载入，各项保持原样。"), tr("文件：%1\n%2").arg(named, faults.join(QLatin1Char('\n'))));
        return std::nullopt;
    };
    const auto caption = [&](const std::string& key) { return CaptionOf(key); };
    const auto fault = [&](int line, const QString& what, const QString& why) {
        return (line > 0 ? tr("第 %1 行").arg(line) + QStringLiteral(" ") : QString()) +
               (what.isEmpty() ? why : tr("%1：%2").arg(what, why));
    };
    // By the programs' one rule: a FIFO at the name would hang the window until some program wrote to
    // it, and a link another user planted is not followed to a file of root's.
    const FileContent in = ReadFileBytes(path, MaxParameterFileBytes + 1);
    if (!in.Read())
        return refuse({PanelReason(in.missing ? SystemReason(ENOENT) : in.refusal)});
    const QByteArray& contents = in.bytes;
    if (contents.size() > MaxParameterFileBytes)
        return refuse({tr("文件过大，不是参数文件")});
    const ParameterFile file = ReadParameterFile(contents.toStdString(), {});
    // The reader names the file first; the box names it once, above the faults.
    const auto reason = [](const std::string& error) {
        QString text = FromStd(error);
        if (text.startsWith(QLatin1String(": ")))
            text.remove(0, 2);
        return PanelReason(text);
    };
    QStringList faults;
    for (const ParameterFile::Fault& f : file.faults)
        faults << fault(f.line, f.key.empty() ? QString() : caption(f.key), reason(f.error));
    // The values the reader took, or with faults the members it had nothing against: their ranges too.
    const Assignments& values = file.faults.empty() ? file.values : file.unrefused;
    const std::vector<int>& lines = file.faults.empty() ? file.lines : file.unrefusedLines;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& [name, value] = values[i];
        const QString shown = FromStd(ShownText(value));
        const auto field = FieldOfName(name);
        if (field && !WithinRange(*field, value))
            faults << fault(lines[i], caption(name), tr("%1 超出此项的范围 %2").arg(shown, RangeWords(*field)));
        // Combo6 holds the six rates only; a code that names none cannot be shown or set from the window.
        if (name == "baud" && BaudCodeOfText(value))
            faults << fault(lines[i], caption(name), tr("%1 不是模块的波特率之一：%2").arg(shown, BaudListWords()));
    }
    if (!faults.isEmpty())
        return refuse(faults);
    return file.values;
}

QString ParameterSets::CaptionOf(const std::string& key) const {
    const QString shown = hooks_.caption ? hooks_.caption(key) : QString();
    const QString k = FromStd(ShownText(key));
    return shown.isEmpty() || shown == k ? k : tr("%1（%2）").arg(shown, k);
}

Comparison ParameterSets::ForShowing(Comparison comparison) const {
    // The rows by the window's captions, sgctl's key beside them.
    for (Difference& d : comparison.differ) d.name = CaptionOf(d.name).toStdString();
    for (std::string& name : comparison.leftOut) name = CaptionOf(name).toStdString();
    for (std::string& name : comparison.agree) name = CaptionOf(name).toStdString();
    return comparison;
}

void ParameterSets::Open() {
    const QString path = Choose(Choice::Open);
    if (path.isEmpty())
        return;
    const std::optional<Assignments> values = Take(path);
    if (!values)
        return;
    PanelFields fields = hooks_.fields();
    for (const auto& [name, value] : *values) {
        if (const auto field = FieldOfName(name))
            fields[*field] = value;
        else if (name == "baud")
            fields.baud = value;
    }
    hooks_.show(fields);
}

void ParameterSets::Save() {
    const QString path = Choose(Choice::Save);
    if (path.isEmpty() || !hooks_.tidy())
        return;
    const PanelFields fields = hooks_.fields();
    Assignments values;
    for (const std::string_view name : ParameterNames) {
        if (const auto field = FieldOfName(name))
            values.emplace_back(std::string(name), fields[*field]);
        else if (name == "baud" && !RefuseValue(name, fields.baud))
            values.emplace_back(std::string(name), fields.baud);
    }
    const std::string text = WriteParameterFile(values);
    // Saved through a link the operator chose to the file it names, as an editor saves a document.
    const QFileInfo chosen(path);
    const QString target = chosen.exists() ? chosen.canonicalFilePath() : chosen.absoluteFilePath();
    // Saved as com.txt is: whole or not at all, under the programs' one rule for files given by name.
    const Replaced saved = ReplaceFile(target, QByteArray::fromStdString(text), 0666);
    if (!saved.done)
        hooks_.box(tr("参数文件未保存。"), tr("文件：%1\n%2").arg(Named(path), saved.failure));
}

void ParameterSets::Compare() {
    if (step_ != Step::Idle)
        return;
    const QString path = Choose(Choice::Compare);
    if (path.isEmpty())
        return;
    std::optional<Assignments> values = Take(path);
    if (!values)
        return;
    compared_ = std::move(*values);
    comparedPath_ = path;
    outputGiven_.clear();
    for (const auto& [name, value] : compared_)
        if (name == "output")
            outputGiven_ = FromStd(ShownText(value));
    // The read command itself: its guards, its boxes and its trace.
    step_ = Step::Reading;
    if (!hooks_.read())
        step_ = Step::Idle;
}

void ParameterSets::Judged(bool accepted) {
    const Step step = std::exchange(step_, Step::Idle);
    switch (step) {
        case Step::Idle:
            return;
        case Step::Reading:
            if (!accepted) {
                hooks_.box(tr("模块未应答，未能比较。"), {});
                return;
            }
            ShowComparison();
            return;
        case Step::Writing:
            if (!dialog_)
                return;
            if (!accepted) {
                dialog_->ShowResult(tr("模块未确认写入。"));
                dialog_->SetWriting(false);
                return;
            }
            // The module answers the set at the old rate and then talks at the new one: a read at the
            // port's rate would go unanswered and confirm nothing.
            if (!newBaud_.isEmpty()) {
                dialog_->ShowResult(
                    tr("已写入。模块的波特率已改为 %1：请以此波特率重新打开串口，再比较以确认。")
                        .arg(newBaud_));
                // A second press would go out at the port's old rate, which the module no longer hears.
                dialog_->ForbidWrite();
                return;
            }
            step_ = Step::Confirming;
            if (!hooks_.read()) {
                step_ = Step::Idle;
                dialog_->ShowResult(tr("已写入，未能读回确认。"));
                dialog_->SetWriting(false);
            }
            return;
        case Step::Confirming: {
            if (!dialog_)
                return;
            if (!accepted) {
                dialog_->ShowResult(tr("已写入，读回失败，未能确认。"));
                dialog_->SetWriting(false);
                return;
            }
            const Comparison after = ForShowing(CompareWithModule(hooks_.fields(), compared_));
            dialog_->ShowComparison(after, Named(comparedPath_));
            ShowOutputPassedOver();
            std::vector<std::string> still;
            for (const Difference& d : after.differ) still.push_back(d.name);
            dialog_->ShowResult(
                still.empty()
                    ? tr("读回确认：全部一致（%1）。").arg(Joined(after.agree))
                    : tr("读回确认：一致 %1；仍不同 %2。")
                          .arg(after.agree.empty() ? tr("（无）") : Joined(after.agree), Joined(still)));
            return;
        }
    }
}

void ParameterSets::ShowComparison() {
    if (!dialog_) {
        dialog_ = new CompareDialog(window_);
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        connect(dialog_, &CompareDialog::WriteAsked, this, &ParameterSets::WriteFileValues);
    }
    module_ = hooks_.fields();
    dialog_->ShowComparison(ForShowing(CompareWithModule(module_, compared_)), Named(comparedPath_));
    ShowOutputPassedOver();
    dialog_->ShowResult({});
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void ParameterSets::ShowOutputPassedOver() {
    // The set request carries no output switch: the operator hears that the file's is not used.
    if (!outputGiven_.isEmpty())
        dialog_->ShowNote(tr("文件中的输出状态（output: %1）不比较，也不写入：设置请求不带输出开关，请用“输出状态”按钮。")
                              .arg(outputGiven_));
    else
        dialog_->ShowNote({});
}

void ParameterSets::WriteFileValues() {
    if (step_ != Step::Idle || !dialog_)
        return;
    // The module's values as just read, with the file's over them: one set request carries both.
    const Comparison comparison = CompareWithModule(module_, compared_);
    // A rate left from an earlier write would make Judged skip the read back. It is filled only
    // when the file's rate differs from the module's.
    newBaud_.clear();
    for (const Difference& d : comparison.differ)
        if (d.name == "baud")
            newBaud_ = FromStd(d.file);
    // The set command sends what the fields show, so the wanted values must be in them first. They
    // stay there even if the write does not start.
    hooks_.show(comparison.wanted);
    dialog_->SetWriting(true);
    dialog_->ShowResult(tr("正在写入…"));
    step_ = Step::Writing;
    if (!hooks_.set()) {
        step_ = Step::Idle;
        dialog_->ShowResult(tr("未写入。"));
        dialog_->SetWriting(false);
    }
}

}  // namespace sgpanel
