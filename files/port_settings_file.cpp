#include "files/port_settings_file.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "files/safe_open.h"

namespace sgpanel {

namespace {

// Far more than two short lines; a stray large file is not read whole.
constexpr qint64 MaxSettingsFileBytes = 4096;

// The number at the start of line 1 after blanks: an optional sign, digits with an optional decimal
// part and exponent. Anything else ends the number; no number at all is 0. The point is always ".":
// the panel runs under the desktop's locale, whose decimal comma must not turn "2.5" into 2. `end`
// becomes the position just past the number, or 0 when there is none.
double LeadingNumber(const QByteArray& line, qsizetype* end = nullptr) {
    if (end)
        *end = 0;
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
        if (expDigits) {
            number += exponent;
            i = j;
        }
    }
    if (end)
        *end = i;
    double value = 0;
    const auto [last, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Out of range either way (1e999, 1e-999): any such value lies outside the nine entries, as 0 does.
    if (ec != std::errc{} || last != number.data() + number.size())
        return 0.0;
    return negative ? -value : value;
}

// The panel writes line 1 as a whole number; a hand-edited "2.5" or " 3 " is still a number, but
// "notes" or "7 apples" is somebody else's line.
bool IsNumberLine(const QByteArray& line) {
    qsizetype end = 0;
    LeadingNumber(line, &end);
    if (end == 0)
        return false;
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    return end == line.size();
}

// UTF-8 (what the panel writes: Qt's 8-bit text on Linux) with no control bytes but tab, CR and LF. A
// UTF-16 file, an image or an archive fails at its first zero or stray byte.
bool IsText(const QByteArray& bytes) {
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t' && u != '\r' && u != '\n') || u == 0x7F)
            return false;
    }
    QStringDecoder utf8(QStringConverter::Utf8);
    [[maybe_unused]] const QString decoded = utf8.decode(bytes);
    return !utf8.hasError();
}

const QByteArray Utf8ByteOrderMark("\xEF\xBB\xBF");

// Value minus one, to the nearest position with a tie to the even neighbour (2.5 -> 2, 3.5 -> 4); a
// position the list of nine entries does not have selects none.
int PortIndexFromLine1(const QByteArray& line) {
    const double index = std::nearbyint(LeadingNumber(line) - 1.0);
    if (!(index >= -1.0 && index <= 8.0))
        return -1;
    return static_cast<int>(index);
}

// A baud text is stored as the one line the box shows: a line break or another control character the
// operator pasted is shown as a blank there, and stored so, for the reader takes a file with more lines or
// with control bytes for somebody else's. Far more than any baud rate, and the file stays under the
// reader's size limit whatever the characters.
constexpr qsizetype MaxBaudTextChars = 1024;

QString SettingsLine(const QString& text) {
    QString line = text.left(MaxBaudTextChars);
    if (!line.isEmpty() && line.back().isHighSurrogate())
        line.chop(1);
    for (QChar& c : line) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != '\t') || u == 0x7F || u == QChar::LineSeparator ||
            u == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

}  // namespace

RememberedPort ReadPortSettingsFile(const QString& path) {
    RememberedPort remembered;
    // Only a plain file is read, reached under the programs' one opening rule: a FIFO of that name would
    // block the start-up until some other program wrote to it, and a link another user planted must not
    // have root's panel take their file for its own and save over it later.
    SafeFile opened = OpenForReading(path);
    if (opened.missing)
        return remembered;
    if (!opened.Opened()) {
        remembered.foreignReason = std::move(opened.refusal);
        remembered.unread = true;
        return remembered;
    }
    QFile file;
    if (!file.open(opened.fd.Get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        remembered.foreignReason = QStringLiteral("it cannot be read: ") + file.errorString();
        remembered.unread = true;
        return remembered;
    }
    opened.fd.Release();
    QByteArray content = file.read(MaxSettingsFileBytes + 1);
    if (content.size() > MaxSettingsFileBytes) {
        remembered.foreignReason = QStringLiteral("it is larger than %1 bytes").arg(MaxSettingsFileBytes);
        content.truncate(MaxSettingsFileBytes);
    }
    if (content.startsWith(Utf8ByteOrderMark))
        content.remove(0, Utf8ByteOrderMark.size());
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
    if (!remembered.IsForeign()) {
        if (!IsText(content))
            remembered.foreignReason = QStringLiteral("it holds bytes that are not text");
        else if (lines.size() > 3)
            remembered.foreignReason = QStringLiteral("it has more than three lines");
        else if (!lines.isEmpty() && !lines[0].isEmpty() && !IsNumberLine(lines[0]))
            remembered.foreignReason = QStringLiteral("its first line is not a port number");
    }
    if (!lines.isEmpty()) {
        remembered.line1 = QString::fromLocal8Bit(lines[0]);
        remembered.portIndex = PortIndexFromLine1(lines[0]);
    }
    if (lines.size() >= 2)
        remembered.line2 = QString::fromLocal8Bit(lines[1]);
    return remembered;
}

QString ForeignSettingsNotice(const QString& path, const QString& reason) {
    return QStringLiteral(
               "sgpanel: %1 is not the panel's settings file (%2); it is left as it is, and the port and "
               "baud rate chosen in this run are not saved")
        .arg(QFileInfo(path).absoluteFilePath(), reason);
}

bool WritePortSettingsFile(int selectedIndex, const QString& baudText, const QString& path) {
    QByteArray content = QByteArray::number(selectedIndex + 1);
    content += "\r\n";
    content += SettingsLine(baudText).toLocal8Bit();
    content += "\r\n";
    // A working directory shared by several operators may be root-owned and closed to new files while the
    // operator's own com.txt in it is writable: the file is then written in place.
    const Replaced replaced = ReplaceFile(path, content, 0666);
    if (replaced.done)
        return true;
    // The window closes all the same; the operator learns why the port and baud rate will not be remembered.
    std::fprintf(stderr, "sgpanel: the port settings were not saved to %s (%s); %s\n",
                 qPrintable(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())),
                 qPrintable(replaced.failure), qPrintable(replaced.outcome));
    return false;
}

}  // namespace sgpanel
