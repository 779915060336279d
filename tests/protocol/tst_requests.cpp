// Request bodies. Complete frames are the module's worked frames, checksums included; the builders'
// bodies are completed with AddCrc16, whose own figures are pinned in tst_modbus.

#include <QByteArray>
#include <QTest>

#include <limits>

#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/requests.h"
#include "protocol_test_print.h"
#include "start_state.h"

using sgpanel::Field;
using sgpanel::Frame;
using sgpanel::PanelFields;
using sgpanel::RequestBody;
using sgpanel::StagedValues;

// Checks how text and staged values become request bodies, and which inputs give no body. Some
// cases call a builder directly and compare its bytes, completed with a checksum where a whole
// frame is expected. Others start from panel fields and pass through NormaliseFields,
// StageRegisters and BuildSetAllRequest in that order, so rounding and limits are seen as they
// reach the wire. A refusal is an empty optional, so tests check for a value before reading a
// body.
Q_DECLARE_METATYPE(std::optional<sgpanel::RequestBody>)

using sgpanel::test::StartFields;
using sgpanel::test::StartStaged;

namespace {

// fromHex skips characters that are not hex digits, so a mistyped digit shortens the frame instead
// of raising an error.
Frame Bytes(const char* hex) {
    const QByteArray b = QByteArray::fromHex(hex);
    return Frame(b.begin(), b.end());
}

// lastIndex is the index of the body's last byte, not its length: 5 for a six-byte body, which
// becomes an eight-byte frame.
Frame Complete(const RequestBody& body) {
    return sgpanel::AddCrc16(body.buffer, body.lastIndex);
}

// Registers follow a seven-byte head, high byte first. Register 2 sits at indexes 11 and 12, so 49
// F0 reads as 73 * 256 + 240 = 18928. There is no range check: reg must stay within 0 to 12.
int Register(const Frame& setAllBody, int reg) {
    return setAllBody[static_cast<std::size_t>(7 + 2 * reg)] * 256 +
           setAllBody[static_cast<std::size_t>(8 + 2 * reg)];
}

}  // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus _data, so the two
// names must be kept in step.
class TstRequests : public QObject {
    Q_OBJECT
private slots:
    void byteFromText_data();
    void byteFromText();
    void frames_data();
    void frames();
    void setAllRegisterBytes_data();
    void setAllRegisterBytes();
    void setAllRefuses_data();
    void setAllRefuses();
    void addressRefused_data();
    void addressRefused();
    void outputRefusesNonSwitchState();
    void setAllFromFields_data();
    void setAllFromFields();
    void negativeDutyFromFieldsIsRefused_data();
    void negativeDutyFromFieldsIsRefused();
};

void TstRequests::byteFromText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");  // -1: no byte
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("255, the largest") << "255" << 255;
    QTest::newRow("007 is 7") << "007" << 7;
    QTest::newRow("blanks around ignored") << "  12 " << 12;
    QTest::newRow("tab around ignored") << "\t9\t" << 9;
    QTest::newRow("many leading zeros") << "0000000000000000000042" << 42;
    QTest::newRow("256") << "256" << -1;
    // This is 2^64 + 1. A parser that wrapped at 64 bits would see 1 and accept it as a byte.
    QTest::newRow("20 digits, no overflow") << "18446744073709551617" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("blanks only") << "   " << -1;
    QTest::newRow("abc") << "abc" << -1;
    QTest::newRow("-3") << "-3" << -1;
    QTest::newRow("+5") << "+5" << -1;
    QTest::newRow("1.5") << "1.5" << -1;
    QTest::newRow("blank inside") << "1 2" << -1;
    QTest::newRow("hex") << "0x1" << -1;
}

void TstRequests::byteFromText() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    const auto b = sgpanel::ByteFromText(text.toStdString());
    // Also catches a text that should be refused but yields a byte, which comparing values alone
    // would miss.
    QCOMPARE(b.has_value(), expected >= 0);
    if (b) {
        QCOMPARE(int(*b), expected);
    }
}

