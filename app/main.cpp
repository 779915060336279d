#include <QApplication>

#include "frmmain/frmmain.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    sgpanel::frmmain window;
    window.show();
    return app.exec();
}
