#pragma once

// The typing limit of a parameter field: what the operator types, pastes, drops or composes is cut to the
// field's length, as QLineEdit::setMaxLength would cut it, while a text the panel writes (start defaults,
// normalisation, a read-back) stands whole. setMaxLength cannot be used: it cuts setText too, and cuts the
// text again whenever the limit is set.

#include <QLineEdit>
#include <QString>
#include <QValidator>

namespace sgpanel {

class InputLimit : public QValidator {
    Q_OBJECT
public:
    // Installs itself as the validator of `edit` and is owned by it. The field's text is left as it is.
    InputLimit(QLineEdit* edit, int limit);

    int Limit() const { return limit_; }

    // Every change of the text that is not the panel's own passes here, from whatever path (keys, the
    // context menu, the middle button, a drop, an input method, an assistive tool): the characters it adds
    // are cut to the room the limit leaves beside the characters it keeps; removing is never refused.
    // Undo and redo bring back texts the field held before and are not cut.
    State validate(QString& input, int& pos) const override;

private:
    friend void WriteWhole(QLineEdit* edit, const QString& text);

    QLineEdit* edit_;
    int limit_;
    QString shown_;  // the text before the change under validation
    bool writingWhole_ = false;
};

// The panel's own write of a field's text: whole, whatever the field's typing limit.
void WriteWhole(QLineEdit* edit, const QString& text);

}  // namespace sgpanel
