// The honest floor of the window's start-up: the panel's own controls from frmmain/frmmain.ui, as uic
// builds them, shown at the panel's size and with nothing behind them: no settings file, no port, no
// look at the system's ports, no faces of the panel's own. What the panel takes beyond this is its logic.

#include <QApplication>
#include <QWidget>

#include "ui_frmmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget window;
    Ui::frmmain ui;
    ui.setupUi(&window);
    window.setFixedSize(954, 466);
    window.show();
    return app.exec();
}
