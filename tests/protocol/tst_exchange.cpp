// The one sorting of received bytes both programs stand on: the line's echo, the frames set aside, the
// reply and its verdict, the registers, whether more is due, and what the line has shown. Frames are the
// module's worked ones; the others carry checksums computed with an independent CRC-16/MODBUS in python3
// (which reproduces the worked 73 ED, 38 43 and C4 0E).

#include <QTest>

#include <span>
#include <string>

#include "protocol/exchange.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol_test_print.h"

using sgpanel::Foreign;
using sgpanel::Frame;
using sgpanel::LineEcho;
using sgpanel::ReplyFault;
// QVariant must know these types before they can be test columns, and the macro has to stand
// outside any namespace.
Q_DECLARE_METATYPE(sgpanel::ReplyFault)
Q_DECLARE_METATYPE(sgpanel::LineEcho)

namespace {

// Asks unit 1 for 14 registers (00 0E) from register 0. In all these strings a byte takes three
// characters with its blank, so byte n starts at character 3n; the rows that cut or alter a frame
// by position rely on that, as do those that join frames with +.
const QString ReadAllSent = "01 03 00 00 00 0E C4 0E ";
const QString ReadUnit3Sent = "03 03 00 00 00 0E C5 EC ";
// 35 bytes: 7 of header, 26 (1A) of values for 13 registers, and 2 of checksum. The reply to it is
// only 8 bytes long, so the two can't be confused.
const QString SetAllSent =
    "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 BB "
    "9D ";
// Writes 1 to register 13 of unit 1. The reply to function 06 repeats the request byte for byte,
// which is why so many rows below turn on this frame.
const QString OutputOnSent = "01 06 00 0D 00 01 D9 C9 ";
// Sent to address 0, it writes 2 to register 0. That value is the unit the confirming read is
// later expected to ask.
const QString BroadcastSent = "00 06 00 00 00 02 09 DA ";
// The byte count 1C is 28, so 14 registers; with 3 bytes before them and 2 of checksum the frame
// has 33 bytes.
const QString FullReply =
    "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED ";
// The same registers from units 2 and 3.
const QString Unit2Reply =
    "02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 C3 EC ";
const QString Unit3Reply =
    "03 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 52 2C ";
// Registers 0 … 12 of FullReply: the module's 13-register read.
const QString ThirteenReply =
    "01 03 1A 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 B8 62 ";
// The byte count 0A gives five registers: 240, 2, 18928, 100 and 60000.
const QString FiveReply = "01 03 0A 00 F0 00 02 49 F0 00 64 EA 60 43 A9 ";
// Another unit's traffic on the line: unit 2 answering a read of one register.
const QString Unit2Chatter = "02 03 02 00 05 3C 47 ";

// fromHex() skips the blanks, and an empty string gives an empty frame, which stands for silence.
Frame Bytes(const QString& hex) {
    const QByteArray b = QByteArray::fromHex(hex.toLatin1());
    return Frame(b.begin(), b.end());
}

}  // namespace

class TstExchange : public QObject {
    Q_OBJECT
private slots:
    void sorts_data();
    void sorts();
    void waitsWhileMoreIsDue_data();
    void waitsWhileMoreIsDue();
    void wordsWhatCame_data();
    void wordsWhatCame();
    void decodesOnceForBoth();
    void otherUnitsDecideNothing_data();
    void otherUnitsDecideNothing();
    void settlesABareCopy_data();
    void settlesABareCopy();
    void lateReadAnswers_data();
    void lateReadAnswers();
};

