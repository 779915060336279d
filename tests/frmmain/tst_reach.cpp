// Every control within reach on the screen the test runs on (ctest runs it on an 800 × 800 screen, on
// 1280 × 800 at scale factor 1.5 and on 1280 × 800 at 1): where the window fits the free area it is the
// designed area under the menu bar and nothing more; where it does not, the window stays inside the free
// area and its content scrolls, so that Tab reaches every control in the layout's order and brings it
// into view, and a click at the point where a button shows lands on that button.

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>

#include "fake_port.h"
#include "frmmain/frmmain.h"
#include "quick_look.h"

using sgpanel::frmmain;

class tst_reach : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void windowOnTheFreeArea();
    void tabFollowsTheLayoutIntoView();
    void everyButtonClicked_data();
    void everyButtonClicked();
    void textBoxesFramed_data();
    void textBoxesFramed();

private:
    QScrollArea* Scroll() const { return window_->findChild<QScrollArea*>("DesignedAreaScroll"); }
    QWidget* Area() const { return window_->findChild<QWidget*>("DesignedArea"); }
    // The part of `w` the operator sees, in the window's coordinates.
    QRect Shown(const QWidget* w) const {
        const QRect viewport(Scroll()->viewport()->mapTo(window_.get(), QPoint(0, 0)),
                             Scroll()->viewport()->size());
        return QRect(w->mapTo(window_.get(), QPoint(0, 0)), w->size()).intersected(viewport);
    }

    std::unique_ptr<sgpanel::test::FakePort> port_;
    std::unique_ptr<frmmain> window_;
};

void tst_reach::init() {
    port_ = std::make_unique<sgpanel::test::FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([](const QString&, const QString&) {});
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void tst_reach::cleanup() {
    window_.reset();
    port_.reset();
}

void tst_reach::windowOnTheFreeArea() {
    const QRect free = window_->screen()->availableGeometry();
    const QSize designed(954, 466 + window_->findChild<QMenuBar*>()->height());
    const QSize frame = window_->frameGeometry().size() - window_->size();
    qInfo("free area %dx%d, window %dx%d", free.width(), free.height(), window_->width(), window_->height());
    QCOMPARE(Area()->size(), QSize(954, 466));
    if (free.width() >= designed.width() + frame.width() &&
        free.height() >= designed.height() + frame.height()) {
        // Exactly as designed: nothing to scroll, no bar.
        QCOMPARE(window_->size(), designed);
        QVERIFY(!Scroll()->horizontalScrollBar()->isVisible());
        QVERIFY(!Scroll()->verticalScrollBar()->isVisible());
        QCOMPARE(Shown(Area()).size(), Area()->size());
    } else {
        QTRY_VERIFY(free.contains(window_->frameGeometry()));
        QVERIFY(Scroll()->horizontalScrollBar()->isVisible() || Scroll()->verticalScrollBar()->isVisible());
    }
}

void tst_reach::tabFollowsTheLayoutIntoView() {
    // By group and column as the design lays them out: the port settings (the three fixed boxes are
    // disabled), the parameters' three columns, the address change, then Send, Rece and Mess.
    const QStringList order{"Combo1",      "Combo2",   "Combo_Addr_2", "Command1",     "Text3",
                            "Text4",       "Text5",    "Text10",       "Text11",       "Text13",
                            "Text6",       "Text7",    "Text8",        "Text9",        "Text12",
                            "Combo6",      "Command5", "Command2",     "Command3",     "Combo_Addr_0",
                            "Command_OK1", "Text1_0",  "Text2",        "Message_Show", "Combo1"};
    window_->findChild<QWidget*>("Combo1")->setFocus();
    for (const QString& expected : order) {
        QWidget* focus = QApplication::focusWidget();
        QVERIFY(focus);
        // A box's edit holds the focus for its box.
        QWidget* control = qobject_cast<QWidget*>(focus->objectName().isEmpty() ? focus->parent() : focus);
        QCOMPARE(control->objectName(), expected);
        // Text2 is wider than the view on a small screen: as much of it as the view holds.
        const QSize whole = control->size().boundedTo(Scroll()->viewport()->size());
        QTRY_COMPARE(Shown(control).size(), whole);
        QTest::keyClick(focus, Qt::Key_Tab);
    }
}

void tst_reach::everyButtonClicked_data() {
    QTest::addColumn<QString>("button");
    for (const char* name : {"Command1", "Command5", "Command2", "Command3", "Command_OK1"})
        QTest::newRow(name) << name;
}

void tst_reach::everyButtonClicked() {
    QFETCH(QString, button);
    auto* target = window_->findChild<QPushButton*>(button);
    QVERIFY(target);
    // The operator scrolls the area until the button shows (the scroll bars, the wheel, or Tab do so).
    Scroll()->ensureWidgetVisible(target, 0, 0);
    const QRect shown = Shown(target);
    QVERIFY2(shown.size() == target->size(), qPrintable(button + " cannot be brought into view"));
    QVERIFY(window_->screen()->availableGeometry().contains(
        QRect(window_->mapToGlobal(shown.topLeft()), shown.size())));
    QCOMPARE(window_->childAt(shown.center()), target);
    // Pressed where it shows, through the window as a pointer would.
    QSignalSpy clicked(target, &QAbstractButton::clicked);
    QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, shown.center());
    QCOMPARE(clicked.size(), 1);
}

