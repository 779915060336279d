#include "cli/shown.h"

#include <cstdio>

#include <QList>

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
    for (const char32_t c : text.toUcs4()) Escape(c, out);
    return out;
}

std::string Shown(std::string_view text) {
    // Valid UTF-8 runs are escaped as text; a byte that begins no valid sequence is shown as \xNN.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool valid = n > 0 && i + n <= text.size();
        for (std::size_t k = 1; valid && k < n; ++k)
            valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid) {
            // An overlong form or a surrogate decodes to something that encodes back otherwise.
            const QByteArray bytes(text.data() + i, static_cast<qsizetype>(n));
            const QString piece = QString::fromUtf8(bytes);
            if (piece.toUtf8() == bytes) {
                out += Shown(piece).toStdString();
                i += n;
                continue;
            }
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", b);
        out += hex;
        ++i;
    }
    return out;
}

}  // namespace sgctl
