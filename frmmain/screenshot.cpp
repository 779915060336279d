// Renders the window in its start state to a PNG, for people to look at (scripts/screenshot, which makes
// docs/frmmain.png): frmmain_screenshot OUT.png [--dark] [--lang en]; QT_SCALE_FACTOR and the platform's
// screen choose the window's size, as they do for the program. Built with the programs alone, without
// the tests: the port stays closed, so the window's own port is never touched.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>

#include "frmmain/frmmain.h"
#include "frmmain/language.h"
#include "tests/frmmain/dark_palette.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty() || args.size() > 4) {
        QTextStream(stderr) << "usage: frmmain_screenshot OUT.png [--dark] [--lang en]\n";
        return 2;
    }
    if (args.contains(QStringLiteral("--dark")))
        QApplication::setPalette(sgpanel::test::DarkPalette());
    if (const qsizetype lang = args.indexOf(QStringLiteral("--lang"));
        lang >= 0 && !sgpanel::UseLanguage(args.value(lang + 1)))
        return 2;
    const QString out = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    // The start state of a first run: COM1 at 9600, from a settings file in a directory of its own.
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    QFile file(QStringLiteral("com.txt"));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write("1\r\n9600\r\n");
    file.close();

    sgpanel::frmmain window;
    window.show();
    // Everything the showing posted (the faces, the first look at the ports, the layout) is done before
    // the picture is taken.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    if (!window.grab().save(out)) {
        QTextStream(stderr) << "cannot write " << out << "\n";
        return 1;
    }
    return 0;
}
