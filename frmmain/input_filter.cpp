#include "frmmain/input_filter.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QInputMethodEvent>
#include <QKeySequence>
#include <QMenu>
#include <QScopedValueRollback>

namespace sgpanel {

bool TypesCharacter(const QKeyEvent& key) {
    if (key.key() == Qt::Key_Delete)
        return false;
    const QString text = key.text();
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c.unicode() < 32 || c.unicode() == 127)
            return false;
    }
    return true;
}

bool IsEditingShortcut(const QKeyEvent& key) {
    static const QKeySequence::StandardKey shortcuts[] = {
        QKeySequence::SelectAll, QKeySequence::Copy, QKeySequence::Cut,
        QKeySequence::Paste,     QKeySequence::Undo, QKeySequence::Redo,
    };
    for (const auto shortcut : shortcuts) {
        if (key.matches(shortcut))
            return true;
    }
    return false;
}

bool PassesFieldFilter(QChar c) {
    const auto code = c.unicode();
    return code >= 46 && code <= 57 && code != 47;
}

InputLimit::InputLimit(QLineEdit* edit, int limit, bool filterCharacters)
    : QValidator(edit), edit_(edit), limit_(limit), filterCharacters_(filterCharacters) {
    Track();
    shown_ = edit_->text();
    // The field's signals come after validation, so what they leave here is the field before the change
    // under validation. Only textChanged tells the text: an input method moves the cursor before the
    // change is validated, while the field already holds the new text.
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) { shown_ = text; });
    connect(edit_, &QLineEdit::cursorPositionChanged, this, &InputLimit::Track);
    connect(edit_, &QLineEdit::selectionChanged, this, &InputLimit::Track);
    edit_->setValidator(this);
    edit_->installEventFilter(this);
}

void InputLimit::Track() {
    cursor_ = edit_->cursorPosition();
    selectionStart_ = edit_->selectionStart();
    selectionEnd_ =
        selectionStart_ < 0 ? -1 : selectionStart_ + static_cast<int>(edit_->selectedText().size());
}

QValidator::State InputLimit::validate(QString& input, int& pos) const {
    // The edit validates after it has stepped its undo history: while an undo (or a redo with more to redo)
    // is validated, there is something to redo. A text unchanged (the field asking whether its text is
    // acceptable) needs no cut.
    if (writingWhole_ || input.size() <= limit_ || edit_->isRedoAvailable() || input == shown_)
        return Acceptable;
    // No history: the text was set from outside the panel, as a whole.
    if (!edit_->isUndoAvailable()) {
        input.truncate(limit_);
        pos = std::min(pos, limit_);
        return Acceptable;
    }

    // Every edit removes the selection (or nothing) and inserts at its place, and leaves the cursor just
    // past what it inserted; an input method's commit may replace text beside the cursor, and its commit
    // string tells where the insertion began.
    qsizetype start = cursor_;
    if (committing_)
        start = pos - committing_->size();
    else if (selectionStart_ >= 0 && selectionEnd_ > selectionStart_)
        start = selectionStart_;
    const qsizetype keptAfter = input.size() - pos;
    const qsizetype end = shown_.size() - keptAfter;
    const bool known = start >= 0 && start <= pos && pos <= input.size() && end >= start &&
                       QStringView(input).left(start) == QStringView(shown_).left(start) &&
                       QStringView(input).mid(pos) == QStringView(shown_).mid(end);
    // A change that is no insertion at a place the field had: the old text stays.
    if (!known)
        return Invalid;

    const qsizetype inserted = pos - start;
    const qsizetype room = std::max<qsizetype>(0, limit_ - (start + keptAfter));
    if (inserted <= room)
        return Acceptable;  // removes only, or fits: a text longer than the limit (a read-back) may be
                            // shortened
    QString cut = input.mid(start, room);
    if (!cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);

    if (dispatching_) {
        // Refused as a whole, the edit takes itself back and leaves the history as it was; the cut form
        // follows as an edit of its own, so that undo and redo give the whole texts before and after it.
        pending_ = Edit{static_cast<int>(start), static_cast<int>(end), cut};
        return Invalid;
    }
    // Reached from outside any event of the field (an assistive tool's insertion): the cut form replaces
    // the change in place, which the field does not record as an undo step.
    input = input.left(start) + cut + input.mid(pos);
    pos = static_cast<int>(start + cut.size());
    return Acceptable;
}

bool InputLimit::Dispatch(QEvent* event) {
    bool handled = false;
    {
        const QScopedValueRollback guard(dispatching_, true);
        pending_.reset();
        handled = edit_->event(event);
    }
    Settle();
    return handled;
}

void InputLimit::Settle() {
    if (!pending_)
        return;
    const Edit edit = *std::exchange(pending_, std::nullopt);
    if (edit.start == edit.end && edit.text.isEmpty())
        return;
    // Moving the cursor is what closes an undo step of the field, as a paste closes the steps around it.
    const auto separate = [this] {
        const int at = edit_->cursorPosition();
        if (edit_->text().isEmpty())
            return;
        edit_->setCursorPosition(at > 0 ? at - 1 : at + 1);
        edit_->setCursorPosition(at);
    };
    separate();
    if (edit.end > edit.start)
        edit_->setSelection(edit.start, edit.end - edit.start);
    else
        edit_->setCursorPosition(edit.start);
    edit_->insert(edit.text);
    separate();
}

void InputLimit::OfferLimitedPaste() {
    // The field's context menu pastes through the field's paste slot, outside any event of the field: its
    // entry is replaced by one that pastes as Ctrl+V does.
    const QList<QMenu*> menus = edit_->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    if (menus.isEmpty())
        return;
    // The entry is known by the field's own caption for it, before the shortcut the menu shows.
    const QString caption = QCoreApplication::translate("QLineEdit", "&Paste");
    QMenu* menu = menus.last();
    for (QAction* native : menu->actions()) {
        if (native->text().section(QLatin1Char('\t'), 0, 0) != caption)
            continue;
        auto* paste = new QAction(native->icon(), native->text(), menu);
        paste->setEnabled(native->isEnabled());
        connect(paste, &QAction::triggered, this, [this] {
            {
                const QScopedValueRollback guard(dispatching_, true);
                pending_.reset();
                edit_->paste();
            }
            Settle();
        });
        menu->insertAction(native, paste);
        menu->removeAction(native);
        return;
    }
}

bool InputLimit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != edit_ || dispatching_)
        return false;
    switch (event->type()) {
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (filterCharacters_) {
                // Backspace is discarded like any other filtered character; Delete still erases.
                if (key->key() == Qt::Key_Backspace)
                    return true;
                if (!IsEditingShortcut(*key) && TypesCharacter(*key)) {
                    for (const QChar c : key->text()) {
                        if (!PassesFieldFilter(c))
                            return true;
                    }
                }
            }
            Dispatch(event);
            return true;
        }
        case QEvent::InputMethod: {
            committing_ = static_cast<QInputMethodEvent*>(event)->commitString();
            Dispatch(event);
            committing_.reset();
            return true;
        }
        case QEvent::Drop:
        case QEvent::MouseButtonRelease:  // the middle button pastes the selection
            Dispatch(event);
            return true;
        case QEvent::ContextMenu:
            Dispatch(event);
            OfferLimitedPaste();
            return true;
        default:
            return false;
    }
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
