// Checksum and trace text. Expected checksums are the module's worked frames; the rest were computed with
// an independent CRC-16/MODBUS written in python3, which reproduces every one of those frames.

#include <QByteArray>
#include <QTest>

#include <stdexcept>

#include "protocol/frame.h"

using sgpanel::Frame;

namespace {

// Turns a hex string into a frame. QByteArray::fromHex skips characters that are no hex digits, so
// a typing slip in a fixture gives another or a shorter frame, not an error. The signed chars
// convert to unsigned bytes modulo 256, which keeps C4 as 0xC4.
Frame Bytes(const char* hex) {
    const QByteArray b = QByteArray::fromHex(hex);
    return Frame(b.begin(), b.end());
}

}  // namespace

// Qt Test runs a slot named with the suffix _data first, then calls its namesake once for each
// row. The column names and types there must match the QFETCH lines of the test, otherwise the run
// stops at the fetch.
class TstModbus : public QObject {
    Q_OBJECT
private slots:
    void addCrc16_data();
    void addCrc16();
    void addCrc16RefusesLastIndexPastBody_data();
    void addCrc16RefusesLastIndexPastBody();
    void appendHex_data();
    void appendHex();
    void appendHexOfEveryByte();
    void appendHexConcatenates();
};

// lastIndex is the position of the last byte the checksum covers, not a length: a six-byte body
// takes 5. The expected frame is the body up to that byte plus two checksum bytes, low byte first,
// so 0x0EC4 is laid out as C4 0E.
void TstModbus::addCrc16_data() {
    QTest::addColumn<Frame>("body");
    QTest::addColumn<int>("lastIndex");
    QTest::addColumn<Frame>("expected");

    QTest::newRow("01 03 00 00 00 0E -> C4 0E") << Bytes("01030000000E") << 5 << Bytes("01030000000EC40E");
    QTest::newRow("01 06 00 0D 00 01 -> D9 C9") << Bytes("0106000D0001") << 5 << Bytes("0106000D0001D9C9");
    QTest::newRow("01 06 00 0D 00 00 -> 18 09") << Bytes("0106000D0000") << 5 << Bytes("0106000D00001809");
    QTest::newRow("00 06 00 00 00 01 -> 49 DB") << Bytes("000600000001") << 5 << Bytes("00060000000149DB");
    QTest::newRow("one byte 00 -> 00 BF 40") << Bytes("00") << 0 << Bytes("00BF40");
    // Short enough to work by hand: the register starts at 0xFFFF, the XOR with FF leaves 0xFF00,
    // and eight right shifts meet no set low bit, so no polynomial is mixed in. The result 0x00FF
    // goes out as FF 00.
    QTest::newRow("one byte FF -> FF FF 00") << Bytes("FF") << 0 << Bytes("FFFF00");
    // The usual check string for CRC algorithms; CRC-16/MODBUS gives 0x4B37 for it. Nine
    // characters, hence index 8.
    const QByteArray digits("123456789");
    QTest::newRow("ASCII 123456789 -> 37 4B") << Frame(digits.begin(), digits.end()) << 8
                                              << Bytes(
                                                     "313233343536373839"
                                                     "374B");
    // Bytes 6 to 12 must neither enter the sum nor appear in the result, which is therefore the
    // same eight bytes as for the six-byte body above.
    QTest::newRow("13-byte buffer, lastIndex 5: tail ignored -> 18 09")
        << Bytes("0106000D0000AABBCCDDEEFF11") << 5 << Bytes("0106000D00001809");
    // Seven bytes of header and 0x1A = 26 data bytes for 13 registers make 33 bytes, so the last
    // index is 32. The adjacent literals join into one string; the first break falls inside
    // register 5, whose value 000A is split between them.
    QTest::newRow("set-all body of the start defaults -> BB 9D") << Bytes(
                                                                        "01100000000D1A"
                                                                        "0064000003E80032000000"
                                                                        "0A000A003201F40190003200010001")
                                                                 << 32
                                                                 << Bytes(
                                                                        "01100000000D1A"
                                                                        "0064000003E80032000000"
                                                                        "0A000A003201F40190003200010001"
                                                                        "BB9D");
    // Three header bytes and 0x1C = 28 data bytes for 14 registers make 31 bytes, so the last
    // index is 30.
    QTest::newRow("read-all reply body -> 73 ED")
        << Bytes("01031C0064000003E800320000000A000A003201F401900032000100010000") << 30
        << Bytes("01031C0064000003E800320000000A000A003201F40190003200010001000073ED");
    // 255 is the largest index an 8-bit lastIndex can carry. A byte-wide loop counter tested with
    // "<= lastIndex" would wrap here and not end.
    QTest::newRow("256-byte body, lastIndex 255 -> 258 bytes") << Frame(256, 0x00) << 255 << [] {
        Frame f(258, 0x00);
        f[256] = 0xBF;  // python3: CRC-16/MODBUS of 256 zero bytes is 0x64BF
        f[257] = 0x64;
        return f;
    }();
}

