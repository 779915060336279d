#include "frmmain/language.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QTranslator>

#include <utility>

namespace sgpanel {

QStringList PanelLanguages() {
    return {QStringLiteral("zh"), QStringLiteral("en")};
}

namespace {

// One translator for the process, kept while English is wanted: the window's texts are looked up as they
// are shown, not only when it is made.
QTranslator* english = nullptr;
// Qt's own Chinese, while Chinese is spoken: wanted from UseLanguage("zh") on, installed by
// CompleteLanguage when Qt's own texts are first about to be made (a box, a file dialog, an edit's
// menu), so a session that never shows one does not carry them.
QTranslator* qtChinese = nullptr;
bool qtChineseWanted = false;

// An edit's menu is made by Qt itself on the right click: the click's event brings the Chinese first.
class ContextMenuWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ContextMenu)
            CompleteLanguage();
        return false;
    }
};
ContextMenuWatch* contextMenuWatch = nullptr;

void UseQtChinese(bool wanted) {
    if (!wanted) {
        if (qtChinese) {
            QCoreApplication::removeTranslator(qtChinese);
            delete std::exchange(qtChinese, nullptr);
        }
        return;
    }
    if (qtChinese)
        return;
    // qt_zh_CN is Qt's catalogue of catalogues: it brings qtbase's and the other modules' along.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qt_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return;
    }
    qtChinese = translator;
}

}  // namespace

void CompleteLanguage() {
    UseQtChinese(qtChineseWanted);
    if (contextMenuWatch && qtChinese) {
        QCoreApplication::instance()->removeEventFilter(contextMenuWatch);
        contextMenuWatch->deleteLater();
        contextMenuWatch = nullptr;
    }
}

bool PanelSpeaksEnglish() {
    return english != nullptr;
}

bool UseLanguage(const QString& language) {
    if (language == QLatin1String("zh")) {
        if (english) {
            QCoreApplication::removeTranslator(english);
            delete std::exchange(english, nullptr);
        }
        qtChineseWanted = true;
        if (!contextMenuWatch && QCoreApplication::instance()) {
            contextMenuWatch = new ContextMenuWatch(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(contextMenuWatch);
        }
        return true;
    }
    if (language != QLatin1String("en"))
        return false;
    qtChineseWanted = false;
    UseQtChinese(false);
    if (english)
        return true;
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral(":/i18n/sgpanel_en.qm")) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    english = translator;
    return true;
}

}  // namespace sgpanel