void TstExchange::sorts_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<LineEcho>("before");  // what the line had shown
    QTest::addColumn<bool>("setAside");    // sgctl's way; the panel judges everything that came
    QTest::addColumn<ReplyFault>("fault");
    QTest::addColumn<int>("echoBytes");
    QTest::addColumn<int>("asideFrames");
    QTest::addColumn<LineEcho>("after");
    QTest::addColumn<bool>("mayBeEcho");
    QTest::addColumn<bool>("accepted");

    const QString setReply = "01 10 00 00 00 0D 01 CC ";
    // Each of these rows must come out the same whether the echo is met for the first time or
    // already known. All but the last put a whole copy of the request first, and that alone
    // teaches LineEcho::Echoes.
    for (const LineEcho before : {LineEcho::Unknown, LineEcho::Echoes}) {
        const char* known = before == LineEcho::Unknown ? "unknown line" : "echoing line";
        QTest::addRow("%s, read: echo, then the reply -> good behind 8 echo bytes", known)
            << ReadAllSent << ReadAllSent + FullReply << before << false << ReplyFault::None << 8 << 0
            << LineEcho::Echoes << false << true;
        QTest::addRow("%s, set-all: echo, then the reply -> good behind 35 echo bytes", known)
            << SetAllSent << SetAllSent + setReply << before << false << ReplyFault::None << 35 << 0
            << LineEcho::Echoes << false << true;
        // The two copies are identical and only their order tells them apart: the first is taken
        // as the echo, the second as the reply.
        QTest::addRow("%s, output: echo, then the reply (a second copy) -> good", known)
            << OutputOnSent << OutputOnSent + OutputOnSent << before << false << ReplyFault::None << 8 << 0
            << LineEcho::Echoes << false << true;
        QTest::addRow("%s, read: the echo alone -> no reply", known)
            << ReadAllSent << ReadAllSent << before << false << ReplyFault::EchoOnly << 8 << 0
            << LineEcho::Echoes << false << false;
        QTest::addRow("%s, set-all: the echo alone -> no reply", known)
            << SetAllSent << SetAllSent << before << false << ReplyFault::EchoOnly << 35 << 0
            << LineEcho::Echoes << false << false;
        // Character 93 is the start of byte 31, the first checksum byte, so 73 becomes EC while
        // the length stays at 33. The fault is then the checksum and not the length.
        QTest::addRow("%s, read: echo, then a damaged reply -> damaged checksum", known)
            << ReadAllSent << ReadAllSent + QString(FullReply).replace(93, 2, "EC") << before << false
            << ReplyFault::BadChecksum << 8 << 0 << LineEcho::Echoes << false << false;
        // 83 is function 03 with its top bit set, and 02 the exception code. The frame is whole
        // and well formed, but it carries no registers and so is not accepted.
        QTest::addRow("%s, read: echo, then an exception -> exception", known)
            << ReadAllSent << ReadAllSent + "01 83 02 C0 F1 " << before << false << ReplyFault::Exception << 8
            << 0 << LineEcho::Echoes << false << false;
        // The state after is the state before, since an empty line proves neither that it echoes
        // nor that it doesn't.
        QTest::addRow("%s: nothing -> silence, nothing learnt", known)
            << ReadAllSent << "" << before << false << ReplyFault::Silence << 0 << 0 << before << false
            << false;
    }
    // The reply to a write of one register is byte for byte what its echo would be: never accepted on
    // a line whose echo is not known, where it may be nothing but the echo.
    QTest::newRow("unknown line, output: a copy alone -> may be only the echo, not accepted")
        << OutputOnSent << OutputOnSent << LineEcho::Unknown << false << ReplyFault::None << 0 << 0
        << LineEcho::Unknown << true << false;
    // The same 8 bytes as in the row above, with another outcome: on a line known to echo, the
    // first copy is always used up as the echo, and nothing is left for a reply.
    QTest::newRow("echoing line, output: a copy alone -> the echo, no reply")
        << OutputOnSent << OutputOnSent << LineEcho::Echoes << false << ReplyFault::EchoOnly << 8 << 0
        << LineEcho::Echoes << false << false;
    // A line known not to echo leaves only the module as the sender of the copy, so it is
    // accepted.
    QTest::newRow("clean line, output: a copy alone -> the module's reply")
        << OutputOnSent << OutputOnSent << LineEcho::Clean << false << ReplyFault::None << 0 << 0
        << LineEcho::Clean << false << true;
    QTest::newRow("unknown line, broadcast: a copy alone -> may be only the echo")
        << BroadcastSent << BroadcastSent << LineEcho::Unknown << false << ReplyFault::None << 0 << 0
        << LineEcho::Unknown << true << false;
    // A read's reply can't be mistaken for its request, so finding it first, with no copy in
    // front, proves that the line doesn't echo.
    QTest::newRow("unknown line, read: the reply alone -> good, the line is clean")
        << ReadAllSent << FullReply << LineEcho::Unknown << false << ReplyFault::None << 0 << 0
        << LineEcho::Clean << false << true;
    // What the line has shown doesn't depend on success: a refusal that comes without an echo
    // teaches as much as a good reply.
    QTest::newRow("unknown line, read: an exception alone -> the line is clean")
        << ReadAllSent << "01 83 02 C0 F1 " << LineEcho::Unknown << false << ReplyFault::Exception << 0 << 0
        << LineEcho::Clean << false << false;
    // Four bytes hold no checksum to test, so they could be the start of an echo or of something
    // else, and the line stays unknown.
    QTest::newRow("unknown line, read: part of a copy -> wrong length, nothing learnt")
        << ReadAllSent << "01 03 00 00 " << LineEcho::Unknown << false << ReplyFault::WrongLength << 0 << 0
        << LineEcho::Unknown << false << false;
    // Noise shows nothing of the line: only whole frames do.
    QTest::newRow("unknown line, output: one stray 00 -> wrong length, nothing learnt")
        << OutputOnSent << "00 " << LineEcho::Unknown << false << ReplyFault::WrongLength << 0 << 0
        << LineEcho::Unknown << false << false;
    // An echo is looked for at the very front. The stray byte moves the copy to the second place,
    // so no echo bytes are counted and all 9 bytes are judged against a reply of 8.
    QTest::newRow("unknown line, output: a stray 00, then the echo -> nothing learnt")
        << OutputOnSent << "00 " + OutputOnSent << LineEcho::Unknown << false << ReplyFault::WrongLength << 0
        << 0 << LineEcho::Unknown << false << false;
    // The frame is whole and its checksum holds, but it is not from the unit asked. Who else talks
    // on the line says nothing about its echo.
    QTest::newRow("unknown line, read: another unit's frame -> nothing learnt")
        << ReadAllSent << Unit2Chatter << LineEcho::Unknown << false << ReplyFault::WrongUnit << 0 << 0
        << LineEcho::Unknown << false << false;
    // Nothing is stripped on a line known not to echo, so 8 + 33 = 41 bytes are judged as one
    // reply. The contradiction doesn't change the known state either.
    QTest::newRow("clean line, read: a copy, then the reply -> wrong length")
        << ReadAllSent << ReadAllSent + FullReply << LineEcho::Clean << false << ReplyFault::WrongLength << 0
        << 0 << LineEcho::Clean << false << false;
    // One reply without its echo doesn't undo what was learnt: LineEcho::Echoes stays. The 33
    // bytes are still judged as the reply, since they don't begin with a copy.
    QTest::newRow("echoing line, read: the reply without its echo -> good, the line still echoes")
        << ReadAllSent << FullReply << LineEcho::Echoes << false << ReplyFault::None << 0 << 0
        << LineEcho::Echoes << false << true;
    // The panel's shorter reads are accepted; sgctl, which asks for the full read, sees the same fault.
    QTest::newRow("read: 13 registers -> other request, accepted as the panel's short read")
        << ReadAllSent << ThirteenReply << LineEcho::Unknown << true << ReplyFault::OtherRequest << 0 << 0
        << LineEcho::Clean << false << true;
    // The fault and the acceptance are separate answers: a short read keeps OtherRequest as its
    // fault and is accepted all the same. A caller that needs all 14 registers must look at the
    // fault.
    QTest::newRow("read: 5 registers -> accepted as a short read")
        << ReadAllSent << FiveReply << LineEcho::Unknown << false << ReplyFault::OtherRequest << 0 << 0
        << LineEcho::Clean << false << true;
    // Frames that answer something else, set aside in sgctl's way, judged in the panel's.
    QTest::newRow("set aside: two frames of unit 2, then the reply -> good")
        << ReadAllSent << Unit2Chatter + Unit2Chatter + FullReply << LineEcho::Unknown << true
        << ReplyFault::None << 0 << 2 << LineEcho::Clean << false << true;
    // Judged in this way, the 7 foreign bytes and the 33 of the reply count as one answer of 40.
    // Nothing is set aside, and the good reply at the end teaches nothing of the line.
    QTest::newRow("judged: a frame of unit 2, then the reply -> wrong length")
        << ReadAllSent << Unit2Chatter + FullReply << LineEcho::Unknown << false << ReplyFault::WrongLength
        << 0 << 0 << LineEcho::Unknown << false << false;
    // The echo comes off first, then the foreign frame. Unit 2's reply has the same length and
    // registers as unit 3's, so only the unit byte and the checksum tell them apart.
    QTest::newRow("set aside: echo, a late reply of unit 2, then unit 3's reply -> good")
        << ReadUnit3Sent << ReadUnit3Sent + Unit2Reply + Unit3Reply << LineEcho::Unknown << true
        << ReplyFault::None << 8 << 1 << LineEcho::Echoes << false << true;
    // Once the three frames are set aside nothing is left, so the verdict is silence. A single
    // such frame in the judged way gives WrongUnit instead, as in a row above.
    QTest::newRow("set aside: only unit 2's chatter -> silence")
        << ReadAllSent << Unit2Chatter + Unit2Chatter + Unit2Chatter << LineEcho::Unknown << true
        << ReplyFault::Silence << 0 << 3 << LineEcho::Unknown << false << false;
}

