// The one exchange engine both programs drive: what came before the write answers nothing of it, the
// line's echo state starts afresh at every open, a bare copy is settled by one read (and a read that
// comes back behind its own copy shows the echo, never the module's reply), the broadcast has one name in
// the log, and nothing is written into a frame still arriving. The scripted port for the sorting cases;
// the real port on a pseudo-terminal, with a peer that timestamps bytes, for the line's silence.
// Checksums from an independent CRC-16/MODBUS in python3.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QTest>

#include "fake_port.h"
#include "pty_ends.h"
#include "serial/line_exchange.h"
#include "serial/qt_serial_port_io.h"
#include "serial/serial_link.h"

using namespace std::chrono_literals;
using sgpanel::CopySettled;
using sgpanel::Frame;
using sgpanel::LineEcho;
using sgpanel::LineExchange;
using sgpanel::LineSettings;
using sgpanel::ReplyFault;
using sgpanel::SerialLink;
using sgpanel::WaitRule;
using sgpanel::test::FakePort;

namespace {

Frame Bytes(const char* hex) {
    const QByteArray b = QByteArray::fromHex(hex);
    return Frame(b.begin(), b.end());
}
QByteArray Raw(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

const Frame ReadAll = Bytes("01 03 00 00 00 0E C4 0E");
const Frame FullReply = Bytes(
    "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED");
const Frame OutputOn = Bytes("01 06 00 0D 00 01 D9 C9");
const Frame ReadOutput = Bytes("01 03 00 0D 00 01 15 C9");
const Frame RegisterOn = Bytes("01 03 02 00 01 79 84");
const Frame Broadcast = Bytes("00 06 00 00 00 02 09 DA");
const Frame Unit2Chatter = Bytes("02 03 02 00 05 3C 47");

// sgctl's rule: until the reply is whole, or the bound from the write.
WaitRule UntilReply(std::chrono::milliseconds bound) {
    WaitRule rule;
    rule.window = bound;
    rule.untilReply = true;
    return rule;
}

// The panel's rule, with the window short: its length is the caller's value.
WaitRule Panel() {
    WaitRule rule;
    rule.pause = 10ms;
    rule.window = 40ms;
    rule.shortReads = true;
    return rule;
}

}  // namespace

Q_DECLARE_METATYPE(sgpanel::CopySettled)
Q_DECLARE_METATYPE(sgpanel::LineEcho)

class TstLineExchange : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void bytesBeforeTheWriteAnswerNothing();
    void echoStateStartsAfreshAtOpen();
    void bareCopySettled_data();
    void bareCopySettled();
    void broadcastHasOneName();
    void neverWritesIntoAFrameArriving();

private:
    std::unique_ptr<FakePort> port_;
    std::unique_ptr<SerialLink> link_;
    std::unique_ptr<LineExchange> engine_;
};

void TstLineExchange::init() {
    port_ = std::make_unique<FakePort>();
    link_ = std::make_unique<SerialLink>(*port_);
    engine_ = std::make_unique<LineExchange>(*link_);
    QCOMPARE(link_->Open(QStringLiteral("/dev/fake"), LineSettings{}), std::nullopt);
}

void TstLineExchange::cleanup() {
    engine_.reset();
    link_.reset();
    port_.reset();
}

// A reply too late for the request before lies on the line when the next read goes out; the module
// then stays silent. The late reply is what came before, and the read got nothing.
void TstLineExchange::bytesBeforeTheWriteAnswerNothing() {
    port_->Deliver(Raw(FullReply));
    const sgpanel::LineOutcome outcome = engine_->Run(ReadAll, UntilReply(60ms), QStringLiteral("read"));
    QCOMPARE(outcome.before, FullReply);
    QVERIFY(outcome.received.empty());
    QCOMPARE(outcome.sorted.verdict.fault, ReplyFault::Silence);
    QVERIFY(!outcome.accepted);
    QCOMPARE(outcome.records.size(), std::size_t{1});
    QCOMPARE(outcome.records[0].verdict, QStringLiteral("silence"));
    QVERIFY(outcome.records[0].received.empty());
}

// An echoing adapter teaches the engine the line echoes; the next open may be another adapter.
void TstLineExchange::echoStateStartsAfreshAtOpen() {
    port_->onWrite = [&](const QByteArray& frame) { port_->Deliver(frame + Raw(FullReply)); };
    const sgpanel::LineOutcome first = engine_->Run(ReadAll, UntilReply(500ms), QStringLiteral("read"));
    QVERIFY(first.accepted);
    QCOMPARE(engine_->Echo(), LineEcho::Echoes);
    link_->Close();
    QCOMPARE(link_->Open(QStringLiteral("/dev/fake"), LineSettings{}), std::nullopt);
    QCOMPARE(engine_->Echo(), LineEcho::Unknown);
}

// Only a copy of OFF/ON came, on a line not known yet: the read of register 13 goes out behind it, and
// what that read got settles the copy. A read that comes back behind its own copy shows the echo.
void TstLineExchange::bareCopySettled_data() {
    QTest::addColumn<QByteArray>("readGets");
    QTest::addColumn<CopySettled>("how");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<LineEcho>("line");
    QTest::addColumn<QString>("copyVerdict");  // in the log
    QTest::newRow("its reply alone: the module's copy")
        << Raw(RegisterOn) << CopySettled::ModuleReply << true << LineEcho::Clean << "good";
    QTest::newRow("its copy, then its reply: the line's echo")
        << Raw(ReadOutput) + Raw(RegisterOn) << CopySettled::Echo << false << LineEcho::Echoes << "echo-only";
    QTest::newRow("nothing: unsettled")
        << QByteArray() << CopySettled::Unsettled << false << LineEcho::Unknown << "echo-only";
}

