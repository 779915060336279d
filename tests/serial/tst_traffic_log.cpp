// One traffic-log line from a record: the README's example exchange, written out field by field. The time
// is the example's instant (1797939311272392 µs after the epoch, worked out with Python's datetime) in
// UTC, whatever the local zone; the first byte came 3412 µs after the write, which the log gives in milliseconds.

#include <stdlib.h>

#include <chrono>
#include <ctime>

#include <QTest>

#include "serial/traffic_log.h"

using namespace sgpanel;

class TstTrafficLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void line_data();
    void line();
};

void TstTrafficLog::initTestCase() {
    // Eight hours east of UTC: a time written in local time cannot pass for the UTC one expected.
    qputenv("TZ", "CST-8");
    ::tzset();
}

void TstTrafficLog::line_data() {
    QTest::addColumn<std::optional<qint64>>("firstByteUs");
    QTest::addColumn<QByteArray>("echo");
    QTest::addColumn<QString>("expected");

    const QString head = QStringLiteral(
        R"({"time":"2026-12-22T11:35:11.272392Z","port":"/dev/ttyUSB0","command":"read","sent":"01 03 00 00 00 0E C4 0E","received":"01 83 02 C0 F1",)");
    QTest::newRow("3412 us -> 3.412 ms")
        << std::optional<qint64>(3412) << QByteArray()
        << head + R"("echo":null,"first_byte_ms":3.412,"verdict":"exception","why":"the \"module\" said no"})"
                  "\n";
    QTest::newRow("250 ms -> 250.000")
        << std::optional<qint64>(250000) << QByteArray()
        << head +
               R"("echo":null,"first_byte_ms":250.000,"verdict":"exception","why":"the \"module\" said no"})"
               "\n";
    QTest::newRow("nothing came -> null, an echo kept")
        << std::optional<qint64>() << QByteArray::fromHex("01030000000EC40E")
        << head +
               R"("echo":"01 03 00 00 00 0E C4 0E","first_byte_ms":null,"verdict":"exception","why":"the \"module\" said no"})"
               "\n";
}

void TstTrafficLog::line() {
    QFETCH(std::optional<qint64>, firstByteUs);
    QFETCH(QByteArray, echo);
    QFETCH(QString, expected);
    TrafficRecord record;
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1797939311272392));
    record.port = QStringLiteral("/dev/ttyUSB0");
    record.command = QStringLiteral("read");
    record.sent = Frame{0x01, 0x03, 0x00, 0x00, 0x00, 0x0E, 0xC4, 0x0E};
    record.received = Frame{0x01, 0x83, 0x02, 0xC0, 0xF1};
    record.echo = Frame(echo.begin(), echo.end());
    if (firstByteUs)
        record.firstByte = std::chrono::microseconds(*firstByteUs);
    record.verdict = QStringLiteral("exception");
    record.why = QStringLiteral("the \"module\" said no");

    QCOMPARE(QString::fromStdString(TrafficLine(record)), expected);
}

QTEST_GUILESS_MAIN(TstTrafficLog)
#include "tst_traffic_log.moc"
