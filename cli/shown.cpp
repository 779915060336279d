/*
 * Turns a QString into code points and passes each through one escaping switch into a growing
 * result, while the byte-string overload hands its text to ShownText.
 */
#include "cli/shown.h"

#include <QList>

#include "protocol/outside_text.h"

namespace sgctl {

namespace {

void Escape(char32_t c, QString& out) {
    switch (c) {
        case U'\n':
            out += QStringLiteral("\\n");
            return;
        case U'\r':
            out += QStringLiteral("\\r");
            return;
        case U'\t':
            out += QStringLiteral("\\t");
            return;
        case U'\x1b':
            out += QStringLiteral("\\e");
            return;
        default:
            break;
    }
    if (c < 0x20 || c == 0x7F) {
        // Two zero-padded hex digits: BEL (7) becomes \x07, and DEL becomes \x7f.
        out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'));
    } else if (c >= 0x80 && c <= 0x9F) {
        out += QStringLiteral("\\u%1").arg(static_cast<unsigned>(c), 4, 16, QLatin1Char('0'));
    } else {
        out += QString::fromUcs4(&c, 1);
    }
}

}  // namespace

QString Shown(const QString& text) {
    QString out;
    out.reserve(text.size());
    // Going by code point keeps a surrogate pair together, so a character above U+FFFF is appended
    // whole.
    for (const char32_t c : text.toUcs4()) Escape(c, out);
    return out;
}

std::string Shown(std::string_view text) {
    return sgpanel::ShownText(text);
}

}  // namespace sgctl
