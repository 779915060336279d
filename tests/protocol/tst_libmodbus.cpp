// Our frames against libmodbus, a second implementation of Modbus RTU: a libmodbus slave sits on one
// end of a pseudo-terminal pair, decodes (and checksum-checks) each request the builders lay out, and
// answers with replies of its own making, which the reply check and the decoder must take as the module's.

#include <QTest>

#include <modbus.h>

#include <chrono>
#include <string>

#include "protocol/codec.h"
#include "protocol/frame.h"
#include "protocol/reply.h"
#include "protocol/requests.h"
#include "protocol_test_print.h"
#include "pty_ends.h"
#include "start_state.h"

using namespace std::chrono_literals;
using sgpanel::Field;
using sgpanel::Frame;
using sgpanel::PanelState;
using sgpanel::StagedValues;

using sgpanel::test::StartStaged;

namespace {

constexpr auto ReplyBound = 5s;  // generous: a reply normally crosses the pty in microseconds

class LibmodbusSlave {
public:
    LibmodbusSlave() {
        if (!pty_.Ok()) {
            return;
        }
        ctx_ = modbus_new_rtu(pty_.Path().c_str(), 9600, 'N', 8, 1);
        if (ctx_ == nullptr || modbus_set_slave(ctx_, 1) != 0 || modbus_connect(ctx_) != 0) {
            return;
        }
        // A frame cut short must fail the test, not leave libmodbus waiting for the rest for ever.
        modbus_set_indication_timeout(ctx_, static_cast<std::uint32_t>(ReplyBound.count()), 0);
        map_ = modbus_mapping_new(0, 0, 14, 0);
    }
    ~LibmodbusSlave() {
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        if (ctx_ != nullptr) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    LibmodbusSlave(const LibmodbusSlave&) = delete;
    LibmodbusSlave& operator=(const LibmodbusSlave&) = delete;

    bool ready() const { return map_ != nullptr; }
    std::uint16_t* registers() { return map_->tab_registers; }

    // Sends a complete request; libmodbus reads it, acts on it and answers (or, for a broadcast, keeps
    // silent). Returns false when libmodbus refused the frame.
    bool Serve(const Frame& request) {
        if (!pty_.Write(request)) {
            return false;
        }
        std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        const int n = modbus_receive(ctx_, query);
        return n > 0 && modbus_reply(ctx_, query, n, map_) >= 0;
    }

    // Waits for `count` reply bytes from libmodbus.
    Frame Read(std::size_t count) { return pty_.Read(count, ReplyBound); }

private:
    // The slave's own descriptor stays open beside libmodbus's, so the master never sees a hang-up
    // between exchanges.
    sgpanel::test::Pty pty_;
    modbus_t* ctx_ = nullptr;
    modbus_mapping_t* map_ = nullptr;
};

Frame Complete(const std::optional<sgpanel::RequestBody>& body) {
    return sgpanel::AddCrc16(body->buffer, body->lastIndex);
}

}  // namespace

class TstLibmodbus : public QObject {
    Q_OBJECT
private slots:
    void setAllDecodedByLibmodbus_data();
    void setAllDecodedByLibmodbus();
    void readReplyFromLibmodbus_data();
    void readReplyFromLibmodbus();
    void outputAndAddressChange();
};

void TstLibmodbus::setAllDecodedByLibmodbus_data() {
    QTest::addColumn<StagedValues>("staged");
    QTest::addColumn<QList<int>>("registers");

    QTest::newRow("start defaults") << StartStaged()
                                    << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1};
    StagedValues s = StartStaged();
    s.PwmFreqHigh = 2;
    s.PwmFreqLow = 18928;
    s.PulseDt = 60000;
    s.PulseNum = 60000;
    s.CurrSource = 434.99999999999994;
    s.PulseHt = 1000.9999999999999;
    s.BaudCode = 5;
    QTest::newRow("150000 Hz, largest pulse values, near-whole reals")
        << s << QList<int>{100, 2, 18928, 50, 60000, 1001, 10, 60000, 500, 435, 50, 1, 5};
    s = StartStaged();
    s.PwmFreqLow = 65535;
    s.PwmVolt = 0;
    s.SineFreq = 0;
    s.WorkMode = 0;
    s.BaudCode = 0;
    QTest::newRow("0 and 65535") << s << QList<int>{0, 0, 65535, 50, 0, 10, 10, 50, 500, 400, 0, 0, 0};
}

