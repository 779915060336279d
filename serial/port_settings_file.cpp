#include "serial/port_settings_file.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace sgpanel {

namespace {

// Far more than two short lines; a stray large file is not read whole.
constexpr qint64 MaxSettingsFileBytes = 4096;

// The number at the start of line 1 after blanks: an optional sign, digits with an optional decimal
// part and exponent. Anything else ends the number; no number at all is 0. The point is always ".":
// the panel runs under the desktop's locale, whose decimal comma must not turn "2.5" into 2.
double LeadingNumber(const QByteArray& line) {
    qsizetype i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string number;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    bool digits = false;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        number += line[i++];
        digits = true;
    }
    if (i < line.size() && line[i] == '.') {
        number += line[i++];
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
            number += line[i++];
            digits = true;
        }
    }
    if (!digits)
        return 0.0;
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        std::string exponent = "e";
        qsizetype j = i + 1;
        if (j < line.size() && (line[j] == '+' || line[j] == '-'))
            exponent += line[j++];
        bool expDigits = false;
        while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) {
            exponent += line[j++];
            expDigits = true;
        }
        if (expDigits)
            number += exponent;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range either way (1e999, 1e-999): any such value lies outside the nine entries, as 0 does.
    if (ec != std::errc{} || end != number.data() + number.size())
        return 0.0;
    return negative ? -value : value;
}

// Value minus one, to the nearest position with a tie to the even neighbour (2.5 -> 2, 3.5 -> 4); a
// position the list of nine entries does not have selects none.
int PortIndexFromLine1(const QByteArray& line) {
    const double index = std::nearbyint(LeadingNumber(line) - 1.0);
    if (!(index >= -1.0 && index <= 8.0))
        return -1;
    return static_cast<int>(index);
}

}  // namespace

RememberedPort ReadPortSettingsFile(const QString& path) {
    RememberedPort remembered;
    // Only a regular file (or a link to one) is read: opening a FIFO of that name would block the
    // start-up until some other program wrote to it.
    if (!QFileInfo(path).isFile())
        return remembered;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return remembered;
    const QByteArray content = file.read(MaxSettingsFileBytes);
    if (content.isEmpty())
        return remembered;

    QList<QByteArray> lines = content.split('\n');
    // A final line end leaves an empty piece behind it that is no line of the file.
    if (content.endsWith('\n'))
        lines.removeLast();
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (!lines.isEmpty()) {
        remembered.line1 = QString::fromLocal8Bit(lines[0]);
        remembered.portIndex = PortIndexFromLine1(lines[0]);
    }
    if (lines.size() >= 2)
        remembered.line2 = QString::fromLocal8Bit(lines[1]);
    return remembered;
}

bool WritePortSettingsFile(int selectedIndex, const QString& baudText, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray content = QByteArray::number(selectedIndex + 1);
    content += "\r\n";
    content += baudText.toLocal8Bit();
    content += "\r\n";
    // QSaveFile commits a file cut short when its final flush hits a full disk (Qt 6.4 checks only the
    // writes it buffered), so the flush is checked here and a short file is never put in place.
    if (file.write(content) != content.size() || !file.flush()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

}  // namespace sgpanel