// "Send:", "Rece:" and "Mess:" keep their frames whole at every scale: at the middle of each side, the
// outermost device pixels hold a line clearly darker than the box's inside.
void tst_reach::textBoxesFramed_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("Send:") << "Text1_0";
    QTest::newRow("Rece:") << "Text2";
    QTest::newRow("Mess:") << "Message_Show";
}

void tst_reach::textBoxesFramed() {
    QFETCH(QString, box);
    auto* edit = window_->findChild<QPlainTextEdit*>(box);
    QVERIFY(edit);
    Scroll()->ensureWidgetVisible(edit, 0, 0);
    // The window as it paints itself, cut to the part of the box in view: the box painted alone rounds
    // otherwise. A box wider than a small screen's view shows its sides as far as it is in view.
    const QImage whole = window_->grab().toImage();
    const qreal ratio = whole.devicePixelRatio();
    const QRect at(edit->mapTo(window_.get(), QPoint(0, 0)), edit->size());
    const QRect shown = Shown(edit);
    QCOMPARE(shown.height(), at.height());
    const QImage image =
        whole.copy(QRectF(QPointF(shown.topLeft()) * ratio, QSizeF(shown.size()) * ratio).toAlignedRect());
    const int w = image.width(), h = image.height();
    const int inside = image.pixelColor(w / 2, h / 2).lightness();
    const auto line = [&](auto pixel) {
        int darkest = 255;
        for (int d = 0; d < 3; ++d) darkest = std::min(darkest, pixel(d).lightness());
        return darkest;
    };
    struct Side {
        const char* side;
        bool inView;
        int lightness;
    };
    const Side sides[] = {
        {"top", true, line([&](int d) { return image.pixelColor(w / 2, d); })},
        {"bottom", true, line([&](int d) { return image.pixelColor(w / 2, h - 1 - d); })},
        {"left", shown.left() == at.left(), line([&](int d) { return image.pixelColor(d, h / 2); })},
        {"right", shown.right() == at.right(), line([&](int d) { return image.pixelColor(w - 1 - d, h / 2); })},
    };
    for (const Side& side : sides)
        QVERIFY2(!side.inView || inside - side.lightness > 40,
                 qPrintable(QStringLiteral("%1 edge of %2 at scale %3: lightness %4 inside %5")
                                .arg(QLatin1String(side.side), box)
                                .arg(ratio)
                                .arg(side.lightness)
                                .arg(inside)));
}

QTEST_MAIN(tst_reach)
#include "tst_reach.moc"
