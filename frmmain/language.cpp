#include "frmmain/language.h"

#include <QCoreApplication>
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

}  // namespace

bool UseLanguage(const QString& language) {
    if (language == QLatin1String("zh")) {
        if (english) {
            QCoreApplication::removeTranslator(english);
            delete std::exchange(english, nullptr);
        }
        return true;
    }
    if (language != QLatin1String("en"))
        return false;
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