void TstExchange::sorts() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(LineEcho, before);
    QFETCH(bool, setAside);
    QFETCH(ReplyFault, fault);
    QFETCH(int, echoBytes);
    QFETCH(int, asideFrames);
    QFETCH(LineEcho, after);
    QFETCH(bool, mayBeEcho);
    QFETCH(bool, accepted);
    const sgpanel::Sorted s = sgpanel::SortReceived(Bytes(sent), Bytes(received), before,
                                                    setAside ? Foreign::SetAside : Foreign::Judged);
    QCOMPARE(s.verdict.fault, fault);
    QCOMPARE(s.echoBytes, std::size_t(echoBytes));
    QCOMPARE(int(s.aside.size()), asideFrames);
    QCOMPARE(s.line, after);
    QCOMPARE(s.mayBeEcho, mayBeEcho);
    QCOMPARE(s.accepted, accepted);
}

// While bytes are still coming: whether a receiver should wait on, and whether this unit's reply has
// begun (what a scan asks at its first-byte deadline).
void TstExchange::waitsWhileMoreIsDue_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<LineEcho>("line");
    QTest::addColumn<bool>("more");
    QTest::addColumn<bool>("replyBegun");

    QTest::newRow("nothing yet") << ReadAllSent << "" << LineEcho::Unknown << true << false;
    // A fragment that starts with the asked unit counts as a reply begun, even if it may still
    // turn out to be the echo. Once the copy is whole, as in the next row, it no longer counts.
    QTest::newRow("part of a copy") << ReadAllSent << "01 03 00 00 " << LineEcho::Unknown << true << true;
    QTest::newRow("the echo alone: the reply still to come")
        << ReadAllSent << ReadAllSent << LineEcho::Unknown << true << false;
    // Three bytes behind the 8 of the echo are enough to say that the reply has begun; 30 of its
    // 33 are still due.
    QTest::newRow("the echo and the reply's header")
        << ReadAllSent << ReadAllSent + "01 03 1C " << LineEcho::Echoes << true << true;
    QTest::newRow("the whole reply") << ReadAllSent << FullReply << LineEcho::Unknown << false << true;
    // An exception is complete at 5 bytes. Waiting for the 33 of a full reply would only run into
    // the timeout.
    QTest::newRow("an exception reply")
        << ReadAllSent << "01 83 02 C0 F1 " << LineEcho::Unknown << false << true;
    // A copy of a write of one register: the module's reply may still follow the echo.
    QTest::newRow("a copy of the output request, unknown line")
        << OutputOnSent << OutputOnSent << LineEcho::Unknown << true << true;
    // Without an echo on the line the copy is the whole reply, so nothing more is due. On an
    // unknown line the same bytes must keep the receiver waiting.
    QTest::newRow("a copy of the output request, clean line")
        << OutputOnSent << OutputOnSent << LineEcho::Clean << false << true;
    // A late answer of another unit is no beginning of this unit's reply, whole or in part.
    QTest::newRow("part of a late reply from unit 2")
        << ReadUnit3Sent << Unit2Reply.left(12) << LineEcho::Unknown << true << false;
    // A whole frame ends the wait only if it comes from the unit asked; a late one leaves the
    // receiver where it was, with the reply still to come.
    QTest::newRow("a whole late reply from unit 2")
        << ReadUnit3Sent << Unit2Reply << LineEcho::Unknown << true << false;
    // Two bytes from unit 3 are enough once the foreign frame in front of them is out of the way.
    QTest::newRow("a late reply from unit 2, then unit 3's header")
        << ReadUnit3Sent << Unit2Reply + "03 03 " << LineEcho::Unknown << true << true;
}

