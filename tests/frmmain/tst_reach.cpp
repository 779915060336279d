// Every control within reach on the screen the test runs on (ctest runs it on an 800 × 800 screen, on
// 1280 × 800 at scale factor 1.5 and on 1280 × 800 at 1): where the window fits the free area it is the
// designed area under the menu bar and nothing more; where it does not, the window stays inside the free
// area and its content scrolls, so that Tab reaches every control in the layout's order and brings it
// into view, and a click at the point where a button shows lands on that button.

#include <QAbstractButton>
#include <QApplication>
#include <QMenuBar>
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

QTEST_MAIN(tst_reach)
#include "tst_reach.moc"
