// Reply check and read-reply decoding. The replies are the module's worked frames; the others carry
// checksums computed with an independent CRC-16/MODBUS in python3 (which reproduces 73 ED and 38 43).

#include <QTest>

#include <span>
#include <string>

#include "protocol/codec.h"
#include "protocol/modbus.h"
#include "protocol/reply.h"
#include "protocol_test_print.h"

using sgpanel::Field;
using sgpanel::PanelFields;
using sgpanel::PanelState;

namespace {

const QString ReadAllSent = "01 03 00 00 00 0E C4 0E ";
const QString SetAllSent =
    "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 BB "
    "9D ";
const QString OutputOnSent = "01 06 00 0D 00 01 D9 C9 ";

// The full reply to the read-all request: registers 100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0.
const QString FullReply =
    "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED ";
// One register, 10.
const QString OneRegisterReply = "01 03 02 00 0A 38 43 ";
// Five registers: 240, 2, 18928, 100, 60000.
const QString FiveRegisterReply = "01 03 0A 00 F0 00 02 49 F0 00 64 EA 60 43 A9 ";
// Thirteen registers: 240, 2, 18928, 100, 60000, 1 … 8.
const QString ThirteenRegisterReply =
    "01 03 1A 00 F0 00 02 49 F0 00 64 EA 60 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 08 70 11 ";
// Fourteen registers from a garbled module: 300, FFFF, FFFF, 7, 1 … 6, 7, 4, 9, FFFF.
const QString GarbledReply =
    "01 03 1C 01 2C FF FF FF FF 00 07 00 01 00 02 00 03 00 04 00 05 00 06 00 07 00 04 00 09 FF FF 72 87 ";

// A panel whose every field differs from what any reply above would write.
PanelState Before() {
    PanelState s;
    s.fields.text = {"x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13"};
    s.fields.Combo6 = "2400";
    s.staged.PwmVolt = 1.5;
    s.staged.CurrSource = 7;
    s.staged.PwmFreq = 77;
    s.staged.BaudCode = 3;
    s.OutState = 1;
    return s;
}

}  // namespace

class TstReply : public QObject {
    Q_OBJECT
private slots:
    void checkReply_data();
    void checkReply();
    void parseReadReply_data();
    void parseReadReply();
};

void TstReply::checkReply_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("full read reply, ends 73 ED") << ReadAllSent << FullReply << true;
    // As the receive path builds it: each delivery's bytes appended to the text of the ones before.
    const QByteArray fullBytes = QByteArray::fromHex(FullReply.toLatin1());
    const auto span = [](const QByteArray& b) {
        return std::span(reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size()));
    };
    QTest::newRow("read reply in two deliveries, 14 and 19 bytes")
        << ReadAllSent
        << QString::fromStdString(
               sgpanel::AppendHex(sgpanel::AppendHex("", span(fullBytes.left(14))), span(fullBytes.mid(14))))
        << true;
    QTest::newRow("one register (21 characters)") << ReadAllSent << OneRegisterReply << true;
    QTest::newRow("five registers (45 characters)") << ReadAllSent << FiveRegisterReply << true;
    QTest::newRow("thirteen registers (93 characters)") << ReadAllSent << ThirteenRegisterReply << true;
    QTest::newRow("output echo (24 characters)") << OutputOnSent << OutputOnSent << true;
    QTest::newRow("set-all reply 01 10 00 00 00 0D") << SetAllSent << "01 10 00 00 00 0D 01 CC " << true;
    QTest::newRow("8-byte 01 03 frame: accepted, length not matched to request")
        << ReadAllSent << ReadAllSent << true;
    QTest::newRow("7-byte 01 10 frame: accepted for set-all as well")
        << SetAllSent << "01 10 02 00 0A 3C C7 " << true;

    QTest::newRow("one byte missing (96 characters)") << ReadAllSent << FullReply.left(93) + "ED " << false;
    QTest::newRow("last byte not yet arrived") << ReadAllSent << FullReply.left(96) << false;
    QTest::newRow("stray byte after the reply") << ReadAllSent << FullReply + "00 " << false;
    QTest::newRow("wrong unit 02 03, checksum good") << ReadAllSent
                                                     << "02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A "
                                                        "00 32 01 F4 01 90 00 32 00 01 00 01 00 00 C3 EC "
                                                     << false;
    QTest::newRow("exception reply 01 83 02") << ReadAllSent << "01 83 02 C0 F1 " << false;
    QTest::newRow("bad checksum 73 EC") << ReadAllSent << QString(FullReply).replace(93, 2, "EC") << false;
    QTest::newRow("checksum bytes swapped")
        << ReadAllSent << QString(FullReply).replace(90, 5, "ED 73") << false;
    QTest::newRow("data byte damaged on the line")
        << ReadAllSent << QString(FullReply).replace(12, 2, "65") << false;
    QTest::newRow("two registers: checksum good, length unknown")
        << ReadAllSent << "01 03 04 00 01 00 02 2A 32 " << false;
    QTest::newRow("empty reply") << ReadAllSent << "" << false;
    QTest::newRow("empty reply to empty request") << ""
                                                  << "" << false;
    QTest::newRow("lower-case hex digits") << ReadAllSent << FullReply.toLower() << false;
    QTest::newRow("a space missing, 99 characters")
        << ReadAllSent << QString(FullReply).remove(30, 1) + "0" << false;
    QTest::newRow("non-hex character") << ReadAllSent << QString(FullReply).replace(3, 1, "G") << false;
}

