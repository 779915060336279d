// The judgement of a reply, the panel's reply check on top of it and read-reply decoding. The replies are
// the module's worked frames; the others carry checksums computed with an independent CRC-16/MODBUS in
// python3 (which reproduces 73 ED and 38 43). Frames are written as hex text here only for reading; the
// functions take bytes, converted by Qt's QByteArray::fromHex.

#include <QTest>

#include <span>
#include <string>

#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol_test_print.h"

using sgpanel::Field;
using sgpanel::Frame;
using sgpanel::ReplyFault;
// Makes the enum known to Qt's meta-type system, so judgeReply_data() can use it as a column type
// and QFETCH can take it back out of the row.
Q_DECLARE_METATYPE(sgpanel::ReplyFault)
using sgpanel::PanelFields;
using sgpanel::PanelState;

namespace {

// In these texts a byte takes three characters, its trailing space included, so byte n starts at
// character 3n. The cuts and replacements in the rows below count on that spacing: character 6 is
// byte 2, the byte count of a read reply.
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

// QByteArray::fromHex skips the spaces between the bytes, and an empty text gives an empty frame,
// which the rows for silence and for a missing request rely on.
Frame Bytes(const QString& hex) {
    const QByteArray b = QByteArray::fromHex(hex.toLatin1());
    return Frame(b.begin(), b.end());
}

// A panel whose every field differs from what any reply above would write.
PanelState Before() {
    // The placeholders carry the number of their text field, so a value written to the wrong
    // field, or a field wrongly left alone, shows in the comparison. The staged values are unlike
    // the replies' values for the same reason.
    PanelState s;
    s.fields.text = {"x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13"};
    s.fields.baud = "2400";
    s.staged.PwmVolt = 1.5;
    s.staged.CurrSource = 7;
    s.staged.PwmFreq = 77;
    s.staged.BaudCode = 3;
    s.OutState = 1;
    return s;
}

}  // namespace

// Qt Test pairs a slot with its _data() slot by name and runs it once per row, so the two names
// must change together. A pair shares nothing but its columns, which QFETCH looks up by name and
// type.
class TstReply : public QObject {
    Q_OBJECT
private slots:
    void judgeReply_data();
    void judgeReply();
    void replyFrameLength_data();
    void replyFrameLength();
    void checkReply_data();
    void checkReply();
    void parseReadReply_data();
    void parseReadReply();
};

// This check is looser than JudgeReply() in one respect: a good read reply with 1, 5 or 13
// registers is accepted although the request asks for 14, while judgeReply_data() expects
// OtherRequest for the one-register case.
void TstReply::checkReply_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("full read reply, ends 73 ED") << ReadAllSent << FullReply << true;
    // As the receive path builds it: each delivery's bytes appended to the text of the ones before.
    const QByteArray fullBytes = QByteArray::fromHex(FullReply.toLatin1());
    // The span doesn't own its bytes. The temporaries made by left() and mid() live until the end
    // of the full expression, so both AppendHex() calls must stay inside the statement that
    // creates them.
    const auto span = [](const QByteArray& b) {
        return std::span(reinterpret_cast<const std::uint8_t*>(b.constData()), std::size_t(b.size()));
    };
    // The 14 and 19 bytes add up to the 33 of the full reply. The joined text must convert back to
    // the same frame, so the separator between the two deliveries matters too.
    QTest::newRow("read reply in two deliveries, 14 and 19 bytes")
        << ReadAllSent
        << QString::fromStdString(
               sgpanel::AppendHex(sgpanel::AppendHex("", span(fullBytes.left(14))), span(fullBytes.mid(14))))
        << true;
    // A read reply has 3 header bytes, 2 per register and 2 of checksum: 3 + 2 + 2 = 7 bytes here,
    // 21 characters of text.
    QTest::newRow("one register (21 characters)") << ReadAllSent << OneRegisterReply << true;
    QTest::newRow("five registers (45 characters)") << ReadAllSent << FiveRegisterReply << true;
    QTest::newRow("thirteen registers (93 characters)") << ReadAllSent << ThirteenRegisterReply << true;
    // A module confirms function 6 by repeating the request, so the same text serves as request
    // and reply.
    QTest::newRow("output echo (24 characters)") << OutputOnSent << OutputOnSent << true;
    // The reply to function 16 repeats the start register and the register count (00 00 and 00 0D)
    // without the data, hence 8 bytes against the 35 sent.
    QTest::newRow("set-all reply 01 10 00 00 00 0D") << SetAllSent << "01 10 00 00 00 0D 01 CC " << true;
    // Taken before only because their lengths were on the list: an echo of the read request itself (what
    // an echoing adapter returns when no module answers) and a function-16 frame laid out like a read.
    QTest::newRow("8-byte 01 03 frame (the request's echo): rejected") << ReadAllSent << ReadAllSent << false;
    QTest::newRow("7-byte 01 10 frame: rejected for set-all")
        << SetAllSent << "01 10 02 00 0A 3C C7 " << false;
    // Character 6 is the byte count and character 93 the checksum, recomputed to F3 FB. Thus the
    // checksum passes and the sole contradiction is a count of 2, which calls for 7 bytes, in a
    // frame of 33.
    QTest::newRow("33 bytes, checksum good, byte count 2: rejected")
        << ReadAllSent << QString(FullReply).replace(6, 2, "02").replace(93, 5, "F3 FB") << false;
    QTest::newRow("output echo of another value: rejected")
        << OutputOnSent << "01 06 00 0D 00 00 18 09 " << false;

    // Drops the 73 but keeps the closing ED, so a byte is lost inside the frame; the next row
    // loses the last byte instead.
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
    // Character 12 is byte 4, the low byte of register 0: 100 becomes 101 under the old checksum.
    QTest::newRow("data byte damaged on the line")
        << ReadAllSent << QString(FullReply).replace(12, 2, "65") << false;
    // The frame is consistent in itself, 3 + 4 + 2 = 9 bytes, and is refused because two registers
    // is not a count the panel takes.
    QTest::newRow("two registers: checksum good, length unknown")
        << ReadAllSent << "01 03 04 00 01 00 02 2A 32 " << false;
    QTest::newRow("empty reply") << ReadAllSent << "" << false;
    // Request and reply are equal here, so an echo check that merely compares the two would accept
    // silence.
    QTest::newRow("empty reply to empty request") << ""
                                                  << "" << false;
}

