#pragma once

// The panel's language. Its texts are written in Chinese, the module's own, and the panel speaks Chinese
// whatever the desktop's locale; English is there when asked for (sgpanel --lang en), from the
// translation built into the program.

#include <QString>
#include <QStringList>

namespace sgpanel {

// "zh" and "en".
QStringList PanelLanguages();

// Installs the translation of `language` into the application, before the window is made; "zh" takes an
// English one away again. False for a language the panel does not speak.
// Under Chinese, Qt's own texts (the file dialogs, the boxes' buttons, an edit's menu) come from Debian's
// translations of Qt (qt6-translations-l10n) when they are installed, and stay Qt's English otherwise.
bool UseLanguage(const QString& language);

// What the window's first paint does not need of the language: Qt's own Chinese, installed here. Called
// before a box or a file dialog is made (an edit's menu brings it itself); a no-op under English and
// once it is in.
void CompleteLanguage();

// The panel speaks English (UseLanguage("en") is in force).
bool PanelSpeaksEnglish();

}  // namespace sgpanel