void TstExchange::waitsWhileMoreIsDue() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(LineEcho, line);
    QFETCH(bool, more);
    QFETCH(bool, replyBegun);
    // These are the answers of the way that sets frames aside; the judged way is not tried here.
    const sgpanel::Sorted s = sgpanel::SortReceived(Bytes(sent), Bytes(received), line, Foreign::SetAside);
    QCOMPARE(s.more, more);
    QCOMPARE(s.replyBegun, replyBegun);
}

void TstExchange::wordsWhatCame_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("received");
    QTest::addColumn<LineEcho>("line");
    QTest::addColumn<QString>("words");

    QTest::newRow("silence") << ReadAllSent << "" << LineEcho::Unknown << "nothing came";
    QTest::newRow("the echo alone") << ReadAllSent << ReadAllSent << LineEcho::Unknown
                                    << "only the line's echo of the request came";
    // The total counts the echo, 8 + 1 = 9, while the comparison with the reply's length of 8 is
    // made only on the byte left behind it.
    QTest::newRow("a copy and one byte: all 9 bytes counted")
        << OutputOnSent << OutputOnSent + "00 " << LineEcho::Unknown
        << "9 bytes came: the line's echo of the request, then 1 byte where the reply has 8";
    // Both numbers come from the frames: the byte count 1A is 26, so 13 registers came, and the
    // request's 00 0E asked for 14.
    QTest::newRow("a short read of 13") << ReadAllSent << ThirteenReply << LineEcho::Unknown
                                        << "a short reply: 13 of the 14 registers asked came";
    QTest::newRow("a short read of 5")
        << ReadAllSent << FiveReply << LineEcho::Unknown << "a short reply: 5 of the 14 registers asked came";
    // One frame takes the singular, frame and was; the next row has three and takes the plural.
    QTest::newRow("another unit") << ReadUnit3Sent << "01 03 02 00 0A 38 43 " << LineEcho::Unknown
                                  << "no reply came; 1 frame from unit 1 was set aside";
    QTest::newRow("a chattering unit")
        << ReadAllSent << Unit2Chatter + Unit2Chatter + Unit2Chatter << LineEcho::Unknown
        << "no reply came; 3 frames from unit 2 were set aside";
    // Frames are counted by unit and not by run: unit 2's two are first and third in the stream,
    // yet come out as one entry. The units are named in the order in which they first appear.
    QTest::newRow("four units: each named")
        << ReadAllSent
        << "02 06 00 0D 00 01 D9 FA 03 06 00 0D 00 01 D8 2B 02 06 00 0D 00 01 D9 FA 04 06 00 0D 00 01 D9 9C "
           "05 06 00 0D 00 01 D8 4D "
        << LineEcho::Unknown
        << "no reply came; 2 frames from unit 2, 1 frame from unit 3, 1 frame from unit 4 and 1 frame from "
           "unit 5 were set aside";
    // With a fifth unit the sentence stops at three names. Of the six frames, three belong to
    // units 2, 3 and 4; the other three come from units 5, 6 and 5 again, so they are 3 frames
    // from 2 other units.
    QTest::newRow("five units: three named, the rest counted")
        << ReadAllSent
        << "02 06 00 0D 00 01 D9 FA 03 06 00 0D 00 01 D8 2B 04 06 00 0D 00 01 D9 9C 05 06 00 0D 00 01 D8 4D "
           "06 06 00 0D 00 01 D8 7E 05 06 00 0D 00 01 D8 4D "
        << LineEcho::Unknown
        << "no reply came; 1 frame from unit 2, 1 frame from unit 3, 1 frame from unit 4 and 3 frames from 2 "
           "other units were set aside";
    // The frame comes from the unit asked and only its checksum is damaged, so it is worded as a
    // bad reply and not as one set aside.
    QTest::newRow("a damaged checksum") << ReadAllSent << QString(FullReply).replace(93, 2, "EC")
                                        << LineEcho::Unknown << "33 bytes with a damaged checksum came";
    QTest::newRow("an exception")
        << ReadAllSent << "01 83 02 C0 F1 " << LineEcho::Unknown
        << "the module refused the request: exception code 2 (illegal data address)";
    // The sorting gives this copy no fault at all. The words have to come from its being
    // undecided, or the text would claim a reply that may not exist.
    QTest::newRow("a copy of a write on an unknown line")
        << OutputOnSent << OutputOnSent << LineEcho::Unknown
        << "only a copy of the request came: the module's reply or the line's echo, which a read on this "
           "line tells apart";
}

