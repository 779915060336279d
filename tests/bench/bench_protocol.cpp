// How long the protocol work of one exchange takes: the set command's normalise, stage, build and
// checksum, and the reply tick's check and decode. Rows run side by side in one table.

#include <QTest>

#include <string>

#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol/requests.h"

using namespace sgpanel;

// Times both directions of the protocol work without a port or a window: panel fields become a
// checksummed request and its hex text, and a received reply is checked and, if accepted, decoded.
// Qt Test runs each _data slot first, then the slot it is named after once per row, with the
// inputs fetched before the timed loop. The column types are declared as metatypes because
// QTest::addColumn requires it.
Q_DECLARE_METATYPE(sgpanel::PanelFields)
Q_DECLARE_METATYPE(std::string)

namespace {

PanelFields Start() {
    PanelFields f = ApplyStartDefaults({});
    f.baud = "9600";
    return f;
}

const std::string ReadAllSent = "01 03 00 00 00 0E C4 0E ";
const std::string FullReply =
    "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED ";

}  // namespace

class BenchProtocol : public QObject {
    Q_OBJECT
private slots:
    void setCommand_data();
    void setCommand();
    void replyTick_data();
    void replyTick();
};

void BenchProtocol::setCommand_data() {
    QTest::addColumn<PanelFields>("fields");
    QTest::newRow("start defaults") << Start();
    PanelFields empty;
    empty.baud = "9600";
    QTest::newRow("all fields empty") << empty;
    PanelFields clamps = Start();
    clamps.text = {"25", "150001", "2.5", "-1", "-0.5", "61", "70000", "1.5", "25", "-1", "2000"};
    QTest::newRow("every field clamped") << clamps;
    PanelFields longText = Start();
    // 4002 characters in one field; the others keep the start values, so the difference from the
    // first row is the cost of length.
    longText[Field::SineFreq] = std::string(4000, '7') + ".5";
    QTest::newRow("4000-digit Text13") << longText;
}

// A new row must normalise to fields that stage and build, since both results are dereferenced in
// the loop.
void BenchProtocol::setCommand() {
    QFETCH(PanelFields, fields);
    std::size_t sink = 0;
    QBENCHMARK {
        const NormaliseResult n = NormaliseFields(fields);
        const auto staged = StageRegisters(n.fields, StagedValues{});
        const auto body = BuildSetAllRequest("1", *staged);
        const Frame frame = AddCrc16(body->buffer, body->lastIndex);
        sink += AppendHex("", frame).size();
    }
    QVERIFY(sink > 0);
}

void BenchProtocol::replyTick_data() {
    QTest::addColumn<std::string>("received");
    QTest::newRow("full read reply, accepted and decoded") << FullReply;
    QTest::newRow("one-register reply") << std::string("01 03 02 00 0A 38 43 ");
    std::string damaged = FullReply;
    // Index 94 is the second digit of byte 31, at three characters a byte: 73 becomes 7C.
    damaged[94] = 'C';
    QTest::newRow("damaged checksum, rejected") << damaged;
    // Drops the last three characters, leaving 32 of the 33 bytes.
    QTest::newRow("96 characters, rejected by length") << FullReply.substr(0, 96);
}

void BenchProtocol::replyTick() {
    QFETCH(std::string, received);
    const PanelState before = [] {
        PanelState s;
        s.fields = Start();
        return s;
    }();
    // The tick's work from the bytes on: the request and the reply as the link holds them.
    const QByteArray sentBytes = QByteArray::fromHex(QByteArray::fromStdString(ReadAllSent));
    // fromHex skips the spaces, so the 99 characters of FullReply give 33 bytes.
    const QByteArray receivedBytes = QByteArray::fromHex(QByteArray::fromStdString(received));
    const Frame sent(sentBytes.begin(), sentBytes.end());
    const Frame reply(receivedBytes.begin(), receivedBytes.end());
    std::size_t sink = 0;
    QBENCHMARK {
        if (CheckReply(sent, reply)) {
            sink += ParseReadReply(reply, before).fields.text[0].size();
        } else {
            // Rejected rows count too, or the final check would fail for them.
            ++sink;
        }
    }
    QVERIFY(sink > 0);
}

QTEST_GUILESS_MAIN(BenchProtocol)
#include "bench_protocol.moc"