void TstReply::checkReply() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(bool, accepted);
    QCOMPARE(sgpanel::CheckReply(Bytes(sent), Bytes(received)), accepted);
}

// The rows also fix which fault wins. With a failing checksum, the length that the reply's own
// header calls for separates BadChecksum from WrongLength. With a good checksum, the layout comes
// first, then the unit, then the function or exception, and last whether the content answers this
// request.
void TstReply::judgeReply_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<ReplyFault>("fault");
    QTest::addColumn<int>("exceptionCode");

    QTest::newRow("full read reply: good") << ReadAllSent << FullReply << ReplyFault::None << 0;
    QTest::newRow("output echo: good") << OutputOnSent << OutputOnSent << ReplyFault::None << 0;
    QTest::newRow("set-all reply: good") << SetAllSent << "01 10 00 00 00 0D 01 CC " << ReplyFault::None << 0;
    QTest::newRow("nothing: silence") << ReadAllSent << "" << ReplyFault::Silence << 0;
    QTest::newRow("33 bytes, 73 EC: damaged checksum")
        << ReadAllSent << QString(FullReply).replace(93, 2, "EC") << ReplyFault::BadChecksum << 0;
    // Five bytes is the right length for an exception header, so the checksum is blamed and not
    // the length, although the request expects 33 bytes. The code stays 0 because a damaged
    // frame's content doesn't count.
    QTest::newRow("exception reply, C0 F0: damaged checksum")
        << ReadAllSent << "01 83 02 C0 F0 " << ReplyFault::BadChecksum << 0;
    QTest::newRow("32 bytes: wrong length")
        << ReadAllSent << FullReply.left(96) << ReplyFault::WrongLength << 0;
    QTest::newRow("34 bytes, stray FF: wrong length")
        << ReadAllSent << FullReply + "FF " << ReplyFault::WrongLength << 0;
    // A CRC-16 property: after a whole frame and one 00 the last two bytes are again the checksum of the
    // rest (73 ED 00: ED 00 is the checksum of the first 32). The header then rules it out.
    QTest::newRow("34 bytes, stray 00: whole again, malformed")
        << ReadAllSent << FullReply + "00 " << ReplyFault::Malformed << 0;
    QTest::newRow("one byte: wrong length") << OutputOnSent << "01 " << ReplyFault::WrongLength << 0;
    QTest::newRow("33 bytes, checksum good, byte count 2: malformed")
        << ReadAllSent << QString(FullReply).replace(6, 2, "02").replace(93, 5, "F3 FB")
        << ReplyFault::Malformed << 0;
    // The size agrees with the count, 3 + 3 + 2 = 8, but registers take two bytes each, so an odd
    // count can't be a read reply.
    QTest::newRow("odd byte count 3: malformed")
        << ReadAllSent << "01 03 03 00 01 02 C5 DF " << ReplyFault::Malformed << 0;
    // Read as a reply, the third byte 00 is a byte count of 0, which calls for 5 bytes and not 8.
    QTest::newRow("8-byte 01 03 frame (the request's echo): malformed")
        << ReadAllSent << ReadAllSent << ReplyFault::Malformed << 0;
    QTest::newRow("7-byte 01 10 frame: malformed")
        << SetAllSent << "01 10 02 00 0A 3C C7 " << ReplyFault::Malformed << 0;
    // The checksum covers just 01 03, so there is no byte count: the 40 in its place already
    // belongs to the checksum.
    QTest::newRow("4-byte whole frame 01 03 40 21: malformed")
        << ReadAllSent << "01 03 40 21 " << ReplyFault::Malformed << 0;
    QTest::newRow("6-byte exception reply: malformed")
        << ReadAllSent << "01 83 02 00 F1 50 " << ReplyFault::Malformed << 0;
    QTest::newRow("read reply from unit 2: wrong unit")
        << ReadAllSent
        << "02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 C3 "
           "EC "
        << ReplyFault::WrongUnit << 0;
    // Differs from the expected echo in the unit and the checksum alone; the unit must be reported
    // before the mismatch with the request.
    QTest::newRow("output echo from unit 2: wrong unit")
        << OutputOnSent << "02 06 00 0D 00 01 D9 FA " << ReplyFault::WrongUnit << 0;
    // An exception reply sets the high bit of the function code: 03 becomes 83. The byte after it
    // is the exception code.
    QTest::newRow("01 83 02: exception 2") << ReadAllSent << "01 83 02 C0 F1 " << ReplyFault::Exception << 2;
    // 86 is function 6 with the high bit set, so it doesn't answer a read, and its code 2 must not
    // be passed on as this request's exception.
    QTest::newRow("exception to function 6 after a read: wrong function")
        << ReadAllSent << "01 86 02 C3 A1 " << ReplyFault::WrongFunction << 0;
    QTest::newRow("late read reply after an output request: wrong function")
        << OutputOnSent << FullReply << ReplyFault::WrongFunction << 0;
    QTest::newRow("one register for fourteen asked: another request")
        << ReadAllSent << OneRegisterReply << ReplyFault::OtherRequest << 0;
    QTest::newRow("echo of output off after output on: another request")
        << OutputOnSent << "01 06 00 0D 00 00 18 09 " << ReplyFault::OtherRequest << 0;
    // Without a request there is no unit or function to compare with, so even a whole frame can't
    // be accepted.
    QTest::newRow("no request: a whole reply is malformed")
        << "" << OutputOnSent << ReplyFault::Malformed << 0;
}

