// scan against several simulated modules on one line: two at 9600 baud on their own pseudo-terminals and
// one on a device line (a socat pair of terminals, which keeps termios) at 19200 baud, all joined by a
// bus that hands the master's bytes only to the modules at the rate the master's port is set to.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QDeadlineTimer>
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

QTEST_GUILESS_MAIN(TstSgctlScan)
#include "tst_sgctl_scan.moc"
