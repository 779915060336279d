// The port settings file: whatever bytes lie in com.txt at start-up, and a write then a read of what the
// window hands over at close.
//
// Input: the file's bytes; the same bytes also give the index (first byte) and the baud text (the rest,
// read as UTF-8) for the round trip.

#include <cstdint>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "files/port_settings_file.h"
#include "fuzz_check.h"

namespace {

using namespace sgpanel;
using fuzz::Require;

// The reader takes at most this many bytes of the file (its guard against a stray large file).
constexpr qsizetype ReaderBound = 4096;

// The writer keeps the first 1024 UTF-16 characters of the baud text, one fewer when the cut would
// split a surrogate pair (the writer's documented bound, far above any baud rate).
constexpr qsizetype WriterBound = 1024;

QString KeptBaudText(const QString& text) {
    QString kept = text.left(WriterBound);
    if (kept.size() == WriterBound && kept.back().isHighSurrogate())
        kept.chop(1);
    return kept;
}

// In memory where the system has it: the writer syncs every file it commits, which on a disk would
// make each run wait for it.
const QString& FilePath() {
    static const QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                       ? QStringLiteral("/dev/shm/sgpanel-fuzz-XXXXXX")
                                       : QDir::tempPath() + QStringLiteral("/sgpanel-fuzz-XXXXXX"));
    static const QString path = dir.filePath(QStringLiteral("com.txt"));
    return path;
}

// A text the window could hand over that a line of the file can carry: no line break nor any other
// control character. Nor a U+FEFF in front: Qt's decoding takes it for a byte-order mark and drops it,
// so "\uFEFF9600" comes back as "9600" (an invisible character no baud rate has; left as it is).
bool OneLineOfText(const QString& text) {
    if (text.startsWith(QChar(0xFEFF))) {
        return false;
    }
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString& path = FilePath();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    {
        QFile file(path);
        Require(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(),
                "the fuzz file is written");
    }
    const RememberedPort read = ReadPortSettingsFile(path);
    Require(read.portIndex >= -1 && read.portIndex <= 8, "the port index is -1 … 8");

    const int index = size == 0 ? 0 : data[0] % 10 - 1;
    const QString baudText = QString::fromUtf8(bytes.mid(1));
    // Written afresh, as on a first run: what the fuzzer put there need not be the panel's own file.
    QFile::remove(path);
    Require(WritePortSettingsFile(index, baudText, path), "the file is written");
    const QString kept = KeptBaudText(baudText);
    const qsizetype fileBytes = QByteArray::number(index + 1).size() + 2 + kept.toUtf8().size() + 2;
    if (OneLineOfText(baudText) && fileBytes <= ReaderBound) {
        const RememberedPort back = ReadPortSettingsFile(path);
        Require(!back.IsForeign(), "the panel's own file is never taken for someone else's");
        Require(back.portIndex == index, "the index written is the index read");
        Require(back.line1 == QString::number(index + 1), "line 1 is the port number");
        Require(back.line2 == kept, "the baud text read is the first 1024 characters of the one written");
    }
    return 0;
}
