#include "frmmain/input_filter.h"

#include <algorithm>

#include <QScopedValueRollback>

namespace sgpanel {

InputLimit::InputLimit(QLineEdit* edit, int limit)
    : QValidator(edit), edit_(edit), limit_(limit), shown_(edit->text()) {
    // textChanged comes after validation, so shown_ is the text before the change while it is validated.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) { shown_ = text; });
    edit_->setValidator(this);
}

QValidator::State InputLimit::validate(QString& input, int& pos) const {
    // The edit validates after it has stepped its undo history: while an undo (or a redo with more to redo)
    // is validated, there is something to redo.
    if (writingWhole_ || input.size() <= limit_ || edit_->isRedoAvailable())
        return Acceptable;

    // The change as one replacement: what stands before and after it is common to both texts.
    const qsizetype common = std::min(input.size(), shown_.size());
    qsizetype before = 0;
    while (before < common && input.at(before) == shown_.at(before)) ++before;
    qsizetype after = 0;
    while (after < common - before &&
           input.at(input.size() - 1 - after) == shown_.at(shown_.size() - 1 - after))
        ++after;
    const qsizetype added = input.size() - before - after;
    if (added <= 0)
        return Acceptable;  // removes only: a text longer than the limit (a read-back) may be shortened

    const qsizetype room = std::max<qsizetype>(0, limit_ - (before + after));
    QString cut = input.left(before) + input.mid(before, room) + input.right(after);
    // Nothing of the change is left: a keystroke into a full field. Refused as a whole, the edit takes it
    // back itself and keeps its undo history (a text replaced here would clear it). A change without
    // history to go back to (setText from outside) is replaced instead.
    if (cut == shown_ && edit_->isUndoAvailable())
        return Invalid;
    input = std::move(cut);
    pos = static_cast<int>(before + room);
    return Acceptable;
}

void WriteWhole(QLineEdit* edit, const QString& text) {
    auto* limit = edit->findChild<InputLimit*>(QString(), Qt::FindDirectChildrenOnly);
    if (!limit) {
        edit->setText(text);
        return;
    }
    const QScopedValueRollback whole(limit->writingWhole_, true);
    edit->setText(text);
}

}  // namespace sgpanel