void TstLineExchange::bareCopySettled() {
    QFETCH(QByteArray, readGets);
    QFETCH(CopySettled, how);
    QFETCH(bool, accepted);
    QFETCH(LineEcho, line);
    QFETCH(QString, copyVerdict);
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == Raw(OutputOn))
            port_->Deliver(frame);
        else if (!readGets.isEmpty())
            port_->Deliver(readGets);
    };
    // The panel's two halves: the first tick sends the read, the second settles.
    QVERIFY(engine_->Start(OutputOn, Panel(), QStringLiteral("output")));
    QVERIFY(!engine_->Finish());
    QCOMPARE(port_->written.size(), 2);
    QCOMPARE(port_->written.last(), Raw(ReadOutput));
    const std::optional<sgpanel::LineOutcome> outcome = engine_->Finish();
    QVERIFY(outcome);
    QVERIFY(outcome->settling);
    QCOMPARE(outcome->settling->how, how);
    QCOMPARE(outcome->accepted, accepted);
    QCOMPARE(outcome->sorted.answered, accepted);
    QCOMPARE(engine_->Echo(), line);
    QCOMPARE(outcome->sent, OutputOn);
    QCOMPARE(outcome->records.size(), std::size_t{2});
    QCOMPARE(outcome->records[0].verdict, copyVerdict);
    QCOMPARE(outcome->records[1].sent, ReadOutput);
    // sgctl's way: the same in one call.
    cleanup();
    init();
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == Raw(OutputOn))
            port_->Deliver(frame);
        else if (!readGets.isEmpty())
            port_->Deliver(readGets);
    };
    const sgpanel::LineOutcome run = engine_->Run(OutputOn, UntilReply(60ms), QStringLiteral("output"));
    QVERIFY(run.settling);
    QCOMPARE(run.settling->how, how);
    QCOMPARE(run.accepted, accepted);
}

// No module answers the broadcast address: the panel's record and sgctl's name it the same.
void TstLineExchange::broadcastHasOneName() {
    WaitRule sgctlRule;
    sgctlRule.window = 20ms;
    sgctlRule.settleCopy = false;
    for (const WaitRule& rule : {Panel(), sgctlRule}) {
        QVERIFY(engine_->Start(Broadcast, rule, QStringLiteral("address")));
        const std::optional<sgpanel::LineOutcome> outcome = engine_->Finish();
        QVERIFY(outcome);
        QCOMPARE(outcome->records.size(), std::size_t{1});
        QCOMPARE(outcome->records[0].verdict, QStringLiteral("broadcast"));
    }
}

// Another unit's frame is under way when a request is due: its second half comes 2 ms after the first.
// The request reaches the peer no sooner than the line's silence after that frame's last byte: 3.5
// characters of 10 bits at 9600 baud, 3.646 ms.
void TstLineExchange::neverWritesIntoAFrameArriving() {
    sgpanel::test::Pty pty(sgpanel::test::PtyOptions{true, true});
    QVERIFY(pty.Ok());
    sgpanel::QtSerialPortIo io;
    SerialLink link(io);
    LineExchange engine(link);
    QCOMPARE(link.Open(QString::fromStdString(pty.Path()), LineSettings{9600, 'N', 8, 1}), std::nullopt);

    std::atomic<bool> halfSent{false};
    std::chrono::steady_clock::time_point frameEnd;
    std::chrono::steady_clock::time_point requestAt;
    std::thread peer([&] {
        const std::vector<std::uint8_t> first(Unit2Chatter.begin(), Unit2Chatter.begin() + 3);
        const std::vector<std::uint8_t> rest(Unit2Chatter.begin() + 3, Unit2Chatter.end());
        pty.Write(first);
        halfSent = true;
        std::this_thread::sleep_for(2ms);
        pty.Write(rest);
        frameEnd = std::chrono::steady_clock::now();
        std::vector<std::uint8_t> got = pty.Read(1, 5000ms);
        requestAt = std::chrono::steady_clock::now();
        while (!got.empty() && got.size() < ReadAll.size()) {
            const std::vector<std::uint8_t> more = pty.Read(ReadAll.size() - got.size(), 5000ms);
            if (more.empty())
                break;
            got.insert(got.end(), more.begin(), more.end());
        }
        pty.Write(FullReply);
    });
    // The first half is on its way; the request is due now.
    while (!halfSent) std::this_thread::yield();
    const sgpanel::LineOutcome outcome = engine.Run(ReadAll, UntilReply(2000ms), QStringLiteral("read"));
    peer.join();
    const double gapMs = std::chrono::duration<double, std::milli>(requestAt - frameEnd).count();
    QVERIFY2(gapMs >= 3.5 * 10 / 9600 * 1000, qPrintable(QString::number(gapMs, 'f', 3) + " ms"));
    // The other unit's frame, whole before the write, answers nothing; the reply is good.
    QCOMPARE(outcome.before, Unit2Chatter);
    QVERIFY(outcome.accepted);
}

QTEST_GUILESS_MAIN(TstLineExchange)
#include "tst_line_exchange.moc"