void TstExchange::wordsWhatCame() {
    QFETCH(QString, sent);
    QFETCH(QString, received);
    QFETCH(LineEcho, line);
    QFETCH(QString, words);
    const Frame request = Bytes(sent);
    const Frame bytes = Bytes(received);
    // The words of a sorting that sgctl would make, setting aside: a short read is no frame set aside.
    const sgpanel::Sorted s = sgpanel::SortReceived(request, bytes, line, Foreign::SetAside);
    QCOMPARE(QString::fromStdString(sgpanel::WhatCame(request, bytes, s)), words);
}

// An accepted read carries its registers, decoded once: the worked full reply's values, and the first
// five of another module's short read.
void TstExchange::decodesOnceForBoth() {
    const sgpanel::Sorted full = sgpanel::SortReceived(Bytes(ReadAllSent), Bytes(ReadAllSent + FullReply),
                                                       LineEcho::Unknown, Foreign::SetAside);
    QCOMPARE(full.registers,
             (std::vector<std::uint16_t>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0}));
    // Reply() is handed the same bytes that were sorted and leaves out the echo: 41 received less
    // 8 gives the 33 of the reply.
    QCOMPARE(full.Reply(Bytes(ReadAllSent + FullReply)).size(), std::size_t{33});
    const sgpanel::Sorted five =
        sgpanel::SortReceived(Bytes(ReadAllSent), Bytes(FiveReply), LineEcho::Unknown, Foreign::Judged);
    // Register values are unsigned: the last one, EA 60, is 60000 and would turn negative in a
    // signed 16-bit type.
    QCOMPARE(five.registers, (std::vector<std::uint16_t>{240, 2, 18928, 100, 60000}));
    const sgpanel::Sorted echo =
        sgpanel::SortReceived(Bytes(ReadAllSent), Bytes(ReadAllSent), LineEcho::Unknown, Foreign::Judged);
    // The echo starts with 01 03 like a reply, but its bytes must not be decoded as registers.
    QVERIFY(echo.registers.empty());
}

Q_DECLARE_METATYPE(sgpanel::CopySettled)

