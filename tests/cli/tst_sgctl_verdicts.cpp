// What sgctl says happened on the line is what happened: an echoing line with a slow module, a module
// that needs its pause after an address change, a unit that keeps talking, and replies that are no
// answer, each named for what came. Peers are sgsim, ScriptedPeer, or a peer written here on a
// pseudo-terminal from the Modbus rules; checksums from an independent CRC-16/MODBUS in python3.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <QByteArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "sim_process.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;
using namespace std::chrono_literals;

namespace {

QByteArray Bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

void Send(int fd, const QByteArray& bytes) {
    [[maybe_unused]] const ssize_t w = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The worked full reply's registers from unit 9.
const QByteArray Unit9Reply = Bytes(
    "09 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 F2 29");
// Unit 2 answering a read of one register: another master's traffic on the line.
const QByteArray Unit2Chatter = Bytes("02 03 02 00 0A 7C 43");

}  // namespace

class TstSgctlVerdicts : public QObject {
    Q_OBJECT
private slots:
    void slowModuleBehindTheEcho_data();
    void slowModuleBehindTheEcho();
    void broadcastPauseNeverCut();
    void chatterNeverStretchesTheWait_data();
    void chatterNeverStretchesTheWait();
    void strayByteDecidesNothing();
    void eachFaultNamesWhatCame_data();
    void eachFaultNamesWhatCame();
    void silenceBeforeEveryRequest_data();
    void pacedChatterDecidesNothing();
    void silenceBeforeEveryRequest();

private:
    QTemporaryDir work_;
};

// An adapter that hands every request back, and a module that answers 80 ms later: with --timeout 1000
// that is a reply, not "only its echo", and nothing is written while it is still coming.
void TstSgctlVerdicts::slowModuleBehindTheEcho_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("frames");
    QTest::newRow("output on") << QStringList{"output", "on"} << "output=on"
                               << QStringList{ReadOutputRequest(1), OutputRequest(1, 1)};
    QTest::newRow("read") << QStringList{"read"} << "pwm-volt=10.0" << QStringList{ReadAllRequest(1)};
}

void TstSgctlVerdicts::slowModuleBehindTheEcho() {
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QStringList, frames);
    SimProcess sim({"--line-echo", "--delay", "80"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run =
        Sgctl(QStringList{"--port", sim.Link(), "--timeout", "1000", "--trace"} + args, work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(out), qPrintable(run.out));
    QCOMPARE(run.Sent(), frames);
    // Each request reached the module whole: none was written over a reply still on the line.
    QCOMPARE(SimRequests(sim, int(frames.size())), frames);
}

// The module takes its new address and ignores requests for 80 ms while it stores it; the adapter echoes
// the broadcast at once. The whole pause of 100 ms is waited out, so the read at the new address finds it.
void TstSgctlVerdicts::broadcastPauseNeverCut() {
    PtyLine line;
    QVERIFY(line.Ok());
    std::atomic<int> ignored{0};
    line.Start([&] {
        QByteArray pending;
        auto movedAt = std::chrono::steady_clock::time_point{};
        int unit = 1;
        while (line.Receive(pending)) {
            while (pending.size() >= 8) {
                const QByteArray request = pending.left(8);
                pending.remove(0, 8);
                Send(line.Master(), request);  // the line's echo
                const auto now = std::chrono::steady_clock::now();
                if (request[0] == 0 && request[1] == 0x06) {
                    unit = static_cast<std::uint8_t>(request[5]);
                    movedAt = now;
                } else if (now - movedAt < 80ms) {
                    ++ignored;
                } else if (static_cast<std::uint8_t>(request[0]) == unit && unit == 9) {
                    Send(line.Master(), Unit9Reply);
                }
            }
        }
    });

    const Run run = Sgctl({"--port", line.Path(), "--timeout", "500", "address", "9"}, work_.path());
    line.Stop();

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains("address=9"), qPrintable(run.out));
    QCOMPARE(ignored.load(), 0);
}

// Another unit talks on the line and no module answers: the wait ends at its deadline from the write,
// and the message says what came. Before, each arrival restarted the wait until 1024 bytes had piled up.
void TstSgctlVerdicts::chatterNeverStretchesTheWait_data() {
    QTest::addColumn<QByteArray>("chatter");
    QTest::addColumn<int>("everyMs");
    QTest::addColumn<QString>("timeout");
    QTest::addColumn<QString>("message");
    QTest::newRow("unit 2's frame every 250 ms, --timeout 300")
        << Unit2Chatter << 250 << "300"
        << R"(no reply within 300 ms of the request: \d frames? from unit 2 (was|were) set aside)";
    QTest::newRow("one byte every 40 ms, --timeout 50")
        << Bytes("55") << 40 << "50"
        << R"(wrong length: \d\d? bytes? came, the reply has 33)";
}