void TstRequests::frames_data() {
    QTest::addColumn<std::optional<RequestBody>>("body");
    QTest::addColumn<int>("lastIndex");
    QTest::addColumn<Frame>("expected");

    QTest::newRow("read-all to 1 -> 01 03 00 00 00 0E C4 0E")
        << sgpanel::BuildReadAllRequest("1") << 5 << Bytes("01030000000EC40E");
    // The output switch is register 13 (00 0D), written by function 06. Set-all writes registers 0
    // to 12 and so leaves it alone.
    QTest::newRow("output on to 1 -> ... D9 C9")
        << sgpanel::BuildOutputRequest("1", 1) << 5 << Bytes("0106000D0001D9C9");
    QTest::newRow("output off to 1 -> ... 18 09")
        << sgpanel::BuildOutputRequest("1", 0) << 5 << Bytes("0106000D00001809");
    QTest::newRow("read of register 13 at 1 -> 01 03 00 0D 00 01 15 C9")
        << sgpanel::BuildReadOutputRequest("1") << 5 << Bytes("0103000D000115C9");
    // The frame goes to address 0, the Modbus broadcast address; the address passed in travels as
    // the value written to register 0.
    QTest::newRow("address change to 1 -> 00 06 00 00 00 01 49 DB")
        << sgpanel::BuildAddressChangeRequest("1") << 5 << Bytes("00060000000149DB");
    QTest::newRow("address change to 2 -> ... 09 DA")
        << sgpanel::BuildAddressChangeRequest("2") << 5 << Bytes("00060000000209DA");
    // The head announces 0D = 13 registers and 1A = 26 data bytes, so the body is 7 + 26 = 33
    // bytes and its last index is 32.
    QTest::newRow("set-all of the start defaults to 1 -> ... BB 9D")
        << sgpanel::BuildSetAllRequest("1", StartStaged()) << 32
        << Bytes(
               "01100000000D1A"
               "0064000003E80032000000"
               "0A000A003201F40190003200010001"
               "BB9D");
}

void TstRequests::frames() {
    QFETCH(std::optional<RequestBody>, body);
    QFETCH(int, lastIndex);
    QFETCH(Frame, expected);
    QVERIFY(body.has_value());
    QCOMPARE(int(body->lastIndex), lastIndex);
    // Guards the checksum step, which reads the buffer up to and including lastIndex.
    QVERIFY(body->buffer.size() > body->lastIndex);
    QCOMPARE(Complete(*body), expected);
    // The hex text takes three characters for each byte, checksum included.
    QCOMPARE(sgpanel::AppendHex("", Complete(*body)).size(), 3 * expected.size());
}

void TstRequests::setAllRegisterBytes_data() {
    QTest::addColumn<StagedValues>("staged");
    QTest::addColumn<int>("index");  // first body index of the expected bytes
    QTest::addColumn<Frame>("expected");

    StagedValues s = StartStaged();
    // The frequency is split over two registers: 2 * 65536 + 18928 = 150000.
    s.PwmFreqHigh = 2;
    s.PwmFreqLow = 18928;
    QTest::newRow("150000 Hz: bytes 9-12 = 00 02 49 F0") << s << 9 << Bytes("000249F0");
    s = StartStaged();
    s.PwmFreqLow = 65535;
    QTest::newRow("PwmFreqLow 65535 -> FF FF") << s << 11 << Bytes("FFFF");
    s = StartStaged();
    s.PulseNum = 60000;
    QTest::newRow("PulseNum 60000 -> EA 60") << s << 21 << Bytes("EA60");
    s = StartStaged();
    // 4.35 * 100 gives this double, just under 435. Truncating would send 434, so the builder has
    // to round.
    s.CurrSource = 434.99999999999994;
    QTest::newRow("CurrSource 434.99999999999994 -> 01 B3, not 01 B2") << s << 25 << Bytes("01B3");
    s = StartStaged();
    s.PulseHt = 1000.9999999999999;
    QTest::newRow("PulseHt 1000.9999999999999 -> 03 E9") << s << 17 << Bytes("03E9");
    s = StartStaged();
    s.PwmDuty = 2.5;
    QTest::newRow("tie 2.5 -> 2, the even neighbour") << s << 13 << Bytes("0002");
    // No reset to the start values is needed here, as each of these rows overwrites the same
    // field.
    s.PwmDuty = 3.5;
    QTest::newRow("tie 3.5 -> 4, the even neighbour") << s << 13 << Bytes("0004");
    s.PwmDuty = -0.4;
    QTest::newRow("-0.4 rounds to 0, a register value") << s << 13 << Bytes("0000");
    s = StartStaged();
    s.PulseDt = 65535.4;
    QTest::newRow("65535.4 -> FF FF") << s << 15 << Bytes("FFFF");
}