void TstReply::checkReply() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(bool, accepted);
    QCOMPARE(sgpanel::CheckReply(sent.toStdString(), received.toStdString()), accepted);
}

void TstReply::parseReadReply_data() {
    QTest::addColumn<QString>("received");
    QTest::addColumn<PanelState>("expected");

    const PanelState before = Before();

    PanelState full = before;
    full.fields.text = {"10.0", "1000", "50", "0.000", "0.010", "0.010", "50", "5.00", "4.00", "1", "50"};
    full.fields.Combo6 = "9600";
    full.staged.PwmFreq = 1000;
    full.OutState = 0;
    QTest::newRow("full reply: fourteen values") << FullReply << full;

    // Only register 0 is in the reply; its checksum must not land in the other fields.
    PanelState one = before;
    one.fields[Field::Text3] = "1.0";
    QTest::newRow("one register: only Text3") << OneRegisterReply << one;

    PanelState five = before;
    five.fields.text = {"24.0", "150000", "100", "60.000", "x7", "x8", "x9", "x10", "x11", "x12", "x13"};
    five.staged.PwmFreq = 150000;
    QTest::newRow("five registers: 0 to 4 only") << FiveRegisterReply << five;

    PanelState thirteen = five;
    // Text12 (register 11) comes before Text13 (register 10) in field order.
    thirteen.fields.text = {"24.0", "150000", "100",  "60.000", "0.001", "0.002",
                            "3",    "0.04",   "0.05", "7",      "6"};
    // Register 12 = 8 is no baud code: Combo6 stays; register 13 is not in the reply: OutState stays.
    QTest::newRow("thirteen registers: OutState untouched") << ThirteenRegisterReply << thirteen;

    PanelState garbled = before;
    garbled.fields.text = {"30.0", "4294967295", "7",    "0.001", "0.002", "0.003",
                           "4",    "0.05",       "0.06", "4",     "7"};
    garbled.staged.PwmFreq = 4294967295;
    garbled.OutState = -1;
    QTest::newRow("register 1 = FFFF: frequency exact, rest applied, OFF") << GarbledReply << garbled;

    QTest::newRow("bad checksum: nothing") << QString(FullReply).replace(93, 2, "EC") << before;
    QTest::newRow("8-byte 01 03 frame: nothing") << ReadAllSent << before;
    QTest::newRow("output echo: nothing") << OutputOnSent << before;
    QTest::newRow("7-byte 01 10 frame: not a read reply") << "01 10 02 00 0A 3C C7 " << before;
    QTest::newRow("exception reply: nothing") << "01 83 02 C0 F1 " << before;
    QTest::newRow("lower-case hex: nothing") << FullReply.toLower() << before;
    QTest::newRow("empty: nothing") << "" << before;
}

void TstReply::parseReadReply() {
    QFETCH(QString, received);
    QFETCH(PanelState, expected);
    QCOMPARE(sgpanel::ParseReadReply(received.toStdString(), Before()), expected);
}

QTEST_GUILESS_MAIN(TstReply)
#include "tst_reply.moc"
