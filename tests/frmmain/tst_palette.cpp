// The window on a light and on a dark palette (Fusion's own, and Fusion with the dark colours a dark
// desktop theme hands it), measured on its screenshot: every caption's ink against what is behind it
// reaches 4.5 : 1 (WCAG 2 contrast, computed here from its formula), and the design's accents keep their
// colours whatever the palette.

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTest>

#include <cmath>
#include <memory>

#include "dark_palette.h"
#include "fake_port.h"
#include "frmmain/frmmain.h"
#include "quick_look.h"

using sgpanel::frmmain;

namespace {

// WCAG 2.x relative luminance of an sRGB colour.
double Luminance(QColor c) {
    const auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

double Contrast(QColor a, QColor b) {
    const double x = Luminance(a), y = Luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// What is behind a caption (its most common colour) and its ink (the colour furthest from that).
struct Measured {
    QColor background, ink;
    double ratio = 1;
};
Measured Measure(const QImage& image, const QRect& r) {
    QMap<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[image.pixel(x, y)];
    Measured m;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            m.background = QColor(it.key());
        }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double ratio = Contrast(QColor(it.key()), m.background);
        if (ratio > m.ratio) {
            m.ratio = ratio;
            m.ink = QColor(it.key());
        }
    }
    return m;
}

}  // namespace

class tst_palette : public QObject {
    Q_OBJECT
private slots:
    void captionsReadable_data();
    void captionsReadable();
    void accentsKept_data();
    void accentsKept();
    void cleanup();

private:
    void Start(bool dark);
    std::unique_ptr<sgpanel::test::FakePort> port_;
    std::unique_ptr<frmmain> window_;
};

void tst_palette::cleanup() {
    window_.reset();
    port_.reset();
    QApplication::setPalette(QApplication::style()->standardPalette());
}

void tst_palette::Start(bool dark) {
    QApplication::setPalette(dark ? sgpanel::test::DarkPalette() : QApplication::style()->standardPalette());
    port_ = std::make_unique<sgpanel::test::FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([](const QString&, const QString&) {});
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void tst_palette::captionsReadable_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light palette") << false;
    QTest::newRow("dark palette") << true;
}

void tst_palette::captionsReadable() {
    QFETCH(bool, dark);
    Start(dark);
    // The designed area whole, wherever it is scrolled to, and the menu bar above it.
    QWidget* area = window_->findChild<QWidget*>("DesignedArea");
    QImage shot = area->grab().toImage();
    const auto rectIn = [&](const QWidget* w, QRect r) {
        return QRect(w->mapTo(area, r.topLeft()), r.size()).intersected(shot.rect());
    };
    QStringList faults;
    int measured = 0;
    const auto check = [&](const QString& name, const QRect& r) {
        const Measured m = Measure(shot, r);
        ++measured;
        if (m.ratio < 4.5)
            faults << QStringLiteral("%1: %2 on %3, %4 : 1")
                          .arg(name, m.ink.name(), m.background.name())
                          .arg(m.ratio, 0, 'f', 2);
    };
    for (const QLabel* label : window_->findChildren<QLabel*>()) {
        // Label30 is the design's own accent (128, 128, 255), checked by accentsKept.
        if (label->text().isEmpty() || label->objectName() == QLatin1String("Label30"))
            continue;
        check(label->objectName(), rectIn(label, label->contentsRect()));
    }
    for (const QGroupBox* frame : window_->findChildren<QGroupBox*>()) {
        QStyleOptionGroupBox option;
        option.initFrom(frame);
        option.text = frame->title();
        option.subControls = QStyle::SC_GroupBoxLabel;
        check(frame->objectName(),
              rectIn(frame, frame->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                           QStyle::SC_GroupBoxLabel, frame)));
    }
    for (const QPushButton* button : window_->findChildren<QPushButton*>())
        check(button->objectName(), rectIn(button, button->rect().adjusted(4, 4, -4, -4)));
    for (const QLineEdit* edit : window_->findChildren<QLineEdit*>())
        if (edit->isVisible() && !edit->text().isEmpty())
            check(edit->objectName().isEmpty() ? edit->parent()->objectName() : edit->objectName(),
                  rectIn(edit, edit->rect().adjusted(2, 2, -2, -2)));
    auto* bar = window_->findChild<QMenuBar*>();
    shot = bar->grab().toImage();
    check(QStringLiteral("menu bar"), bar->actionGeometry(bar->actions().first()));
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
    QVERIFY(measured >= 45);
}

void tst_palette::accentsKept_data() {
    captionsReadable_data();
}

void tst_palette::accentsKept() {
    QFETCH(bool, dark);
    Start(dark);
    QWidget* area = window_->findChild<QWidget*>("DesignedArea");
    const QImage shot = area->grab().toImage();
    const auto at = [&](const char* name, QRect r) {
        const auto* w = window_->findChild<QWidget*>(QString::fromLatin1(name));
        return Measure(shot, QRect(w->mapTo(area, r.topLeft()), r.size()));
    };
    // The design's white area behind the captions, cyan on black in the fields, the blue address.
    const Measured label = at("Label1", window_->findChild<QWidget*>("Label1")->rect());
    QCOMPARE(label.background, QColor(255, 255, 255));
    const Measured field = at("Text3", QRect(3, 3, 75, 19));
    QCOMPARE(field.background, QColor(0, 0, 0));
    QCOMPARE(field.ink, QColor(0, 255, 255));
    const Measured shop = at("Label30", window_->findChild<QWidget*>("Label30")->rect());
    QCOMPARE(shop.background, QColor(255, 255, 255));
    QCOMPARE(shop.ink, QColor(128, 128, 255));
    // The lamps: black while the port is closed, white while the output is off.
    QCOMPARE(at("Shape1", QRect(6, 8, 4, 4)).background, QColor(0, 0, 0));
    QCOMPARE(at("Label15_0", QRect(1, 1, 3, 3)).background, QColor(255, 255, 255));
}

QTEST_MAIN(tst_palette)
#include "tst_palette.moc"
