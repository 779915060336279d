#pragma once

// The input rules of the parameter fields: the character filter of Text3, Text4 and Text5, and the typing
// limit of every limited field. The limit is that of a native edit control: what the operator types,
// pastes, drops or composes is cut to what fits, at the place where it goes, while a text the panel writes
// (start defaults, normalisation, a read-back) stands whole. QLineEdit::setMaxLength cannot be used: it
// cuts setText too, and cuts the text again whenever the limit is set.

#include <optional>

#include <QKeyEvent>
#include <QLineEdit>
#include <QString>
#include <QValidator>

namespace sgpanel {

// A key that types a character (as opposed to Delete, arrows and editing shortcuts, which type none).
bool TypesCharacter(const QKeyEvent& key);

bool IsEditingShortcut(const QKeyEvent& key);

// Only "." and the digits reach Text3, Text4 and Text5.
bool PassesFieldFilter(QChar c);

class InputLimit : public QValidator {
    Q_OBJECT
public:
    // Installs itself as the validator and an event filter of `edit` and is owned by it; with
    // `filterCharacters`, typed characters other than "." and the digits, and Backspace, are discarded
    // before they reach the field. The field's text is left as it is.
    InputLimit(QLineEdit* edit, int limit, bool filterCharacters = false);

    int Limit() const { return limit_; }

    // Every change of the text that is not the panel's own passes here. The edit is known from where the
    // selection and the cursor stood before it and where the cursor stands after it: the text it inserts
    // is cut to the room the limit leaves beside the text it keeps; removing is never refused. Undo and
    // redo bring back texts the field held before and are not cut. A text set from outside is cut at the
    // limit, as setText cuts at a native control's limit.
    State validate(QString& input, int& pos) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend void WriteWhole(QLineEdit* edit, const QString& text);

    // An edit as the native control would make it: the old text's [start, end) replaced by `text`.
    struct Edit {
        int start;
        int end;
        QString text;
    };

    void Track();
    // Handles `event` in the field and then makes the edit it had to refuse, in its cut form.
    bool Dispatch(QEvent* event);
    void Settle();
    void OfferLimitedPaste();

    QLineEdit* edit_;
    int limit_;
    bool filterCharacters_;
    // The field before the change under validation: its signals come after validation.
    QString shown_;
    int selectionStart_ = -1;
    int selectionEnd_ = -1;
    int cursor_ = 0;
    std::optional<QString> committing_;  // the commit string of the input-method event being handled
    bool writingWhole_ = false;
    // An event or a menu action of the field is being handled: a cut edit is refused as a whole, which
    // leaves the field's undo history as it was, and made afterwards in its cut form as an edit of its own.
    bool dispatching_ = false;
    mutable std::optional<Edit> pending_;
};

// The panel's own write of a field's text: whole, whatever the field's typing limit.
void WriteWhole(QLineEdit* edit, const QString& text);

}  // namespace sgpanel