void TstReply::judgeReply() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(ReplyFault, fault);
    QFETCH(int, exceptionCode);
    const sgpanel::ReplyVerdict v = sgpanel::JudgeReply(Bytes(sent), Bytes(received));
    QCOMPARE(v.fault, fault);
    QCOMPARE(int(v.exceptionCode), exceptionCode);
    // The expected size follows from the request and not from what arrived: 3 + 14 * 2 + 2 = 33
    // for the read of all registers, 8 for the two writes. It must be filled in for faults as
    // well, silence included; without a request it isn't checked.
    if (!sent.isEmpty())
        QCOMPARE(v.expectedBytes, sent.startsWith("01 03") ? std::size_t{33} : std::size_t{8});
}

void TstReply::replyFrameLength_data() {
    QTest::addColumn<QString>("head");
    QTest::addColumn<int>("length");  // -1: not known yet, or never from this header

    // The third byte gives the length: 1C is 28 data bytes, and 3 + 28 + 2 = 33.
    QTest::newRow("01 03 1C: 33") << "01 03 1C" << 33;
    QTest::newRow("01 03 02: 7") << "01 03 02" << 7;
    QTest::newRow("01 03: byte count still to come") << "01 03" << -1;
    // Unlike a read reply, an exception has a fixed size (unit, function, code and two checksum
    // bytes), so two bytes are enough to know it.
    QTest::newRow("01 83: exception, 5") << "01 83" << 5;
    QTest::newRow("01 06: 8") << "01 06" << 8;
    QTest::newRow("01 10: 8") << "01 10" << 8;
    QTest::newRow("01: function still to come") << "01" << -1;
    QTest::newRow("01 2B: no length known") << "01 2B 0E" << -1;
}

