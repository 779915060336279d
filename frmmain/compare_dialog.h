#pragma once

// The box a compare with the module ends in (compare_dialog.ui): only the values that differ, the
// module's beside the file's, "全部一致" when none do, the names the file leaves out, and the one button
// that writes the file's values. It shows; ParameterSets decides.

#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "protocol/parameter_file.h"

namespace Ui {
class CompareDialog;
}

namespace sgpanel {

class CompareDialog : public QDialog {
    Q_OBJECT
public:
    explicit CompareDialog(QWidget* parent);
    ~CompareDialog() override;

    // `file` names the file in the summary.
    void ShowComparison(const Comparison& comparison, const QString& file);
    // The outcome of a write and its read-back; the write button stays off while one runs.
    void ShowResult(const QString& text);
    void SetWriting(bool writing);
    // The write button stays off until the next comparison: the port's rate no longer reaches the module.
    void ForbidWrite();
    // A line under the table (what the file gives that is not compared); empty hides it.
    void ShowNote(const QString& text);

signals:
    void WriteAsked();

private:
    std::unique_ptr<Ui::CompareDialog> ui;
    bool anyDiffer_ = false;
    bool forbidden_ = false;
};

}  // namespace sgpanel
