// The honest floor of the window's start-up: the panel's own controls from frmmain/frmmain.ui, as uic
// builds them, in the design's faces (the window's font and the sizes the .ui cannot hold) and under the
// panel's menu bar, shown at the panel's size and with nothing behind them: no settings file, no port, no
// look at the system's ports, no command cycle, no translation. What the panel takes beyond this is its
// own code.

#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

#include "frmmain/look.h"
#include "ui_frmmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    window.setFont(sgpanel::WindowFont());
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* bar = new QMenuBar(&window);
    for (const char* title : {"文件", "查看"}) bar->addMenu(QString::fromUtf8(title));
    column->setMenuBar(bar);
    auto* designed = new QWidget;
    column->addWidget(designed);
    Ui::frmmain ui;
    ui.setupUi(designed);
    sgpanel::ApplyFaces(*designed);
    window.setFixedSize(954, 466 + bar->sizeHint().height());
    window.show();
    return app.exec();
}