void TstReply::replyFrameLength() {
    QFETCH(QString, head);
    QFETCH(int, length);
    const auto got = sgpanel::ReplyFrameLength(Bytes(head));
    QCOMPARE(got ? int(*got) : -1, length);
}

// Each expected state starts as a copy of the earlier one and changes just what the reply carries.
// Since whole states are compared, a write to a field outside the reply fails the row.
void TstReply::parseReadReply_data() {
    QTest::addColumn<QString>("received");
    QTest::addColumn<PanelState>("expected");

    const PanelState before = Before();

    PanelState full = before;
    // The texts carry each field's decimals: 100 in register 0 gives 10.0, 10 in register 5 gives
    // 0.010, 500 in register 8 gives 5.00.
    full.fields.text = {"10.0", "1000", "50", "0.000", "0.010", "0.010", "50", "5.00", "4.00", "1", "50"};
    full.fields.baud = "9600";
    // Of the staged values, the read replaces the frequency alone; the staged voltage, current and
    // baud code keep what Before() gave them, even though the shown baud changes to 9600.
    full.staged.PwmFreq = 1000;
    full.OutState = 0;
    QTest::newRow("full reply: fourteen values") << FullReply << full;

    // Only register 0 is in the reply; its checksum must not land in the other fields.
    PanelState one = before;
    one.fields[Field::PwmVolt] = "1.0";
    QTest::newRow("one register: only Text3") << OneRegisterReply << one;

    PanelState five = before;
    // The frequency joins two registers, high word first: 2 * 65536 + 18928 = 150000.
    five.fields.text = {"24.0", "150000", "100", "60.000", "x7", "x8", "x9", "x10", "x11", "x12", "x13"};
    five.staged.PwmFreq = 150000;
    QTest::newRow("five registers: 0 to 4 only") << FiveRegisterReply << five;

    // Starts from the five-register state because the first five registers are the same in both
    // replies, the staged frequency included.
    PanelState thirteen = five;
    // Text12 (register 11) comes before Text13 (register 10) in field order.
    thirteen.fields.text = {"24.0", "150000", "100",  "60.000", "0.001", "0.002",
                            "3",    "0.04",   "0.05", "7",      "6"};
    // Register 12 = 8 is no baud code: Combo6 stays; register 13 is not in the reply: OutState stays.
    QTest::newRow("thirteen registers: OutState untouched") << ThirteenRegisterReply << thirteen;

    PanelState garbled = before;
    // Values beyond a field's range are shown as read, not clamped: 300 gives 30.0 although the
    // set command stops at 24, and FFFF FFFF gives 65535 * 65536 + 65535 = 4294967295.
    garbled.fields.text = {"30.0", "4294967295", "7",    "0.001", "0.002", "0.003",
                           "4",    "0.05",       "0.06", "4",     "7"};
    garbled.staged.PwmFreq = 4294967295;
    // FFFF in register 13 is taken as a signed 16-bit number, hence -1. Register 12 holds 9, which
    // is no baud code, so the baud stays 2400.
    garbled.OutState = -1;
    QTest::newRow("register 1 = FFFF: frequency exact, rest applied, OFF") << GarbledReply << garbled;

    QTest::newRow("bad checksum: nothing") << QString(FullReply).replace(93, 2, "EC") << before;
    QTest::newRow("8-byte 01 03 frame: nothing") << ReadAllSent << before;
    // A valid frame, but of function 6: a good checksum alone must not let its bytes be taken as
    // register values.
    QTest::newRow("output echo: nothing") << OutputOnSent << before;
    QTest::newRow("7-byte 01 10 frame: not a read reply") << "01 10 02 00 0A 3C C7 " << before;
    QTest::newRow("exception reply: nothing") << "01 83 02 C0 F1 " << before;
    QTest::newRow("33 bytes, checksum good, byte count 2: nothing")
        << QString(FullReply).replace(6, 2, "02").replace(93, 5, "F3 FB") << before;
    QTest::newRow("two registers, a count the panel never takes: nothing")
        << "01 03 04 00 01 00 02 2A 32 " << before;
    QTest::newRow("empty: nothing") << "" << before;
}

// The starting state is built anew for each row and equals the one the expected states were copied
// from; a refused reply must hand it back unchanged.
void TstReply::parseReadReply() {
    QFETCH(QString, received);
    QFETCH(PanelState, expected);
    QCOMPARE(sgpanel::ParseReadReply(Bytes(received), Before()), expected);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is defined in this source file and must be visible there.
QTEST_GUILESS_MAIN(TstReply)
#include "tst_reply.moc"
