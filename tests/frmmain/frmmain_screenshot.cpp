// Renders the window in its start state to a PNG, for people to look at (scripts/screenshot).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>

#include "fake_port.h"
#include "frmmain/frmmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: frmmain_screenshot OUT.png\n";
        return 2;
    }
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

    sgpanel::test::FakePort port;
    sgpanel::frmmain window(&port);
    window.show();
    QApplication::processEvents();
    if (!window.grab().save(out)) {
        QTextStream(stderr) << "cannot write " << out << "\n";
        return 1;
    }
    return 0;
}
