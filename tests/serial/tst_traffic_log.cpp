// One traffic-log line from a record: the README's example exchange, written out field by field. The time
// is the example's instant (1797939311272392 µs after the epoch, worked out with Python's datetime) in
// UTC, whatever the local zone; the first byte came 3412 µs after the write, which the log gives in
// milliseconds.

#include <stdlib.h>

#include <chrono>
#include <ctime>

#include <QTest>

#include "fake_port.h"
#include "serial/serial_link.h"
#include "serial/traffic_log.h"

using namespace sgpanel;

class TstTrafficLog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void line_data();
    void line();
    void exchangeRecord();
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

// The record of an exchange on a link, as both programs log it: the device the port says it opened, the
// echo taken off the front of what came, the write's time and first byte as the link measured them.
void TstTrafficLog::exchangeRecord() {
    sgpanel::test::FakePort port;
    SerialLink link(port);
    QVERIFY(!link.Open(QStringLiteral("/dev/ttyFAKE1"), LineSettings{}));
    QVERIFY(link.IsOpen());
    const Frame sent{0x01, 0x03, 0x00, 0x0D, 0x00, 0x01, 0x15, 0xC9};
    // The line's echo, then the module's reply: output register 13 holds 1.
    port.onWrite = [&port](const QByteArray& request) {
        port.Deliver(request + QByteArray::fromHex("01030200 01 7984"));
    };
    QVERIFY(link.Write(sent));
    QCOMPARE(link.ReceBytes().size(), std::size_t(15));

    TrafficRecord record = ExchangeRecord(link, QStringLiteral("read"), sent, link.ReceBytes(), 8,
                                          QStringLiteral("good"), QString());

    QCOMPARE(record.time, link.WrittenAt());
    QVERIFY(record.firstByte.has_value());
    QCOMPARE(record.firstByte, link.FirstByteAfterWrite());
    record.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1797939311272392));
    record.firstByte = std::chrono::microseconds(1500);
    QCOMPARE(
        QString::fromStdString(TrafficLine(record)),
        QStringLiteral(
            R"({"time":"2026-12-22T11:35:11.272392Z","port":"/dev/ttyFAKE1","command":"read","sent":"01 03 00 0D 00 01 15 C9",)"
            R"("received":"01 03 00 0D 00 01 15 C9 01 03 02 00 01 79 84","echo":"01 03 00 0D 00 01 15 C9",)"
            R"("first_byte_ms":1.500,"verdict":"good","why":""})"
            "\n"));
    // An echo count past what came takes all of it, no more.
    QCOMPARE(ExchangeRecord(link, QStringLiteral("read"), sent, Frame{0x01, 0x03}, 8, {}, {}).echo,
             (Frame{0x01, 0x03}));
}

QTEST_GUILESS_MAIN(TstTrafficLog)
#include "tst_traffic_log.moc"