// Other units' frames decide nothing, wherever they lie: behind the module's copy they show no echo,
// behind or between replies they are set aside, a part of one is named and never judged as the reply;
// noise keeps the verdict bad, but the module's whole answer among it is found. Always sgctl's and the
// panel's way alike (Foreign::SetAside).
void TstExchange::otherUnitsDecideNothing_data() {
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("before");  // what came just before the write
    QTest::addColumn<QString>("received");
    QTest::addColumn<LineEcho>("line");
    QTest::addColumn<ReplyFault>("fault");
    QTest::addColumn<int>("asideFrames");
    QTest::addColumn<LineEcho>("after");
    QTest::addColumn<bool>("mayBeEcho");
    QTest::addColumn<bool>("accepted");
    // Looser than accepted: it is true when the module's whole answer was found, even if noise
    // around it keeps the verdict bad. In these rows an accepted reply is always answered too.
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("words");

    // The same write as OutputOnSent but for unit 2: it differs only in the unit byte and the
    // checksum, so it is the easiest frame to mistake for a second copy.
    const QString unit2Write = "02 06 00 0D 00 01 D9 FA ";
    // If the frame behind counted as the reply, the copy would be taken for an echo and the line
    // learnt as echoing. It is set aside instead, which leaves the copy as undecided as it would
    // be alone.
    QTest::newRow("unknown line, output: the copy, then unit 2's frame -> undecided, no echo learnt")
        << OutputOnSent << "" << OutputOnSent + unit2Write << LineEcho::Unknown << ReplyFault::None << 1
        << LineEcho::Unknown << true << false << false
        << "only a copy of the request came: the module's reply or the line's echo, which a read on this "
           "line tells apart; 1 frame from unit 2 was set aside";
    QTest::newRow("clean line, output: the copy, then unit 2's frame -> good")
        << OutputOnSent << "" << OutputOnSent + unit2Write << LineEcho::Clean << ReplyFault::None << 1
        << LineEcho::Clean << false << true << true << "1 frame from unit 2 was set aside";
    // Two copies settle it even on an unknown line: the module answers once, so the first must be
    // the echo.
    QTest::newRow("unknown line, output: echo, the reply, then unit 2's frame -> good, the line echoes")
        << OutputOnSent << "" << OutputOnSent + OutputOnSent + unit2Write << LineEcho::Unknown
        << ReplyFault::None << 1 << LineEcho::Echoes << false << true << true
        << "1 frame from unit 2 was set aside";
    QTest::newRow("read: unit 2, the reply, unit 2 -> good")
        << ReadAllSent << "" << Unit2Chatter + FullReply + Unit2Chatter << LineEcho::Clean << ReplyFault::None
        << 2 << LineEcho::Clean << false << true << true << "2 frames from unit 2 were set aside";
    // The unfinished start counts as one of the 2 set aside, but it is worded apart with its
    // length, since 3 bytes are no whole frame.
    QTest::newRow("read: unit 2, the reply, then the start of unit 2's next frame -> good, the start named")
        << ReadAllSent << "" << Unit2Chatter + FullReply + "02 03 02 " << LineEcho::Clean << ReplyFault::None
        << 2 << LineEcho::Clean << false << true << true
        << "1 frame from unit 2 was set aside; the start of a frame from unit 2 (3 bytes) was set aside";
    // The drain before the write cut a frame of unit 2: its tail comes first and is its rest, not noise.
    QTest::newRow("read: the rest of unit 2's frame begun before the write, then the reply -> good")
        << ReadAllSent << "02 03 02 " << "00 05 3C 47 " + FullReply << LineEcho::Clean << ReplyFault::None
        << 1 << LineEcho::Clean << false << true << true
        << "the rest of a frame from unit 2 (4 bytes) was set aside";
    // Three are set aside: two whole frames and a start of 2 bytes. Were that start judged as unit
    // 3's reply, a silent address would look like one that answers badly.
    QTest::newRow("silent address: unit 2's frames, then the start of one at the deadline -> silence")
        << ReadUnit3Sent << "" << Unit2Chatter + Unit2Chatter + "02 03 " << LineEcho::Unknown
        << ReplyFault::Silence << 3 << LineEcho::Unknown << false << false << false
        << "no reply came; 2 frames from unit 2 were set aside; the start of a frame from unit 2 (2 bytes) "
           "was set aside";
    // Unit 2's whole frame lies in the bytes from before the write, and the received ones hold no
    // whole frame at all. The earlier bytes only help the sorting: they are neither counted nor
    // worded, so 1 is set aside, with 4 bytes.
    QTest::newRow("silent address: the start of a frame of a unit heard before the write -> silence")
        << ReadUnit3Sent << Unit2Chatter << "02 03 02 00 " << LineEcho::Unknown << ReplyFault::Silence << 1
        << LineEcho::Unknown << false << false << false
        << "no reply came; the start of a frame from unit 2 (4 bytes) was set aside";
    // Noise keeps the verdict bad; the module's whole answer behind it is still found.
    QTest::newRow("clean line, output: a noise byte, then the reply -> bad, but answered")
        << OutputOnSent << "" << "00 " + OutputOnSent << LineEcho::Clean << ReplyFault::WrongLength << 0
        << LineEcho::Clean << false << false << true
        << "9 bytes came: 1 byte of noise, then the module's whole reply (8 bytes)";
    // Here the noise lies behind the reply, and the words keep the order of arrival. The total is
    // 33 + 1 = 34.
    QTest::newRow("read: the reply, then a noise byte -> bad, but answered")
        << ReadAllSent << "" << FullReply + "FF " << LineEcho::Clean << ReplyFault::WrongLength << 0
        << LineEcho::Clean << false << false << true
        << "34 bytes came: the module's whole reply (33 bytes), then 1 byte of noise";
    // The same 9 bytes as in the row for LineEcho::Clean above. On an unknown line the copy may be
    // the echo, so it can't be reported as the module's answer, and the words give only the
    // lengths.
    QTest::newRow("unknown line, output: a noise byte, then a copy -> bad, not known to be answered")
        << OutputOnSent << "" << "00 " + OutputOnSent << LineEcho::Unknown << ReplyFault::WrongLength << 0
        << LineEcho::Unknown << false << false << false << "9 bytes came, the reply has 8";
    // The echo at the front is recognised first, which makes the second copy certain to be the
    // module's: 8 + 1 + 8 = 17 bytes. The echo is learnt although the verdict is bad.
    QTest::newRow("unknown line, output: the echo, noise, then the reply -> bad, but answered")
        << OutputOnSent << "" << OutputOnSent + "00 " + OutputOnSent << LineEcho::Unknown
        << ReplyFault::WrongLength << 0 << LineEcho::Echoes << false << false << true
        << "17 bytes came: the line's echo of the request, then 9 bytes: 1 byte of noise, then the module's "
           "whole reply (8 bytes)";
}