void TstRequests::setAllRegisterBytes() {
    QFETCH(StagedValues, staged);
    QFETCH(int, index);
    QFETCH(Frame, expected);
    const auto body = sgpanel::BuildSetAllRequest("1", staged);
    QVERIFY(body.has_value());
    // The row's index plus its expected length must stay inside the body, since the iterators are
    // not checked.
    const Frame got(body->buffer.begin() + index,
                    body->buffer.begin() + index + static_cast<long>(expected.size()));
    QCOMPARE(got, expected);
}

void TstRequests::setAllRefuses_data() {
    QTest::addColumn<StagedValues>("staged");
    StagedValues s = StartStaged();
    s.PwmDuty = -1;
    QTest::newRow("negative duty") << s;
    s = StartStaged();
    // The tie goes to the even neighbour, 65536, one past what a register holds; 65535.4 still
    // fits.
    s.PulseDt = 65535.5;
    QTest::newRow("65535.5 rounds to 65536") << s;
    s = StartStaged();
    // Cut to 16 bits this would go out as 0000, a wrong frequency, so it has to be refused.
    s.PwmFreqLow = 65536;
    QTest::newRow("PwmFreqLow 65536 (a frequency the split cannot hold)") << s;
    s = StartStaged();
    s.SineFreq = -1;
    QTest::newRow("SineFreq -1") << s;
    s = StartStaged();
    // NaN compares false with both limits, so a check that only looks for too small or too large
    // would let it through.
    s.VoltSource = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("not a number") << s;
    s = StartStaged();
    s.CurrSource = std::numeric_limits<double>::infinity();
    QTest::newRow("infinity") << s;
}

void TstRequests::setAllRefuses() {
    QFETCH(StagedValues, staged);
    QVERIFY(!sgpanel::BuildSetAllRequest("1", staged).has_value());
}

void TstRequests::addressRefused_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("256") << "256";
    QTest::newRow("abc") << "abc";
    QTest::newRow("-3") << "-3";
    QTest::newRow("1.5") << "1.5";
    QTest::newRow("empty") << "";
}

// The other arguments are ones the frames test sees accepted with address 1, so a refusal here
// comes from the address.
void TstRequests::addressRefused() {
    QFETCH(QString, address);
    const std::string a = address.toStdString();
    QVERIFY(!sgpanel::BuildSetAllRequest(a, StartStaged()).has_value());
    QVERIFY(!sgpanel::BuildReadAllRequest(a).has_value());
    QVERIFY(!sgpanel::BuildOutputRequest(a, 1).has_value());
    QVERIFY(!sgpanel::BuildAddressChangeRequest(a).has_value());
}

void TstRequests::outputRefusesNonSwitchState() {
    QVERIFY(!sgpanel::BuildOutputRequest("1", 2).has_value());
    QVERIFY(!sgpanel::BuildOutputRequest("1", -1).has_value());
}