void TstSgctlVerdicts::chatterNeverStretchesTheWait() {
    QFETCH(QByteArray, chatter);
    QFETCH(int, everyMs);
    QFETCH(QString, timeout);
    QFETCH(QString, message);
    PtyLine line;
    QVERIFY(line.Ok());
    line.Start([&] {
        while (true) {
            pollfd stop{line.StopSignal(), POLLIN, 0};
            if (::poll(&stop, 1, everyMs) != 0)
                return;
            Send(line.Master(), chatter);
        }
    });

    const Run run = Sgctl({"--port", line.Path(), "--timeout", timeout, "read"}, work_.path());
    line.Stop();

    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QRegularExpression(message)), qPrintable(run.err));
}

// An echoing adapter with no module, and one byte of noise before the first echo: the byte shows nothing
// of the line, so the output in the same batch is not taken as done from its own echo.
void TstSgctlVerdicts::strayByteDecidesNothing() {
    PtyLine line;
    QVERIFY(line.Ok());
    line.Start([&] {
        QByteArray pending;
        bool first = true;
        while (line.Receive(pending)) {
            while (pending.size() >= 8) {
                Send(line.Master(), std::exchange(first, false) ? Bytes("00") : pending.left(8));
                pending.remove(0, 8);
            }
        }
    });

    const Run run =
        Sgctl({"--port", line.Path(), "--timeout", "300", "batch"}, work_.path(), "read\noutput on\n");
    line.Stop();

    QCOMPARE(run.exitCode, 1);
    const QStringList results = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(results.size(), 2);
    QVERIFY2(results[0].startsWith("error: "), qPrintable(results[0]));
    QVERIFY2(results[1].startsWith("error: ") && results[1].contains("only the line's echo"),
             qPrintable(results[1]));
}

// Replies that are no answer to the read, each told for what it is, with every byte counted.
void TstSgctlVerdicts::eachFaultNamesWhatCame_data() {
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("13 registers where 14 were asked")
        << QStringList{"01031A0064000003E800320000000A000A003201F40190003200010001B862"}
        << QStringList{"read"} << "a short reply: 13 of the 14 registers asked came";
    QTest::newRow("5 registers where 14 were asked")
        << QStringList{"01030A00F0000249F00064EA6043A9"} << QStringList{"read"}
        << "a short reply: 5 of the 14 registers asked came";
    QTest::newRow("a reply from unit 2 alone")
        << QStringList{"020302000A7C43"} << QStringList{"--timeout", "300", "read"}
        << "1 frame from unit 2 was set aside";
    // The line's echo of the read of register 13 and one byte more: all nine bytes named.
    QTest::newRow("a copy and one byte")
        << QStringList{"0103000D000115C900"} << QStringList{"--timeout", "300", "output", "on"}
        << "9 bytes came: the line's echo of the request, then 1 byte where the reply has 7";
}

void TstSgctlVerdicts::eachFaultNamesWhatCame() {
    QFETCH(QStringList, replies);
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QStringList hex;
    for (const QString& r : replies) hex << QString(r).remove(QLatin1Char(' '));
    ScriptedPeer peer(hex);
    QVERIFY(peer.Ok());

    const Run run = Sgctl(QStringList{"--port", peer.Path()} + args, work_.path());

    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY2(!run.err.contains("stayed silent"), qPrintable(run.err));
}

// Modbus RTU keeps at least 3.5 character times of silence between frames: 3.5 x 10 bits / 9600 baud =
// 3.646 ms, a fixed 1.75 ms above 19200. sgsim --gaps measures, for every request, the time from the end
// of its own last write (the reply, or the echo) to the request's first byte; every command that asks
// more than once keeps it before each request.
void TstSgctlVerdicts::silenceBeforeEveryRequest_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<double>("silenceMs");
    const double at9600 = 3.5 * 10 / 9600 * 1000;
    QTest::newRow("batch of reads at 9600")
        << QStringList{} << QStringList{"batch"} << QByteArray("read\nread\nread\nread\n") << at9600;
    QTest::newRow("set --verify at 9600") << QStringList{} << QStringList{"set", "--verify", "pwm-volt=12.5"}
                                          << QByteArray() << at9600;
    QTest::newRow("output on, the read of register 13 first, at 9600")
        << QStringList{} << QStringList{"output", "on"} << QByteArray() << at9600;
    QTest::newRow("scan at 9600") << QStringList{"--addr", "2"} << QStringList{"scan", "--addrs", "1-4"}
                                  << QByteArray() << at9600;
    QTest::newRow("echoing line, batch at 9600")
        << QStringList{"--line-echo"} << QStringList{"batch"} << QByteArray("read\nread\nread\n") << at9600;
    QTest::newRow("batch at 38400: the fixed 1.75 ms")
        << QStringList{} << QStringList{"--baud", "38400", "batch"}
        << QByteArray("read\nread\nread\n") << 1.75;
}