void TstExchange::otherUnitsDecideNothing() {
    QFETCH(QString, sent);
    QFETCH(QString, before);
    QFETCH(QString, received);
    QFETCH(LineEcho, line);
    QFETCH(ReplyFault, fault);
    QFETCH(int, asideFrames);
    QFETCH(LineEcho, after);
    QFETCH(bool, mayBeEcho);
    QFETCH(bool, accepted);
    QFETCH(bool, answered);
    QFETCH(QString, words);
    const Frame request = Bytes(sent);
    const Frame bytes = Bytes(received);
    const Frame earlier = Bytes(before);
    // Only this test passes the earlier bytes. They let the sorting join the rest of a frame, such
    // as 00 05 3C 47, to a start that was read before the write.
    const sgpanel::Sorted s = sgpanel::SortReceived(request, bytes, line, Foreign::SetAside, earlier);
    QCOMPARE(s.verdict.fault, fault);
    QCOMPARE(int(s.aside.size()), asideFrames);
    QCOMPARE(s.line, after);
    QCOMPARE(s.mayBeEcho, mayBeEcho);
    QCOMPARE(s.accepted, accepted);
    QCOMPARE(s.answered, answered);
    // A good reply has no words of what went wrong; what was set aside is named all the same.
    const std::string told =
        s.verdict.Good() && !s.mayBeEcho ? sgpanel::AsideText(s.aside) : sgpanel::WhatCame(request, bytes, s);
    // An undecided copy has the fault None as well, so the choice above also looks at mayBeEcho.
    // Without that, the first row would name the frame set aside and say nothing of the copy.
    QCOMPARE(QString::fromStdString(told), words);
}

