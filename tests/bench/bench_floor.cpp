// The floor of the start-up figures: the least a Qt Widgets window of the panel's size and title can do,
// drawing one line of Chinese text. What the panel takes beyond this is its own.

#include <QApplication>
#include <QPainter>
#include <QWidget>

namespace {

class Floor : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.drawText(QPoint(20, 40), QStringLiteral("信号发生器：通讯数据正常！"));
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    Floor window;
    window.setWindowTitle(QStringLiteral("信号发生器                                                 "));
    window.setFixedSize(954, 466);
    window.show();
    return app.exec();
}
