// The one writer of JSON lines: a line is appended whole or not at all. A file-size limit (RLIMIT_FSIZE,
// which binds root too) cuts a write short exactly where the test wants, as a disk filling up would; the
// writer must then leave the file as it was, with the system's reason. The traffic log on top of it says
// a refused write once and logs nothing more.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "file_bytes.h"
#include "files/json_lines.h"
#include "serial/traffic_log.h"

using sgpanel::JsonLinesFile;
using sgpanel::LineAppended;
using sgpanel::test::ReadBytes;
using sgpanel::test::Stderr;
using sgpanel::test::WriteBytes;

namespace {

// Runs `run` with files limited to `limit` bytes (none when 0), SIGXFSZ ignored so that a write past the
// limit fails with EFBIG instead of killing the test.
void WithSizeLimit(qint64 limit, const std::function<void()>& run) {
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (limit > 0) {
        struct rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(limit);
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    run();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
}

}  // namespace

class TstJsonLines : public QObject {
    Q_OBJECT
private slots:
    void wholeOrNothing_data();
    void wholeOrNothing();
    void aFileSizeLimitFailsTheWriteInsteadOfKilling();
    void madeWithTheModeGiven();
    void utcTime_data();
    void utcTime();
    void trafficLogSaysARefusalOnceAndStops();
};

void TstJsonLines::wholeOrNothing_data() {
    QTest::addColumn<qint64>("limit");  // 0: none
    QTest::addColumn<bool>("done");

    // The file holds the 8 bytes of `old`; the line is 22 bytes, so it would end at byte 30.
    QTest::newRow("no limit -> appended") << qint64(0) << true;
    QTest::newRow("room for the line exactly -> appended") << qint64(30) << true;
    QTest::newRow("the newline past the limit -> cut back to the old end") << qint64(29) << false;
    QTest::newRow("limit inside the line -> cut back to the old end") << qint64(12) << false;
    QTest::newRow("limit at the old end -> nothing written") << qint64(8) << false;
}

void TstJsonLines::wholeOrNothing() {
    QFETCH(qint64, limit);
    QFETCH(bool, done);
    QTemporaryDir dir;
    const QString path = dir.filePath("lines.jsonl");
    const QByteArray old = "{\"n\":0}\n";
    const QByteArray line = "{\"n\":1,\"x\":\"abcdefg\"}\n";
    QCOMPARE(line.size(), 22);
    QVERIFY(WriteBytes(path, old));
    JsonLinesFile file(path, 0644, JsonLinesFile::Access::Append);
    QVERIFY2(file.Opened(), qPrintable(file.Refusal()));

    LineAppended appended;
    WithSizeLimit(limit, [&] { appended = file.Append(line.toStdString()); });

    QCOMPARE(appended.Done(), done);
    QCOMPARE(ReadBytes(path), done ? old + line : old);
    QVERIFY(!appended.partLeft);
    if (!done) {
        QCOMPARE(appended.error, EFBIG);
        QCOMPARE(appended.Reason(), QStringLiteral("File too large"));
    }
}

// With SIGXFSZ as a program starts (its default: terminate), a line past the limit must not kill the
// program half-written: the writer leaves the old file and says EFBIG.
void TstJsonLines::aFileSizeLimitFailsTheWriteInsteadOfKilling() {
    QTemporaryDir dir;
    const QString path = dir.filePath("lines.jsonl");
    QVERIFY(WriteBytes(path, "{\"n\":0}\n"));
    std::signal(SIGXFSZ, SIG_DFL);
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = 12;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);

    JsonLinesFile file(path, 0644, JsonLinesFile::Access::Append);
    const LineAppended appended = file.Append("{\"n\":1,\"x\":\"abcdefg\"}\n");

    ::setrlimit(RLIMIT_FSIZE, &saved);
    QCOMPARE(appended.error, EFBIG);
    QCOMPARE(ReadBytes(path), QByteArray("{\"n\":0}\n"));
}

void TstJsonLines::madeWithTheModeGiven() {
    QTemporaryDir dir;
    const QString path = dir.filePath("records.jsonl");
    const mode_t oldMask = ::umask(022);
    JsonLinesFile file(path, 0640, JsonLinesFile::Access::ReadAndAppend);
    ::umask(oldMask);
    QVERIFY2(file.Opened(), qPrintable(file.Refusal()));
    QVERIFY(file.Append("{}\n").Done());
    QVERIFY(file.Append("{\"a\":1}\n").Done());
    struct stat st {};
    QCOMPARE(::fstat(file.Descriptor(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
    // Read through the descriptor it appends to.
    char bytes[32] = {};
    QCOMPARE(::pread(file.Descriptor(), bytes, sizeof bytes, 0), ssize_t(11));
    QCOMPARE(QByteArray(bytes), QByteArray("{}\n{\"a\":1}\n"));
}

// The times worked out with Python's datetime; the zone of the test is eight hours east of UTC, so a time
// written in local time fails.
void TstJsonLines::utcTime_data() {
    QTest::addColumn<qint64>("micros");  // since the epoch
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("text");
    QTest::newRow("the traffic log's microseconds")
        << qint64(1797939311272392) << 6 << QStringLiteral("2026-12-22T11:35:11.272392Z");
    QTest::newRow("the records' milliseconds")
        << qint64(1797939311272392) << 3 << QStringLiteral("2026-12-22T11:35:11.272Z");
    QTest::newRow("cut, not rounded up to the next second")
        << qint64(1797939311999999) << 3 << QStringLiteral("2026-12-22T11:35:11.999Z");
    QTest::newRow("before the epoch") << qint64(-1) << 6 << QStringLiteral("1969-12-31T23:59:59.999999Z");
    QTest::newRow("a year of three digits, four written")
        << qint64(-30636384832110000) << 3 << QStringLiteral("0999-03-04T05:06:07.890Z");
}

void TstJsonLines::utcTime() {
    QFETCH(qint64, micros);
    QFETCH(int, digits);
    QFETCH(QString, text);
    qputenv("TZ", "CST-8");
    ::tzset();
    QCOMPARE(QString::fromStdString(sgpanel::UtcTime(std::chrono::microseconds(micros), digits)), text);
}

void TstJsonLines::trafficLogSaysARefusalOnceAndStops() {
    QTemporaryDir dir;
    const QString path = dir.filePath("traffic.jsonl");
    sgpanel::TrafficRecord record;
    record.port = QStringLiteral("/dev/ttyUSB0");
    record.command = QStringLiteral("read");
    record.sent = sgpanel::Frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E};
    record.verdict = QStringLiteral("silence");
    const qint64 lineSize = static_cast<qint64>(sgpanel::TrafficLine(record).size());

    QByteArray printed;
    bool writingAfter = true;
    WithSizeLimit(lineSize + lineSize / 2, [&] {
        printed = Stderr([&] {
            sgpanel::TrafficLog log(path, QStringLiteral("tst"));
            for (int i = 0; i < 4; ++i) log.Record(record);
            writingAfter = log.Writing();
        });
    });

    QCOMPARE(printed, QStringLiteral(
                          "tst: the traffic log %1 cannot be written (File too large); going on without it\n")
                          .arg(path)
                          .toLocal8Bit());
    QVERIFY(!writingAfter);
    const QByteArray logged = ReadBytes(path);
    QCOMPARE(logged.size(), lineSize);
    QVERIFY(logged.endsWith('\n'));
}

QTEST_GUILESS_MAIN(TstJsonLines)
#include "tst_json_lines.moc"
