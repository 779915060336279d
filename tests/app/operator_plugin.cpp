// Plays the operator inside the real sgpanel process, loaded through Qt's generic-plugin hook
// (QT_QPA_GENERIC_PLUGINS=sgpanel-operator): once the window is up it clicks "打开串口", then "读 取", waits
// for the verdict, prints what the window shows on stderr and closes the window, so the program's own
// main() and command line are what the case runs. A refusal is printed with its box's text instead.

#include <cstdio>

#include <QApplication>
#include <QGenericPlugin>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

namespace {

QWidget* PanelWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->findChild<QPushButton*>(QStringLiteral("Command1")))
            return w;
    }
    return nullptr;
}

void Say(const QString& text) {
    std::fprintf(stderr, "operator: %s\n", qPrintable(text));
    std::fflush(stderr);
}

class Operator : public QObject {
public:
    Operator() {
        connect(&pace_, &QTimer::timeout, this, &Operator::Step);
        pace_.start(10);
    }

private:
    // One step per tick; a click that opens a box returns only when the box is gone, so the steps while
    // it is up come from the box's own event loop.
    void Step() {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            Say(QStringLiteral("refused: ") + box->text() + QLatin1Char(' ') + box->informativeText());
            pace_.stop();
            QCoreApplication::exit(3);
            return;
        }
        QWidget* window = PanelWindow();
        if (window == nullptr || busy_)
            return;
        busy_ = true;
        if (step_ == 0) {
            step_ = 1;
            window->findChild<QPushButton*>(QStringLiteral("Command1"))->click();
        } else if (step_ == 1) {
            step_ = 2;
            window->findChild<QPushButton*>(QStringLiteral("Command3"))->click();
        } else {
            const QString verdict =
                window->findChild<QPlainTextEdit*>(QStringLiteral("Message_Show"))->toPlainText();
            if (!verdict.isEmpty()) {
                pace_.stop();
                Say(verdict + QStringLiteral(" Text3=") +
                    window->findChild<QLineEdit*>(QStringLiteral("Text3"))->text());
                window->close();
            }
        }
        busy_ = false;
    }

    QTimer pace_;
    int step_ = 0;
    bool busy_ = false;
};

class OperatorPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "operator_plugin.json")
public:
    QObject* create(const QString& key, const QString&) override {
        return key == QLatin1String("sgpanel-operator") ? new Operator : nullptr;
    }
};

}  // namespace

#include "operator_plugin.moc"