void TstLibmodbus::setAllDecodedByLibmodbus() {
    QFETCH(StagedValues, staged);
    QFETCH(QList<int>, registers);
    LibmodbusSlave slave;
    QVERIFY(slave.ready());
    const Frame request = Complete(sgpanel::BuildSetAllRequest("1", staged));
    QVERIFY(slave.Serve(request));
    QList<int> got;
    for (int r = 0; r < 13; ++r) {
        got << slave.registers()[r];
    }
    QCOMPARE(got, registers);

    const Frame reply = slave.Read(8);
    QCOMPARE(reply.size(), std::size_t{8});
    QVERIFY(sgpanel::JudgeReply(request, reply).Good());
    QVERIFY(sgpanel::CheckReply(request, reply));
    PanelState state;
    QCOMPARE(sgpanel::ParseReadReply(reply, state), state);
}

void TstLibmodbus::readReplyFromLibmodbus_data() {
    QTest::addColumn<QList<int>>("registers");
    QTest::addColumn<QList<QString>>("texts");  // Text3 … Text13
    QTest::addColumn<QString>("Combo6");
    QTest::addColumn<int>("OutState");

    QTest::newRow("the module's start values")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0}
        << QList<QString>{"10.0", "1000", "50", "0.000", "0.010", "0.010", "50", "5.00", "4.00", "1", "50"}
        << "9600" << 0;
    QTest::newRow("150000 Hz, output on")
        << QList<int>{240, 2, 18928, 100, 60000, 60000, 1, 60000, 1000, 2000, 1005, 4, 5, 1}
        << QList<QString>{"24.0",  "150000", "100",   "60.000", "60.000", "0.001",
                          "60000", "10.00",  "20.00", "4",      "1005"}
        << "115200" << 1;
    QTest::newRow("every register 65535")
        << QList<int>(14, 65535)
        << QList<QString>{"6553.5", "4294967295", "65535",  "65.535", "65.535", "65.535",
                          "65535",  "655.35",     "655.35", "65535",  "65535"}
        << "2400" << -1;
}

void TstLibmodbus::readReplyFromLibmodbus() {
    QFETCH(QList<int>, registers);
    QFETCH(QList<QString>, texts);
    QFETCH(QString, Combo6);
    QFETCH(int, OutState);
    LibmodbusSlave slave;
    QVERIFY(slave.ready());
    for (int r = 0; r < 14; ++r) {
        slave.registers()[r] = static_cast<std::uint16_t>(registers[r]);
    }
    const Frame request = Complete(sgpanel::BuildReadAllRequest("1"));
    QVERIFY(slave.Serve(request));
    const Frame reply = slave.Read(33);
    QVERIFY(sgpanel::JudgeReply(request, reply).Good());
    QVERIFY(sgpanel::CheckReply(request, reply));
    const auto decoded = sgpanel::DecodeReadReply(reply);
    QVERIFY(decoded);
    QCOMPARE(QList<int>(decoded->begin(), decoded->end()), registers);

    PanelState before;
    before.fields.baud = "2400";
    before.OutState = 1;
    const PanelState after = sgpanel::ParseReadReply(reply, before);
    QList<QString> got;
    for (const auto& t : after.fields.text) {
        got << QString::fromStdString(t);
    }
    QCOMPARE(got, texts);
    QCOMPARE(QString::fromStdString(after.fields.baud), Combo6);
    QCOMPARE(after.OutState, OutState);
}

void TstLibmodbus::outputAndAddressChange() {
    LibmodbusSlave slave;
    QVERIFY(slave.ready());
    for (const std::int16_t state : {std::int16_t{1}, std::int16_t{0}}) {
        const Frame request = Complete(sgpanel::BuildOutputRequest("1", state));
        QVERIFY(slave.Serve(request));
        QCOMPARE(slave.registers()[13], std::uint16_t(state));
        const Frame echo = slave.Read(8);
        QCOMPARE(echo, request);
        QVERIFY(sgpanel::JudgeReply(request, echo).Good());
        QVERIFY(sgpanel::CheckReply(request, echo));
    }

    // A broadcast is acted on but never answered; the next reply on the line is the read's own.
    QVERIFY(slave.Serve(Complete(sgpanel::BuildAddressChangeRequest("7"))));
    QCOMPARE(slave.registers()[0], std::uint16_t{7});
    QVERIFY(slave.Serve(Complete(sgpanel::BuildReadAllRequest("1"))));
    const Frame reply = slave.Read(33);
    QCOMPARE(reply.size(), std::size_t{33});
    QCOMPARE(reply[0], std::uint8_t{0x01});
    QCOMPARE(reply[1], std::uint8_t{0x03});
}

QTEST_GUILESS_MAIN(TstLibmodbus)
#include "tst_libmodbus.moc"