void TstModbus::addCrc16() {
    QFETCH(Frame, body);
    QFETCH(int, lastIndex);
    QFETCH(Frame, expected);
    // The copy shows afterwards that the checksum went into a new frame and the caller's body kept
    // its size and bytes.
    const Frame before = body;
    QCOMPARE(sgpanel::AddCrc16(body, static_cast<std::uint8_t>(lastIndex)), expected);
    QCOMPARE(body, before);
}

// A valid lastIndex is below the body's size. An empty body therefore has none, not even 0, and
// six bytes allow 0 to 5.
void TstModbus::addCrc16RefusesLastIndexPastBody_data() {
    QTest::addColumn<Frame>("body");
    QTest::addColumn<int>("lastIndex");
    QTest::newRow("empty body, lastIndex 0") << Frame{} << 0;
    QTest::newRow("six bytes, lastIndex 6 (a length passed as index)") << Bytes("01030000000E") << 6;
}

void TstModbus::addCrc16RefusesLastIndexPastBody() {
    QFETCH(Frame, body);
    QFETCH(int, lastIndex);
    QVERIFY_THROWS_EXCEPTION(std::out_of_range,
                             sgpanel::AddCrc16(body, static_cast<std::uint8_t>(lastIndex)));
}

// A byte becomes two upper-case digits and a space. The trailing space is part of the contract: it
// lets the next call append directly without looking at how the old text ends.
void TstModbus::appendHex_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Frame>("bytes");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("00 0A FF to empty: 9 characters")
        << QByteArray() << Frame{0, 10, 255} << QByteArray("00 0A FF ");
    QTest::newRow("00 0A FF after 3 characters: 12, old text first")
        << QByteArray("01 ") << Frame{0, 10, 255} << QByteArray("01 00 0A FF ");
    QTest::newRow("no bytes: text unchanged") << QByteArray("AB ") << Frame{} << QByteArray("AB ");
    QTest::newRow("no bytes to empty: empty") << QByteArray() << Frame{} << QByteArray();
    QTest::newRow("171 is AB, upper case") << QByteArray() << Frame{171} << QByteArray("AB ");
    QTest::newRow("14 is 0E, leading zero") << QByteArray() << Frame{14} << QByteArray("0E ");
}

void TstModbus::appendHex() {
    QFETCH(QByteArray, text);
    QFETCH(Frame, bytes);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(sgpanel::AppendHex(text.toStdString(), bytes)), expected);
}

// Builds the expected text with Qt's own number formatting: 10 gives "a", padded to "0a", then
// "0A" and the space. The counter is an int because a byte would wrap from 255 to 0 and the loop
// would not finish.
void TstModbus::appendHexOfEveryByte() {
    Frame all(256);
    QByteArray expected;
    for (int v = 0; v < 256; ++v) {
        all[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
        expected += QByteArray::number(v, 16).rightJustified(2, '0').toUpper() + ' ';
    }
    QCOMPARE(QByteArray::fromStdString(sgpanel::AppendHex("", all)), expected);
}

void TstModbus::appendHexConcatenates() {
    // The receive path builds one reply text from several arrivals.
    const Frame a{0x01, 0x03}, b{0x1C, 0x00, 0x64};
    Frame ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    // Feeding the first result in as the text of the second call must equal one call with the
    // joined bytes: both give "01 03 1C 00 64 ".
    QCOMPARE(sgpanel::AppendHex(sgpanel::AppendHex("", a), b), sgpanel::AppendHex("", ab));
}

QTEST_GUILESS_MAIN(TstModbus)
#include "tst_modbus.moc"
