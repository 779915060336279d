// Reads the window inside the real sgpanel process, loaded through Qt's generic-plugin hook
// (QT_QPA_GENERIC_PLUGINS=sgpanel-reader): once the window is up it prints on stderr every text the
// window shows (its title, captions, frame titles, list entries, menu) one a line, then closes it, so the
// case sees what the program's own command line made of the window.

#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QGenericPlugin>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

namespace {

void Say(const QString& text) {
    std::fprintf(stderr, "reader: %s\n", qPrintable(text));
}

class Reader : public QObject {
public:
    Reader() {
        connect(&pace_, &QTimer::timeout, this, &Reader::Look);
        pace_.start(10);
    }

private:
    void Look() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible() || !window->findChild<QPushButton*>(QStringLiteral("Command1")))
                continue;
            pace_.stop();
            Say(window->windowTitle());
            for (const QLabel* w : window->findChildren<QLabel*>()) Say(w->text());
            for (const QPushButton* w : window->findChildren<QPushButton*>()) Say(w->text());
            for (const QGroupBox* w : window->findChildren<QGroupBox*>()) Say(w->title());
            for (const QComboBox* w : window->findChildren<QComboBox*>())
                for (int i = 0; i < w->count(); ++i) Say(w->itemText(i));
            for (const QMenu* w : window->findChildren<QMenu*>()) {
                Say(w->title());
                for (const QAction* a : w->actions()) Say(a->text());
            }
            std::fflush(stderr);
            window->close();
            return;
        }
    }

    QTimer pace_;
};

class ReaderPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "reader_plugin.json")
public:
    QObject* create(const QString& key, const QString&) override {
        return key == QLatin1String("sgpanel-reader") ? new Reader : nullptr;
    }
};

}  // namespace

#include "reader_plugin.moc"
