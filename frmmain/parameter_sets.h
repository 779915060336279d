#pragma once

// Parameter sets in the window: the "文件" menu that opens a parameter file into the fields, saves the
// fields as one, and compares one with the module (one read), from where the file's values are written in
// one set request and read back. The files are sgctl's, read and written by protocol/parameter_file.h.
// Nothing here touches the port or the command cycle: it works through the window's own commands.

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>

#include "frmmain/compare_dialog.h"
#include "protocol/codec.h"
#include "protocol/parameter_file.h"

class QAction;
class QMenuBar;

namespace sgpanel {

// What the window lends the menu: its fields and its commands, with the same guards and boxes as the
// buttons.
struct PanelHooks {
    std::function<PanelFields()> fields;           // Text3 … Text13 and Combo6 as they stand
    std::function<void(const PanelFields&)> show;  // into the fields; nothing is sent
    std::function<bool()> tidy;                    // the set command's tidying, shown in the fields;
                                                   // false (told, the field focused) on no number
    std::function<bool()> read;                    // the read command; true when the request went out
    std::function<bool()> set;                     // the set command; true when the request went out
    std::function<void(const QString&, const QString&)> box;  // a message box (text, detail)
    // The caption the window shows for a parameter name ("PWM Volt(1.0-24.0V)", "修改波特率"); the name
    // itself where the window has none.
    std::function<QString(std::string_view name)> caption;
};

class ParameterSets : public QObject {
    Q_OBJECT
public:
    // The menu goes into `bar`; `window` is the frmmain whose ExchangeJudged ends each exchange.
    ParameterSets(QMenuBar& bar, PanelHooks hooks, QWidget* window);

    // Where the file dialogs are asked (tests give a path instead); an empty path is a cancel.
    enum class Choice { Open, Save, Compare };
    void SetFileChooser(std::function<QString(Choice)> chooser);

    void Open();
    void Save();
    void Compare();

    // The compare's box while it is up (tests); null otherwise.
    CompareDialog* Dialog() const { return dialog_; }

private:
    enum class Step { Idle, Reading, Writing, Confirming };

    QString Choose(Choice choice);
    // The file at `path` as the panel takes it: read, every value within its field's range, the baud one
    // of the six rates. No value otherwise, the operator told every fault with its line, the field's
    // caption and key, and what the field takes.
    std::optional<Assignments> Take(const QString& path);
    void Judged(bool accepted);
    void ShowComparison();
    void ShowOutputPassedOver();
    void WriteFileValues();
    QString CaptionOf(const std::string& key) const;
    Comparison ForShowing(Comparison comparison) const;

    PanelHooks hooks_;
    QWidget* window_;
    std::function<QString(Choice)> chooser_;
    Step step_ = Step::Idle;
    QString comparedPath_;
    Assignments compared_;  // the file's values being compared
    PanelFields module_;    // what the compare's read found
    QString newBaud_;       // the module's rate after the write, when the write changes it
    QString outputGiven_;   // the file's output value, which no set request carries
    QPointer<CompareDialog> dialog_;
};

}  // namespace sgpanel