void TstRequests::setAllFromFields_data() {
    QTest::addColumn<PanelFields>("fields");
    QTest::addColumn<QList<int>>("registers");  // registers 0 … 12 on the wire

    PanelFields empty;
    empty.baud = "9600";
    QTest::newRow("all fields emptied, Combo6 9600")
        << empty << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 200, 400, 50, 1, 1};

    // Fields round ties away from zero before the builder sees them: duty 2.5 arrives as 3, though
    // the builder alone would make it 2. 150001 is held to 150000, sent as 2 and 18928, and 4.35
    // arrives as 435.
    PanelFields f;
    f.text = {"2.25", "150001", "2.5", "1.235", "-0.5", "1.001", "0", "1.5", "4.35", "0", "12.5"};
    f.baud = "115200";
    QTest::newRow("clamps, rounding and products")
        << f << QList<int>{23, 2, 18928, 3, 1235, 10, 1001, 1, 200, 435, 13, 0, 5};

    // Values past a limit are lowered, not refused: 70000 becomes 60000, and 25 becomes 20, sent
    // as 2000.
    f.text = {"24", "1000", "50", "61", "0", "60", "70000", "12", "25", "7", "2000"};
    f.baud = "4800";
    QTest::newRow("upper bounds") << f << QList<int>{240,   0,    1000, 50,   60000, 0, 60000,
                                                     60000, 1000, 2000, 1005, 4,     0};
}

void TstRequests::setAllFromFields() {
    QFETCH(PanelFields, fields);
    QFETCH(QList<int>, registers);
    const auto n = sgpanel::NormaliseFields(fields);
    QVERIFY(!n.failed);
    // Staging starts from a default StagedValues, not the start state, so the expected registers
    // must come from the fields.
    const auto staged = sgpanel::StageRegisters(n.fields, StagedValues{});
    QVERIFY(staged.has_value());
    const auto body = sgpanel::BuildSetAllRequest("1", *staged);
    QVERIFY(body.has_value());
    QList<int> got;
    for (int r = 0; r < 13; ++r) {
        got << Register(body->buffer, r);
    }
    QCOMPARE(got, registers);
}

void TstRequests::negativeDutyFromFieldsIsRefused_data() {
    QTest::addColumn<QString>("duty");
    // A pasted minus sign passes normalisation (Text5 has no lower clamp) but cannot go on the line,
    // however many digits follow it; a double holds up to about 1.8e308, 309 digits.
    QTest::newRow("-5") << "-5";
    QTest::newRow("-0.5 rounds to -1") << "-0.5";
    QTest::newRow("-1e308, 309 digits, still a double") << QString("-1" + QString(308, '0'));
    QTest::newRow("-1e309, 310 digits, past a double") << QString("-1" + QString(309, '0'));
    QTest::newRow("400 nines") << QString("-" + QString(400, '9'));
    // The 50 leading zeros add length but no size; the 310 digits after them are what exceeds a
    // double.
    QTest::newRow("310 digits behind the point's leading zeros")
        << QString("-" + QString(50, '0') + "1" + QString(309, '0') + ".5");
}

void TstRequests::negativeDutyFromFieldsIsRefused() {
    QFETCH(QString, duty);
    PanelFields f = StartFields();
    f[Field::PwmDuty] = duty.toStdString();
    const auto n = sgpanel::NormaliseFields(f);
    QVERIFY(!n.failed);
    const auto staged = sgpanel::StageRegisters(n.fields, StagedValues{});
    QVERIFY(staged.has_value());
    // Proves the sign survived staging, even for numbers past a double. A NaN would fail here, so
    // the refusal below is known to concern a negative duty.
    QVERIFY2(staged->PwmDuty < 0, qPrintable(QString::number(staged->PwmDuty)));
    QVERIFY(!sgpanel::BuildSetAllRequest("1", *staged).has_value());
}

// Runs without a GUI application, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstRequests)
#include "tst_requests.moc"