void TstSgctlVerdicts::silenceBeforeEveryRequest() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(double, silenceMs);
    SimProcess sim(QStringList{"--gaps"} + simArgs);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl(QStringList{"--port", sim.Link(), "--timeout", "1000"} + args, work_.path(), input);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Stopped, the simulator has traced every request.
    QCOMPARE(sim.Stop(), 0);

    QStringList gaps;
    int requests = 0;  // that follow a write of the simulator's, whose gap it can measure
    bool written = false;
    for (const QString& line : sim.Trace()) {
        if (line.startsWith(QLatin1String("gap ")))
            gaps << line;
        requests += written && line.startsWith(QLatin1String("rx ")) ? 1 : 0;
        written = written || line.startsWith(QLatin1String("tx "));
    }
    QVERIFY2(requests >= 1 && gaps.size() == requests, qPrintable(sim.Trace().join('\n')));
    for (const QString& gap : gaps) {
        const double ms = gap.section(' ', 1, 1).toDouble();
        QVERIFY2(ms >= silenceMs, qPrintable(gap + " is less than the line's silence"));
    }
}

// A line paced at 9600 baud (a byte every 1.04 ms), where unit 2 answers another master every 16 ms: its
// frames lie before, between and behind the module's replies, and one may be under way when a request is
// due. Every read of the module at unit 1 is good; a silent address is silence, never a wrong length.
void TstSgctlVerdicts::pacedChatterDecidesNothing() {
    PtyLine line;
    QVERIFY(line.Ok());
    line.Start([&line] {
        using Clock = std::chrono::steady_clock;
        const auto byteTime = std::chrono::microseconds(1'000'000 * 10 / 9600);
        QByteArray queue;  // bytes waiting for the line, whole frames one after the other
        QByteArray pending;
        auto nextByte = Clock::now();
        auto nextChatter = Clock::now();
        bool replyDue = false;
        auto replyAt = Clock::now();
        const QByteArray reply = Bytes(
            "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 "
            "ED");
        const QByteArray readAll = Bytes("01 03 00 00 00 0E C4 0E");
        for (;;) {
            pollfd fds[2] = {{line.Master(), POLLIN, 0}, {line.StopSignal(), POLLIN, 0}};
            if (::poll(fds, 2, 0) < 0 || fds[1].revents != 0)
                return;
            if (fds[0].revents != 0) {
                char buffer[256];
                const ssize_t n = ::read(line.Master(), buffer, sizeof buffer);
                if (n > 0)
                    pending.append(buffer, n);
            }
            while (pending.size() >= 8) {
                if (pending.left(8) == readAll) {
                    replyDue = true;
                    replyAt = Clock::now() + 2ms;
                }
                pending.remove(0, 8);
            }
            const auto now = Clock::now();
            if (replyDue && now >= replyAt) {
                queue += reply;
                replyDue = false;
            }
            if (now >= nextChatter) {
                queue += Unit2Chatter;
                nextChatter += 16ms;
            }
            if (!queue.isEmpty() && now >= nextByte) {
                Send(line.Master(), queue.left(1));
                queue.remove(0, 1);
                nextByte = std::max(nextByte + byteTime, now);
            } else if (queue.isEmpty()) {
                nextByte = std::max(nextByte, now);
            }
            std::this_thread::sleep_for(50us);
        }
    });
    QByteArray input;
    for (int i = 0; i < 10; ++i) input += "read\n";
    input += "--addr 9 read\n";
    const Run run = Sgctl({"--port", line.Path(), "--timeout", "300", "batch"}, work_.path(), input);
    line.Stop();
    const QStringList results = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(results.size(), 11);
    for (int i = 0; i < 10; ++i)
        QVERIFY2(results[i].startsWith("pwm-volt=10.0"), qPrintable(results[i]));
    QVERIFY2(results[10].contains("no reply within 300 ms"), qPrintable(results[10]));
    QVERIFY2(!results[10].contains("wrong length"), qPrintable(results[10]));
}

QTEST_GUILESS_MAIN(TstSgctlVerdicts)
#include "tst_sgctl_verdicts.moc"
