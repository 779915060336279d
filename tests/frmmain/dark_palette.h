#pragma once

// A dark palette for the window's tests and screenshots.

#include <QPalette>

namespace sgpanel::test {

// Fusion with the colours of a dark desktop theme (KDE's Breeze Dark, near enough), as the platform
// theme hands them to the application.
inline QPalette DarkPalette() {
    QPalette p;
    const QColor window(42, 46, 50), text(252, 252, 252), base(27, 30, 32), button(49, 54, 59);
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, QColor(61, 174, 233));
        p.setColor(group, QPalette::HighlightedText, text);
        p.setColor(group, QPalette::ToolTipBase, window);
        p.setColor(group, QPalette::ToolTipText, text);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(110, 113, 115));
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(101, 101, 101));
    p.setColor(QPalette::Disabled, QPalette::Button, button);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(110, 113, 115));
    return p;
}

}  // namespace sgpanel::test