// A bare copy of a write of one register is settled by what the read of register 13 sent after it got.
void TstExchange::settlesABareCopy_data() {
    // Each row is what came after the confirming read; the write before it got the same bare copy
    // every time.
    QTest::addColumn<QString>("received");  // for the read 01 03 00 0D 00 01 15 C9
    QTest::addColumn<sgpanel::CopySettled>("settled");
    QTest::addColumn<ReplyFault>("copyFault");  // the copy's verdict once settled
    QTest::addColumn<bool>("accepted");

    const QString read = "01 03 00 0D 00 01 15 C9 ";
    // The read's reply can't be its own echo, so coming alone it shows that the line doesn't echo.
    // The earlier copy must then have been sent by the module.
    QTest::newRow("its reply alone: the line is clean, the copy was the module's reply")
        << "01 03 02 00 01 79 84 " << sgpanel::CopySettled::ModuleReply << ReplyFault::None << true;
    // The module does answer the read, but the line has shown its echo, so the copy of the write
    // proves nothing. The write counts as unanswered.
    QTest::newRow("its reply behind its own copy: the line echoes, the copy was the echo")
        << read + "01 03 02 00 01 79 84 " << sgpanel::CopySettled::Echo << ReplyFault::EchoOnly << false;
    // An echo is enough to settle the copy, and no answer from the module is needed for it.
    QTest::newRow("only its own copy: the line echoes, no module")
        << read << sgpanel::CopySettled::Echo << ReplyFault::EchoOnly << false;
    // Unsettled is handled like an echo and not accepted: a write is reported as done only when
    // there is proof that the module answered it.
    QTest::newRow("nothing: unsettled") << "" << sgpanel::CopySettled::Unsettled << ReplyFault::EchoOnly
                                        << false;
    // The sorting alone learns LineEcho::Clean from a lone exception, as a row in sorts_data()
    // shows. Settling asks for more, namely a good answer to the read.
    QTest::newRow("an exception: unsettled")
        << "01 83 02 C0 F1 " << sgpanel::CopySettled::Unsettled << ReplyFault::EchoOnly << false;
    // The last checksum byte is 85 where the good frame has 84, so the frame is no evidence of
    // anything.
    QTest::newRow("a damaged reply: unsettled")
        << "01 03 02 00 01 79 85 " << sgpanel::CopySettled::Unsettled << ReplyFault::EchoOnly << false;
    QTest::newRow("another unit's reply alone: unsettled")
        << "02 03 02 00 05 3C 47 " << sgpanel::CopySettled::Unsettled << ReplyFault::EchoOnly << false;
}

void TstExchange::settlesABareCopy() {
    QFETCH(QString, received);
    QFETCH(sgpanel::CopySettled, settled);
    QFETCH(ReplyFault, copyFault);
    QFETCH(bool, accepted);
    const Frame write = Bytes(OutputOnSent);
    const Frame copy = Bytes(OutputOnSent);
    const sgpanel::Sorted bare = sgpanel::SortReceived(write, copy, LineEcho::Unknown, Foreign::SetAside);
    // The starting point of the whole procedure: a copy that is not in doubt needs no confirming
    // read.
    QVERIFY(bare.mayBeEcho);
    const std::optional<Frame> read = sgpanel::ConfirmingRead(write);
    QVERIFY(read);
    // The read is built from the write itself: it goes to the same unit and asks for one register,
    // number 13.
    QCOMPARE(*read, Bytes("01 03 00 0D 00 01 15 C9"));
    // The read is sorted with the line still unknown, since that is the very question. Passing a
    // known state here would give the answer in advance.
    const sgpanel::Sorted confirm =
        sgpanel::SortReceived(*read, Bytes(received), LineEcho::Unknown, Foreign::SetAside);
    QCOMPARE(sgpanel::SettleCopy(confirm), settled);
    // The outcome is applied to the sorting of the write, not to that of the read: the caller gets
    // the first verdict again, now decided.
    const sgpanel::Sorted done = sgpanel::SettledSorting(bare, copy, settled);
    QCOMPARE(done.verdict.fault, copyFault);
    QCOMPARE(done.accepted, accepted);
    // The doubt is gone in each row, even when the read settled nothing, so a caller never has to
    // ask twice.
    QVERIFY(!done.mayBeEcho);
    QCOMPARE(done.answered, accepted);
    // The broadcast address change is settled at the new address.
    QCOMPARE(*sgpanel::ConfirmingRead(Bytes(BroadcastSent)), Bytes("02 03 00 0D 00 01 15 FA"));
}

// What a scan takes from late bytes: a read's answer of as many registers, or its exception, names an
// address; another unit's write, a short read or a write reply does not.
void TstExchange::lateReadAnswers_data() {
    // The request in this test went to unit 1, yet replies from unit 2 can count: the frame has to
    // fit the kind of read sent, not its address.
    QTest::addColumn<QString>("frame");
    QTest::addColumn<bool>("answer");
    // The byte count 1C gives 14 registers, as many as the request asked for.
    QTest::newRow("a full read reply from unit 2") << Unit2Reply << true;
    QTest::newRow("an exception to a read from unit 1") << "01 83 02 C0 F1 " << true;
    QTest::newRow("a write's reply from unit 2") << "02 06 00 0D 00 01 D9 FA " << false;
    // One register where 14 were asked: this answers somebody else's read, and taking it would
    // credit the scan with an address it never found.
    QTest::newRow("a read of one register from unit 2") << Unit2Chatter << false;
}

void TstExchange::lateReadAnswers() {
    QFETCH(QString, frame);
    QFETCH(bool, answer);
    QCOMPARE(sgpanel::LateReadAnswer(Bytes(ReadAllSent), Bytes(frame)), answer);
}

QTEST_GUILESS_MAIN(TstExchange)
#include "tst_exchange.moc"
