// scan against several simulated modules on one line: two at 9600 baud on their own pseudo-terminals and
// one on a device line (a socat pair of terminals, which keeps termios) at 19200 baud, all joined by a
// bus that hands the master's bytes only to the modules at the rate the master's port is set to.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "pty_ends.h"
#include "sim_process.h"
#include "terminal_pair.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;
using sgpanel::e2e::TerminalPair;
using namespace std::chrono_literals;

namespace {

// CRC-16/MODBUS from the Modbus rules: polynomial 0xA001 reflected, start 0xFFFF, low byte first.
QByteArray Sealed(QByteArray frame) {
    quint16 crc = 0xFFFF;
    for (const char c : frame) {
        crc ^= static_cast<quint8>(c);
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

// The worked full read reply, from `unit`.
QByteArray FullReplyFrom(int unit) {
    QByteArray body = QByteArray::fromHex("03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 "
                                          "00 01 00 01 00 00");
    body.prepend(char(unit));
    return Sealed(body);
}

// A peer served from a thread on `line`: `answer` is called with each whole 8-byte request and the time
// it came, and returns what to write and when; `tick`, when set, runs every millisecond or so (another
// unit's traffic).
struct Timed {
    QByteArray bytes;
    std::chrono::steady_clock::time_point at;
};
void ServeTimed(PtyLine& line, std::function<std::optional<Timed>(const QByteArray&)> answer,
                std::function<void()> tick = {}) {
    line.Start([&line, answer, tick] {
        QByteArray pending;
        std::vector<Timed> due;
        for (;;) {
            pollfd fds[2] = {{line.Master(), POLLIN, 0}, {line.StopSignal(), POLLIN, 0}};
            if (::poll(fds, 2, 1) < 0 || fds[1].revents != 0)
                return;
            if (fds[0].revents != 0) {
                char buffer[512];
                const ssize_t n = ::read(line.Master(), buffer, sizeof buffer);
                if (n > 0)
                    pending.append(buffer, n);
            }
            while (pending.size() >= 8) {
                if (auto reply = answer(pending.left(8)))
                    due.push_back(*reply);
                pending.remove(0, 8);
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = due.begin(); it != due.end();) {
                if (it->at <= now) {
                    [[maybe_unused]] const ssize_t w =
                        ::write(line.Master(), it->bytes.constData(), size_t(it->bytes.size()));
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            if (tick)
                tick();
        }
    });
}

// A line paced at 9600 baud toward sgctl, as a real line carries the peer's frames: whole frames one after
// the other, a byte every 10 bit times. Every byte either way is stamped with the peer's clock: when each
// of sgctl's bytes came, and when each byte of every answer went out. `chatter`, when given, is another
// unit's frame put on the line every 16 ms.
using Clock = std::chrono::steady_clock;
constexpr auto ByteTime9600 = std::chrono::microseconds(1'000'000 * 10 / 9600);
// 3.5 characters of 10 bits at 9600 baud: the silence Modbus RTU keeps between frames.
constexpr auto Silence9600 = std::chrono::microseconds(35'000'000 / 9600);
// A gap this long inside a frame the peer sends is close to the line's silence, which ends a frame.
constexpr auto PaceBroken = 3ms;
struct PacedStamps {
    std::vector<Clock::time_point> heard;                 // each byte from sgctl, as it came
    std::vector<std::vector<Clock::time_point>> answers;  // each answer's bytes, as they went out
    QList<QByteArray> requests;                           // each 8-byte request, in order
    bool paceBroken = false;  // the peer was kept from running and left a PaceBroken gap inside a frame
};
using Answer = std::function<std::optional<Timed>(const QByteArray&)>;
void ServePaced(PtyLine& line, PacedStamps& stamps, Answer answer, QByteArray chatter = {}) {
    line.Start([&line, &stamps, answer, chatter] {
        struct Out {
            QByteArray bytes;
            int answer;  // its index in stamps.answers; -1 for the other unit's frames
            std::optional<Clock::time_point> lastByte;
        };
        std::deque<Out> queue;
        QByteArray pending;
        std::vector<Timed> due;
        auto nextByte = Clock::now();
        auto nextChatter = Clock::now();
        for (;;) {
            pollfd fds[2] = {{line.Master(), POLLIN, 0}, {line.StopSignal(), POLLIN, 0}};
            if (::poll(fds, 2, 0) < 0 || fds[1].revents != 0)
                return;
            if (fds[0].revents != 0) {
                char buffer[256];
                const ssize_t n = ::read(line.Master(), buffer, sizeof buffer);
                const auto came = Clock::now();
                for (ssize_t i = 0; i < n; ++i) stamps.heard.push_back(came);
                if (n > 0)
                    pending.append(buffer, n);
            }
            while (pending.size() >= 8) {
                stamps.requests << pending.left(8);
                if (auto reply = answer(pending.left(8)))
                    due.push_back(*reply);
                pending.remove(0, 8);
            }
            const auto now = Clock::now();
            for (auto it = due.begin(); it != due.end();) {
                if (it->at <= now) {
                    stamps.answers.emplace_back();
                    queue.push_back({it->bytes, int(stamps.answers.size()) - 1, {}});
                    it = due.erase(it);
                } else {
                    ++it;
                }
            }
            if (!chatter.isEmpty() && now >= nextChatter) {
                queue.push_back({chatter, -1, {}});
                nextChatter += 16ms;
            }
            if (queue.empty()) {
                nextByte = std::max(nextByte, now);
            } else if (now >= nextByte) {
                Out& front = queue.front();
                [[maybe_unused]] const ssize_t w = ::write(line.Master(), front.bytes.constData(), 1);
                const auto sent = Clock::now();
                if (front.lastByte && sent - *front.lastByte >= PaceBroken)
                    stamps.paceBroken = true;
                front.lastByte = sent;
                if (front.answer >= 0)
                    stamps.answers[std::size_t(front.answer)].push_back(sent);
                front.bytes.remove(0, 1);
                if (front.bytes.isEmpty())
                    queue.pop_front();
                nextByte += ByteTime9600;
            }
            std::this_thread::sleep_for(50us);
        }
    });
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// A scan of addresses 1 … `addresses` at 9600 baud with a --timeout of 300 ms over a paced line served by
// `answer` (and `chatter`), timed from outside. A run in which the peer was kept from running and broke a
// frame of its own in two shows nothing of sgctl's: it is run again, up to three times. No value when no
// run kept the pace.
struct PacedRun {
    Run run;
    PacedStamps stamps;
    double tookMs = 0;
};
std::optional<PacedRun> ScanPaced(int addresses, const Answer& answer, const QByteArray& chatter,
                                  const QString& workDir) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        PacedRun paced;
        PtyLine line;
        if (!line.Ok())
            return std::nullopt;
        ServePaced(line, paced.stamps, answer, chatter);
        QElapsedTimer clock;
        clock.start();
        paced.run = Sgctl(
            {"--port", line.Path(), "--timeout", "300", "scan", "--addrs", "1-" + QString::number(addresses)},
            workDir);
        paced.tookMs = double(clock.nsecsElapsed()) / 1e6;
        line.Stop();
        if (!paced.stamps.paceBroken)
            return paced;
        qInfo("run %d: the peer was kept from running and broke a frame in two; run again", attempt);
    }
    return std::nullopt;
}

int Requests(SimProcess& sim, int atLeast) {
    return static_cast<int>(SimRequests(sim, atLeast).size());
}

// How often the requests a module heard (at least `atLeast` of them) asked its own address.
int AskedOwn(SimProcess& sim, int unit, int atLeast) {
    return static_cast<int>(SimRequests(sim, atLeast).count(ReadAllRequest(unit)));
}

}  // namespace

class TstSgctlScan : public QObject {
    Q_OBJECT
private slots:
    void findsEveryModuleAtItsAddressAndRate();
    void jsonOnePerModule();
    void findsSlowModules_data();
    void findsSlowModules();
    void nothingFound();
    void oneRecordOnALineOfNoRate();
    void progressOnATerminal();
    void garbledLateBytesAskedAgain();
    void otherUnitsTrafficIsNoLateAnswer();
    void slowModuleOnAPacedLine_data();
    void slowModuleOnAPacedLine();
    void otherUnitOnAPacedLine();

private:
    QTemporaryDir work_;
};

void TstSgctlScan::findsEveryModuleAtItsAddressAndRate() {
    SimProcess three({"--addr", "3"});
    SimProcess twoHundred({"--addr", "200", "--regs", "240,2,18928"});
    TerminalPair pair;
    QVERIFY(pair.Ready());
    SimProcess seven({"--addr", "7", "--baud", "19200"}, pair.A());
    for (SimProcess* sim : {&three, &twoHundred, &seven}) QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    Bus bus({{three.Link(), 9600}, {twoHundred.Link(), 9600}, {pair.B(), 19200}});
    QVERIFY(bus.Ok());

    // --timeout: a loaded machine may keep a module from answering within the scan's own window.
    const Run run = Sgctl({"--port", bus.Path(), "--timeout", "400", "scan", "--addrs", "2-4,6-8,199-201",
                           "--bauds", "9600,19200"},
                          work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY2(lines[0].startsWith("address 3 at 9600 baud: pwm-volt=10.0 pwm-freq=1000 "),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("address 200 at 9600 baud: pwm-volt=24.0 pwm-freq=150000 "),
             qPrintable(lines[1]));
    QVERIFY2(lines[2].startsWith("address 7 at 19200 baud: pwm-volt=10.0 "), qPrintable(lines[2]));
    QVERIFY2(lines[2].contains(" baud=19200 "), qPrintable(lines[2]));
    QVERIFY2(lines[3].startsWith("3 modules found in "), qPrintable(lines[3]));
    QVERIFY2(lines[3].endsWith(" s (9 addresses at 9600,19200 baud)"), qPrintable(lines[3]));
    // Each module heard the requests of its own rate only, one per address.
    QCOMPARE(Requests(three, 9), 9);
    QCOMPARE(Requests(twoHundred, 9), 9);
    QCOMPARE(Requests(seven, 9), 9);
    QVERIFY2(seven.Trace().filter("rx 07 03 00 00 00 0E").size() == 1, qPrintable(seven.Trace().join('\n')));
}

void TstSgctlScan::jsonOnePerModule() {
    SimProcess three({"--addr", "3"});
    SimProcess five({"--addr", "5", "--regs", "55"});
    for (SimProcess* sim : {&three, &five}) QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    Bus bus({{three.Link(), 9600}, {five.Link(), 9600}});
    QVERIFY(bus.Ok());

    const Run run =
        Sgctl({"--port", bus.Path(), "--timeout", "400", "--json", "--trace", "scan", "--addrs", "1-6"},
              work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QStringList frames;
    for (int unit = 1; unit <= 6; ++unit) frames << ReadAllRequest(unit);
    QCOMPARE(run.Sent(), frames);
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QList<int> addresses;
    for (const QString& line : lines) {
        QJsonParseError error{};
        const QJsonObject module = QJsonDocument::fromJson(line.toUtf8(), &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(module.value("line-baud").toString(), QStringLiteral("9600"));
        QCOMPARE(module.value("fields").toObject().size(), 13);
        addresses << module.value("address").toInt();
    }
    QCOMPARE(addresses, (QList<int>{3, 5}));
    QCOMPARE(QJsonDocument::fromJson(lines[1].toUtf8())
                 .object()
                 .value("fields")
                 .toObject()
                 .value("pwm-volt")
                 .toString(),
             QStringLiteral("5.5"));
    // The count and the time go to standard error, so standard output stays one object per line.
    QVERIFY2(run.err.contains("2 modules found in "), qPrintable(run.err));
}

// The scan finds every module a read finds with the same --timeout, however late it answers within it:
// the first pass gives each address the request's line time and a prompt module's 30 ms turnaround, and
// every address whose bytes came late is asked again with the whole --timeout. Behind 16 ms bursts (a USB
// adapter's latency timer) too. Each module is one record. The prompt module is asked once: its reply
// begins within the turnaround, so the first pass takes it (a deadline without the turnaround, the
// request's line time alone, is shorter than its 5 ms at 9600 and 115200 baud).
void TstSgctlScan::findsSlowModules_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("burst");
    for (const int baud : {4800, 9600, 115200}) {
        QTest::addRow("%d baud", baud) << baud << 0;
        QTest::addRow("%d baud, 16 ms bursts", baud) << baud << 16;
    }
}

void TstSgctlScan::findsSlowModules() {
    QFETCH(int, baud);
    QFETCH(int, burst);
    const QStringList burstArgs = burst > 0 ? QStringList{"--burst", QString::number(burst)} : QStringList{};
    const QString rate = QString::number(baud);
    // Far apart, so no two replies are on the line at once.
    SimProcess prompt(QStringList{"--addr", "2", "--delay", "5"} + burstArgs);
    SimProcess forty(QStringList{"--addr", "6", "--delay", "40"} + burstArgs);
    SimProcess ninety(QStringList{"--addr", "11", "--delay", "90"} + burstArgs);
    SimProcess slowest(QStringList{"--addr", "16", "--delay", "200"} + burstArgs);
    for (SimProcess* sim : {&prompt, &forty, &ninety, &slowest})
        QVERIFY2(sim->Ready(), qPrintable(sim->Errors()));
    Bus bus({{prompt.Link(), baud}, {forty.Link(), baud}, {ninety.Link(), baud}, {slowest.Link(), baud}});
    QVERIFY(bus.Ok());

    // The read finds the slowest with the --timeout of 300 ms: so must the scan, with sgctl's own 300 ms.
    const Run read = Sgctl({"--port", bus.Path(), "--baud", rate, "--timeout", "300", "--addr", "16", "read"},
                           work_.path());
    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    const Run run = Sgctl({"--port", bus.Path(), "--baud", rate, "scan", "--addrs", "1-20"}, work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
    QStringList found;
    for (const QString& line : run.out.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("address "))
            found << line.section(QLatin1String(" baud:"), 0, 0);
    }
    found.sort();
    QCOMPARE(found, (QStringList{"address 11 at " + rate, "address 16 at " + rate, "address 2 at " + rate,
                                 "address 6 at " + rate}));
    QVERIFY2(run.out.contains("4 modules found in "), qPrintable(run.out));
    QCOMPARE(AskedOwn(prompt, 2, 20), 1);
    // A slow module is asked once in the first pass and once with the whole --timeout, never more (at
    // 4800 baud the first pass's wait, 47 ms, already takes the 40 ms module).
    const int fortyAsked = AskedOwn(forty, 6, 20);
    QVERIFY2(fortyAsked == 1 || fortyAsked == 2, qPrintable(QString::number(fortyAsked)));
    QCOMPARE(AskedOwn(ninety, 11, 20), 2);
    QCOMPARE(AskedOwn(slowest, 16, 21), 1 + 2);
}

void TstSgctlScan::nothingFound() {
    SimProcess sim({"--addr", "3"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl({"--port", sim.Link(), "scan", "--addrs", "10-12"}, work_.path());
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.startsWith("0 modules found in "), qPrintable(run.out));
}

// A pseudo-terminal passes bytes at any rate, so a module on one answers at every rate asked: it is one
// module, one record, with the rates it answered at.
void TstSgctlScan::oneRecordOnALineOfNoRate() {
    SimProcess sim({"--addr", "2"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run run = Sgctl(
        {"--port", sim.Link(), "--timeout", "400", "scan", "--addrs", "1-3", "--bauds", "9600,19200,38400"},
        work_.path());
    const Run json =
        Sgctl({"--port", sim.Link(), "--timeout", "400", "--json", "scan", "--addrs", "2", "--bauds", "all"},
              work_.path());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith("address 2 at 9600,19200,38400 baud: pwm-volt=10.0 "), qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith("1 module found in "), qPrintable(lines[1]));
    QVERIFY2(json.exitCode == 0, qPrintable(json.err));
    const QStringList objects = json.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(objects.size(), 1);
    const QJsonObject module = QJsonDocument::fromJson(objects[0].toUtf8()).object();
    QCOMPARE(module.value("line-baud").toString(), QStringLiteral("4800"));
    QCOMPARE(module.value("line-bauds").toArray().size(), 6);
}

// A long scan says where it is on standard error when that is a terminal (a pseudo-terminal here), and
// still ends with its count on standard output.
void TstSgctlScan::progressOnATerminal() {
    SimProcess sim({"--addr", "2"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const sgpanel::test::Pty terminal;
    QVERIFY(terminal.Ok());
    QProcess sgctl;
    sgctl.setWorkingDirectory(work_.path());
    sgctl.setStandardErrorFile(QString::fromStdString(terminal.Path()));
    sgctl.start(QStringLiteral(SGCTL_PATH), {"--port", sim.Link(), "scan", "--addrs", "1-3"});
    QVERIFY(sgctl.waitForFinished(60000));
    QCOMPARE(sgctl.exitCode(), 0);
    QVERIFY(sgctl.readAllStandardOutput().contains("1 module found in "));
    const std::vector<std::uint8_t> bytes = terminal.Drain(200ms);
    const QByteArray shown(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    QVERIFY2(shown.contains("scanning 9600 baud, address 3"), shown.constData());
}

// A module at address 3 answers its first read 60 ms late, past the first pass's turnaround, and damaged
// (a reply cut on the line): the garbled bytes point to every address asked within the --timeout before
// them, so address 3 is asked again with the whole --timeout, answers whole, and is found.
void TstSgctlScan::garbledLateBytesAskedAgain() {
    PtyLine line;
    QVERIFY(line.Ok());
    std::atomic<int> asked3{0};
    QByteArray damaged = FullReplyFrom(3);
    damaged[10] = char(damaged[10] ^ 0x40);
    ServeTimed(line, [&](const QByteArray& request) -> std::optional<Timed> {
        if (request != QByteArray::fromHex(ReadAllRequest(3).toLatin1()))
            return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (asked3++ == 0)
            return Timed{damaged, now + 60ms};
        return Timed{FullReplyFrom(3), now + 2ms};
    });
    const Run run = Sgctl({"--port", line.Path(), "--timeout", "300", "scan", "--addrs", "1-6"}, work_.path());
    line.Stop();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains("address 3 at 9600 baud: pwm-volt=10.0"), qPrintable(run.out));
    QCOMPARE(asked3.load(), 2);
}

// Another unit writes its output register every 16 ms (a write's reply, from unit 2, which no read of the
// scan asked). Its frames are no address answering late: no "answered, but later" and no error line, and
// the module at address 3 is found.
void TstSgctlScan::otherUnitsTrafficIsNoLateAnswer() {
    PtyLine line;
    QVERIFY(line.Ok());
    const QByteArray unit2 = QByteArray::fromHex("02 06 00 0D 00 01 D9 FA");
    auto next = std::chrono::steady_clock::now();
    ServeTimed(
        line,
        [&](const QByteArray& request) -> std::optional<Timed> {
            if (request != QByteArray::fromHex(ReadAllRequest(3).toLatin1()))
                return std::nullopt;
            return Timed{FullReplyFrom(3), std::chrono::steady_clock::now() + 2ms};
        },
        [&line, unit2, next]() mutable {
            if (std::chrono::steady_clock::now() < next)
                return;
            [[maybe_unused]] const ssize_t w = ::write(line.Master(), unit2.constData(), size_t(unit2.size()));
            next += 16ms;
        });
    const Run run = Sgctl({"--port", line.Path(), "--timeout", "300", "scan", "--addrs", "1-5"}, work_.path());
    line.Stop();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains("address 3 at 9600 baud: pwm-volt=10.0"), qPrintable(run.out));
    QVERIFY2(run.out.contains("1 module found"), qPrintable(run.out));
    QVERIFY2(!run.err.contains("address"), qPrintable(run.err));
}

// A module at address 5 answers every read 200 ms late or more on a line paced at 9600 baud, far past the
// first pass's turnaround: its reply comes while the scan is some addresses further on. The scan lets that
// frame finish (no request of its own is written into it, and the line's silence is kept behind it), names
// address 5 by it, asks it again with the whole --timeout and finds it. A slow module adds at most one
// --timeout: the scan keeps within the time of a scan of silent addresses (each the request's line time
// and the 30 ms turnaround), the --timeout for the last addresses' late bytes, and one --timeout more.
// The rows put the reply's first byte at other points of a later address's wait.
void TstSgctlScan::slowModuleOnAPacedLine_data() {
    QTest::addColumn<int>("delay");
    for (const int ms : {200, 210, 220, 230}) QTest::addRow("answering after %d ms", ms) << ms;
}

void TstSgctlScan::slowModuleOnAPacedLine() {
    QFETCH(int, delay);
    const QByteArray read5 = QByteArray::fromHex(ReadAllRequest(5).toLatin1());
    constexpr int Addresses = 30;
    const std::optional<PacedRun> paced = ScanPaced(
        Addresses,
        [&](const QByteArray& request) -> std::optional<Timed> {
            if (request != read5)
                return std::nullopt;
            return Timed{FullReplyFrom(5), Clock::now() + std::chrono::milliseconds(delay)};
        },
        {}, work_.path());
    if (!paced)
        QSKIP("the peer could not keep a 9600 baud line's pace on this machine");
    const Run& run = paced->run;
    const PacedStamps& stamps = paced->stamps;
    const double tookMs = paced->tookMs;
    // The silence before a request lies within the turnaround of the address before it.
    const double requestMs = 8 * Ms(ByteTime9600);
    const double limitMs = Addresses * (requestMs + 30) + 300;
    const double boundMs = limitMs + 300;
    qInfo(
        "scan of %d addresses with a module answering after %d ms: %.0f ms; a scan of silent addresses "
        "%d x (%.1f + 30 ms) + the last --timeout 300 ms = %.0f ms, + one --timeout = %.0f ms",
        Addresses, delay, tookMs, Addresses, requestMs, limitMs, boundMs);

    QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains("address 5 at 9600 baud: pwm-volt=10.0"), qPrintable(run.out));
    QVERIFY2(run.out.contains("1 module found"), qPrintable(run.out));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QCOMPARE(stamps.requests.count(read5), 2);
    QCOMPARE(int(stamps.answers.size()), 2);
    for (const auto& reply : stamps.answers) {
        QCOMPARE(int(reply.size()), 33);
        // A request that began before the reply's first byte could reach sgctl was the module's own
        // collision, not sgctl's: one byte time is left for it.
        const auto from = reply.front() + ByteTime9600;
        const auto to = reply.back();
        int inside = 0;
        std::optional<Clock::time_point> next;
        for (const auto& at : stamps.heard) {
            inside += at > from && at <= to ? 1 : 0;
            if (at > to && !next)
                next = at;
        }
        const double gapMs = next ? Ms(*next - to) : -1;
        qInfo(
            "reply of 33 bytes from %.1f ms to %.1f ms into the run: %d request bytes came while it was "
            "on the line; the next request %.3f ms after its last byte",
            Ms(reply.front() - stamps.heard.front()), Ms(to - stamps.heard.front()), inside, gapMs);
        QVERIFY2(inside == 0, "a request was written into the module's reply");
        if (next)
            QVERIFY2(*next - to >= Silence9600, qPrintable(QString::number(gapMs) + " ms of silence only"));
    }
    // Generous for a loaded machine: the fault, eight addresses asked again with the whole --timeout,
    // adds 2.4 s.
    QVERIFY2(tookMs <= 1.3 * boundMs, qPrintable(QString::number(tookMs) + " ms"));
}

// Unit 2 answers another master every 16 ms on a line paced at 9600 baud: its frames take the line more
// than half the time, one is often under way when the scan's first-byte deadline comes, and the scan's
// requests wait for the line to fall silent. None of it is an address answering: no error line, the
// module at address 3 found, and every other address asked once.
void TstSgctlScan::otherUnitOnAPacedLine() {
    const QByteArray read3 = QByteArray::fromHex(ReadAllRequest(3).toLatin1());
    constexpr int Addresses = 40;
    const std::optional<PacedRun> paced = ScanPaced(
        Addresses,
        [&](const QByteArray& request) -> std::optional<Timed> {
            if (request != read3)
                return std::nullopt;
            return Timed{FullReplyFrom(3), Clock::now() + 2ms};
        },
        QByteArray::fromHex("02 06 00 0D 00 01 D9 FA"), work_.path());
    if (!paced)
        QSKIP("the peer could not keep a 9600 baud line's pace on this machine");
    const Run& run = paced->run;
    const double tookMs = paced->tookMs;
    qInfo("scan of %d addresses beside unit 2 every 16 ms: %.0f ms", Addresses, tookMs);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err + run.out));
    QVERIFY2(run.out.contains("address 3 at 9600 baud: pwm-volt=10.0"), qPrintable(run.out));
    QVERIFY2(run.out.contains("1 module found"), qPrintable(run.out));
    QVERIFY2(run.err.isEmpty(), qPrintable(run.err));
    QList<int> asked;
    for (const QByteArray& request : paced->stamps.requests) asked << quint8(request[0]);
    QList<int> each;
    for (int addr = 1; addr <= Addresses; ++addr) each << addr;
    QCOMPARE(asked, each);
}

QTEST_GUILESS_MAIN(TstSgctlScan)
#include "tst_sgctl_scan.moc"
