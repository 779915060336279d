#include "frmmain/look.h"

#include <algorithm>
#include <iterator>

#include <QFont>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QWidget>

#include "frmmain/build_settings.h"

namespace sgpanel {

namespace {

// Paints the panel's own logo (the same drawing as frmmain/logo.svg, on a 64 × 64 grid).
QPixmap DrawLogo(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x10, 0x30, 0x50));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);

    QPainterPath sine(QPointF(8, 24));
    sine.cubicTo(14, 8, 20, 8, 26, 24);
    sine.cubicTo(32, 40, 38, 40, 44, 24);
    sine.cubicTo(50, 8, 56, 8, 56, 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0, 255, 255), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(sine);

    const QPointF pulse[] = {{8, 52},  {8, 40},  {20, 40}, {20, 52}, {32, 52},
                             {32, 40}, {44, 40}, {44, 52}, {56, 52}};
    p.setPen(QPen(QColor(0, 255, 0), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(pulse, static_cast<int>(std::size(pulse)));
    return pixmap;
}

class FrameStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_FrameGroupBox) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->setPen(QColor(160, 160, 160));
        painter->setBrush(option->palette.window());
        painter->drawRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5));
        painter->restore();
    }
};

// Controls whose box is fixed by the layout, not by their caption.
bool KeepsItsBox(const QLabel& label) {
    static const QStringList fixed{QStringLiteral("Shape1"), QStringLiteral("Label15_0"),
                                   QStringLiteral("Label30"), QStringLiteral("Label8"),
                                   QStringLiteral("Picture1_0"), QStringLiteral("Label_NotRead"),
                                   QStringLiteral("Label_Clamped")};
    return fixed.contains(label.objectName());
}

}  // namespace

QStringList SongFaces() {
    return {QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW"),
            QStringLiteral("AR PL UMing HK")};
}

QFont WindowFont() {
    // Qt takes each character from the first family that has it: the Latin face has no Chinese, so the
    // Chinese falls through to the Song faces, and a machine without the Latin face gets the Song face's
    // own Latin rather than boxes.
    QFont font;
    font.setFamilies(QStringList{LatinFace} + SongFaces());
    font.setPointSize(9);
    return font;
}

void ApplyFaces(QWidget& window) {
    for (QWidget* w : window.findChildren<QWidget*>()) {
        const QVariant size = w->property("songPointSize");
        if (!size.isValid())
            continue;
        QFont f = w->font();
        f.setPointSizeF(size.toDouble());
        w->setFont(f);
    }
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->text().isEmpty())
            continue;
        const QFontMetricsF metrics(label->font());
        if (KeepsItsBox(*label)) {
            // A line taller than its fixed box is clipped to the box (the shop address: a 21 px line in
            // 17 px). Set on the box's bottom, it loses the slack above the tallest letters, not the
            // descenders.
            if (metrics.height() > label->height())
                label->setAlignment((label->alignment() & ~Qt::AlignVertical_Mask) | Qt::AlignBottom);
            continue;
        }
        label->adjustSize();
    }
    // "Kelvaro" keeps its place under the logo; a face wider than the box widens it about its centre.
    if (auto* brand = window.findChild<QLabel*>(QStringLiteral("Label8"))) {
        if (const int need = brand->sizeHint().width(); need > brand->width()) {
            const QRect box = brand->geometry();
            brand->setGeometry(box.center().x() - need / 2, box.y(), need, box.height());
        }
    }
}

void ApplyFrameStyle(std::initializer_list<QGroupBox*> frames, QWidget& owner) {
    // A widget's own style is not passed on to its children, so each frame gets it.
    auto* style = new FrameStyle;
    style->setParent(&owner);
    for (QGroupBox* frame : frames) frame->setStyle(style);
}

QPixmap LogoPixmap(int size) {
    const QString resource = QString::fromUtf8(build::LogoResource);
    if (!resource.isEmpty()) {
        const QPixmap image(resource);
        if (!image.isNull())
            return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return DrawLogo(size);
}

QPixmap LampPixmap(QSize box, const QColor& colour) {
    const int d = std::min(box.width(), box.height());
    QPixmap pixmap(d, d);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(0.5, 0.5, d - 1.0, d - 1.0));
    return pixmap;
}

QPoint StartPosition(QSize frame, const QRect& available) {
    QRect placed(QPoint(0, 0), frame);
    placed.moveCenter(available.center());
    return {std::max(placed.left(), available.left()), std::max(placed.top(), available.top())};
}

QPoint BoxBeside(const QRect& control, QSize box, const QRect& available) {
    // Room for the window manager's frame around the box, which is not known before it is shown.
    constexpr int Gap = 32;
    const QSize need = box + QSize(Gap, Gap);
    const auto clampX = [&](int x) {
        return std::max(available.left(), std::min(x, available.right() + 1 - need.width()));
    };
    const auto clampY = [&](int y) {
        return std::max(available.top(), std::min(y, available.bottom() + 1 - need.height()));
    };
    if (control.bottom() + need.height() <= available.bottom())
        return {clampX(control.left()), control.bottom() + Gap / 2};
    if (control.top() - need.height() >= available.top())
        return {clampX(control.left()), control.top() - need.height()};
    if (control.right() + need.width() <= available.right())
        return {control.right() + Gap / 2, clampY(control.top())};
    if (control.left() - need.width() >= available.left())
        return {control.left() - need.width(), clampY(control.top())};
    return {clampX(control.left()), clampY(control.bottom() + Gap / 2)};
}

}  // namespace sgpanel
