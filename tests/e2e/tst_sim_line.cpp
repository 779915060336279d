// sgsim on its own, over a real pseudo-terminal: the bytes it answers with, byte for byte. Expected
// frames, checksums included, are the worked figures of the module's protocol or were computed with a
// separate CRC-16/MODBUS routine in Python, never with the panel's encoder.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <map>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "sim_process.h"
#include "terminal_pair.h"

using sgpanel::e2e::SimProcess;
using sgpanel::e2e::TerminalPair;

namespace {

// The spaces are there for reading and are stripped before decoding, so "01 03" becomes two bytes.
// Requests and expected answers both go through here with their checksums written out; nothing
// computes a checksum in this test.
QByteArray Bytes(const char* hex) {
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

// The panel's end of the line opened the plain POSIX way, raw 8N1.
class RawLine {
public:
    // O_NOCTTY keeps the line from becoming the test's controlling terminal. Raw mode matters
    // because the frames are binary: with the usual input translation the 0D of register 13 would
    // arrive as 0A, and echo would send the module's answers back to it. If the open fails, fd_
    // stays -1 and IsOpen() tells the caller.
    explicit RawLine(const QString& path) {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ >= 0) {
            termios tio{};
            tcgetattr(fd_, &tio);
            cfmakeraw(&tio);
            tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~RawLine() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool IsOpen() const { return fd_ >= 0; }
    // One write with no retry. A short write or an error (-1) differs from the size and gives
    // false, which the tests check with QVERIFY.
    bool Write(const QByteArray& bytes) {
        return ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    }
    // Everything that arrives until `count` bytes are in or the bound passes.
    QByteArray Read(qsizetype count, int timeoutMs = 5000) {
        // The count is a minimum, not a cap: one read takes up to 256 bytes, so surplus bytes that
        // come along are returned too. Each poll gets the time still left, which keeps the bound
        // on the whole call however many pieces arrive. On a timeout, an error or end of line the
        // caller gets what has come so far, possibly nothing, and notices by the size.
        QByteArray got;
        QDeadlineTimer deadline(timeoutMs);
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(deadline.remainingTime())) > 0) {
                char buffer[256];
                const ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                got.append(buffer, n);
            }
        }
        return got;
    }
    // Bytes already waiting, without waiting for more.
    QByteArray Pending() {
        // A zero timeout makes poll report only what is there now. An empty result therefore
        // proves silence only once the simulator is known to be done with the request, so callers
        // wait for a trace line first.
        QByteArray got;
        pollfd fd{fd_, POLLIN, 0};
        while (::poll(&fd, 1, 0) > 0) {
            char buffer[256];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            got.append(buffer, n);
        }
        return got;
    }

private:
    int fd_ = -1;
};

}  // namespace

// Qt Test runs each slot once per row of the _data slot that shares its name. The tests start a
// fresh simulator for every row, so a register, address or rate changed by one row is not seen by
// the next.
class tst_sim_line : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void unanswered_data();
    void unanswered();
    void burstDelivery();
    void replay();
    void survivesReopen();
    void deviceRate_data();
    void deviceRate();
    void stopsCleanly_data();
    void stopsCleanly();
    void refusesBadOptions_data();
    void refusesBadOptions();
};

void tst_sim_line::replies_data() {
    // The reply column holds everything expected on the line, including an echo where there is
    // one, because its size also decides how many bytes replies() waits for.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    // Writes 1 to register 13. A single-register write is confirmed by repeating the request, so
    // the same bytes serve as request and reply.
    const QByteArray echoOn = Bytes("01 06 00 0D 00 01 D9 C9");
    // 0E asks for 14 registers, hence 1C = 28 data bytes. The first is 00 64 = 100, and registers
    // 1 and 2 together hold 00 00 03 E8 = 1000.
    QTest::newRow("read-all -> the fourteen start registers")
        << QStringList{} << Bytes("01 03 00 00 00 0E C4 0E")
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 "
               "73 ED");
    // The frequency spans two registers, high word first: 2 * 65536 + 18928 = 150000, sent as 00
    // 02 49 F0.
    QTest::newRow("--regs 240,2,18928 -> read of registers 0 to 2")
        << QStringList{"--regs", "240,2,18928"} << Bytes("01 03 00 00 00 03 05 CB")
        << Bytes("01 03 06 00 F0 00 02 49 F0 F7 74");
    QTest::newRow("--addr 2 -> answered at 2")
        << QStringList{"--addr", "2"} << Bytes("02 03 00 00 00 01 84 39") << Bytes("02 03 02 00 64 FD AF");
    // Starts at register 13, which exists, but the count of 2 runs on to 14, which does not. The
    // whole read is refused, with the function code returned as 03 + 80 = 83.
    QTest::newRow("read past register 13 -> exception 02")
        << QStringList{} << Bytes("01 03 00 0D 00 02 55 C8") << Bytes("01 83 02 C0 F1");
    QTest::newRow("read of 0 registers -> exception 03")
        << QStringList{} << Bytes("01 03 00 00 00 00 45 CA") << Bytes("01 83 03 01 31");
    // 7E is 126, one more than Modbus allows in a read. The range also runs past register 13, so
    // the expected 03 instead of 02 fixes the order: the count is judged before the addresses.
    QTest::newRow("read of 126 registers -> exception 03")
        << QStringList{} << Bytes("01 03 00 00 00 7E C5 EA") << Bytes("01 83 03 01 31");
    QTest::newRow("write of register 14 -> exception 02")
        << QStringList{} << Bytes("01 06 00 0E 00 01 29 C9") << Bytes("01 86 02 C3 A1");
    QTest::newRow("input registers (function 4) -> exception 02")
        << QStringList{} << Bytes("01 04 00 00 00 01 31 CA") << Bytes("01 84 02 C2 C1");
    QTest::newRow("output on -> echo") << QStringList{} << echoOn << echoOn;
    // A multiple write is answered with the start register and the count only, not with the data.
    QTest::newRow("write of registers 1 and 2 -> count reply")
        << QStringList{} << Bytes("01 10 00 01 00 02 04 00 02 49 F0 A4 77")
        << Bytes("01 10 00 01 00 02 10 08");
    // The same frame is sent here and in the next row. Without --strict the value 2 is accepted
    // for register 13; with it the value is refused.
    QTest::newRow("output 2 without --strict -> echo")
        << QStringList{} << Bytes("01 06 00 0D 00 02 99 C8") << Bytes("01 06 00 0D 00 02 99 C8");
    QTest::newRow("--strict output 2 -> exception 03")
        << QStringList{"--strict"} << Bytes("01 06 00 0D 00 02 99 C8") << Bytes("01 86 03 02 61");
    // F1 is 241 tenths of a volt, one step over the limit; the next row sends F0 = 240, the
    // highest value accepted.
    QTest::newRow("--strict 24.1 V -> exception 03")
        << QStringList{"--strict"} << Bytes("01 06 00 00 00 F1 48 4E") << Bytes("01 86 03 02 61");
    QTest::newRow("--strict 24.0 V -> echo")
        << QStringList{"--strict"} << Bytes("01 06 00 00 00 F0 89 8E") << Bytes("01 06 00 00 00 F0 89 8E");
    QTest::newRow("--strict 150000 Hz -> count reply")
        << QStringList{"--strict"} << Bytes("01 10 00 01 00 02 04 00 02 49 F0 A4 77")
        << Bytes("01 10 00 01 00 02 10 08");
    // 00 02 49 F1 is 150001. The low word alone would tell nothing, so the limit has to be checked
    // on both registers taken together. The error function code is 10 + 80 = 90.
    QTest::newRow("--strict 150001 Hz -> exception 03")
        << QStringList{"--strict"} << Bytes("01 10 00 01 00 02 04 00 02 49 F1 65 B7")
        << Bytes("01 90 03 0C 01");
    QTest::newRow("--exception 4 -> exception 04 to a read")
        << QStringList{"--exception", "4"} << Bytes("01 03 00 00 00 0E C4 0E") << Bytes("01 83 04 40 F3");
    // The last byte has all its bits inverted, C9 to 36; the rest of the echo is intact.
    QTest::newRow("--corrupt -> echo with its checksum damaged")
        << QStringList{"--corrupt"} << echoOn << Bytes("01 06 00 0D 00 01 D9 36");
    // The answer comes in parts, so this row also relies on Read() gathering until the full size
    // is in. The 150 ms here and the 300 ms of the next row stay well under its 5 s bound.
    QTest::newRow("--split 150 -> the whole echo") << QStringList{"--split", "150"} << echoOn << echoOn;
    QTest::newRow("--delay 300 -> the whole echo") << QStringList{"--delay", "300"} << echoOn << echoOn;
    // Unit 0 addresses every module, and a broadcast write to register 0 sets the module's
    // address, here to 2. Such a write normally gets no answer; this option has it echoed.
    QTest::newRow("--echo-broadcast -> address change echoed")
        << QStringList{"--echo-broadcast"} << Bytes("00 06 00 00 00 02 09 DA")
        << Bytes("00 06 00 00 00 02 09 DA");

    // The line's echo comes first, the module's answer after it.
    const QByteArray readAll = Bytes("01 03 00 00 00 0E C4 0E");
    QTest::newRow("--line-echo read-all -> the request, then the fourteen registers")
        << QStringList{"--line-echo"} << readAll
        << readAll +
               Bytes(
                   "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 "
                   "00 00 73 ED");
    // Two identical frames, 16 bytes in all: the line's echo and the module's own confirmation
    // cannot be told apart by content.
    QTest::newRow("--line-echo output on -> the request twice")
        << QStringList{"--line-echo"} << echoOn << echoOn + echoOn;
    QTest::newRow("--line-echo write of registers 1 and 2 -> the request, then the count reply")
        << QStringList{"--line-echo"} << Bytes("01 10 00 01 00 02 04 00 02 49 F0 A4 77")
        << Bytes("01 10 00 01 00 02 04 00 02 49 F0 A4 77 01 10 00 01 00 02 10 08");
    // Here the reply equals the request. With --line-echo in the arguments, that is how replies()
    // knows to wait for an "echo " trace line, as no "tx " line is to be expected.
    QTest::newRow("--line-echo --silent -> only the echo")
        << QStringList{"--line-echo", "--silent"} << readAll << readAll;
    QTest::newRow("--line-echo address change -> only the echo: no module answers a broadcast")
        << QStringList{"--line-echo"} << Bytes("00 06 00 00 00 02 09 DA") << Bytes("00 06 00 00 00 02 09 DA");
    QTest::newRow("--line-echo request for unit 2 -> only the echo")
        << QStringList{"--line-echo"} << Bytes("02 03 00 00 00 0E C4 3D") << Bytes("02 03 00 00 00 0E C4 3D");
    QTest::newRow("--line-echo --burst 20 read of register 0 -> echo and answer")
        << QStringList{"--line-echo", "--burst", "20"} << Bytes("01 03 00 00 00 01 84 0A")
        << Bytes("01 03 00 00 00 01 84 0A 01 03 02 00 64 B9 AF");
}

// Starts the simulator with the row's options, sends one request and compares the answer, then
// checks that nothing follows it. An answer that is too short fails after Read()'s 5 s bound.
void tst_sim_line::replies() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    SimProcess sim(args);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    RawLine line(sim.Link());
    QVERIFY(line.IsOpen());
    QVERIFY(line.Write(request));
    // Compared as spaced hex so that a failure prints readable frames. Surplus bytes that arrive
    // together with the reply already fail here; later ones are caught by Pending() below.
    QCOMPARE(line.Read(reply.size()).toHex(' '), reply.toHex(' '));
    // Nothing beyond the reply: the trace's reply line comes after the last byte was written.
    QVERIFY(sim.WaitForTrace(args.contains("--line-echo") && reply == request ? "echo " : "tx ") >= 0);
    QCOMPARE(line.Pending().toHex(' '), QByteArray());
}

void tst_sim_line::burstDelivery() {
    // An answer written in two parts 40 ms apart reaches the master as one delivery when the line passes
    // bytes on only every 200 ms: the second part is in before the beat. Without --burst the same answer
    // comes as two deliveries.
    for (const bool burst : {false, true}) {
        // Both rounds split the answer in the same way, so --burst is the one difference between
        // them.
        QStringList args{"--split", "40"};
        if (burst) {
            args << "--burst"
                 << "200";
        }
        SimProcess sim(args);
        QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
        RawLine line(sim.Link());
        QVERIFY(line.Write(Bytes("01 03 00 00 00 01 84 0A")));
        // Asking for one byte returns whatever the first delivery brought, up to 256 bytes, so the
        // size of this result shows how the line delivered the answer.
        const QByteArray first = line.Read(1);
        QVERIFY(!first.isEmpty());
        // Either the rest has come with the first byte, or it comes 40 ms later on its own.
        QVERIFY(sim.WaitForTrace("tx ") >= 0);
        const QByteArray rest = line.Pending();
        QCOMPARE((first + rest).toHex(' '), Bytes("01 03 02 00 64 B9 AF").toHex(' '));
        // The full answer is 7 bytes: unit, function, byte count, two of data and two of checksum.
        // All 7 in the first delivery means the parts were joined, which must be so with --burst
        // and must not be so without.
        QCOMPARE(first.size() == 7, burst);
    }
}

void tst_sim_line::replay() {
    // A log as the panel and sgctl write it. The read's recorded answer is one no module at these
    // registers would give (a damaged checksum), so only the log can have supplied it.
    QTemporaryDir dir;
    QFile log(dir.filePath("traffic.jsonl"));
    QVERIFY(log.open(QIODevice::WriteOnly));
    // Three exchanges: a read with a damaged answer, an output write that met silence, and the
    // same read with a good answer. The empty line before the third must be passed over for that
    // answer to be found.
    log.write(
        R"({"time":"2026-12-22T10:00:00.000001+00:00","port":"/dev/ttyUSB0","command":"read","sent":"01 03 00 00 00 01 84 0A","received":"01 03 02 12 34 00 00","verdict":"bad-checksum"})"
        "\n"
        R"({"time":"2026-12-22T10:00:01.000001+00:00","port":"/dev/ttyUSB0","command":"output","sent":"01 06 00 0D 00 01 D9 C9","received":"","verdict":"silence"})"
        "\n\n"
        R"({"time":"2026-12-22T10:00:02.000001+00:00","port":"/dev/ttyUSB0","command":"read","sent":"01 03 00 00 00 01 84 0A","received":"01 03 02 00 64 B9 AF","verdict":"good"})"
        "\n");
    // Closing flushes the log to disk; the simulator is a separate process and would otherwise
    // find it incomplete or empty.
    log.close();

    SimProcess sim({"--replay", log.fileName()});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    RawLine line(sim.Link());
    const QByteArray read = Bytes("01 03 00 00 00 01 84 0A");
    // The same request answered as the log met it, in its order, and the last answer once all are played.
    for (const char* answer : {"01 03 02 12 34 00 00", "01 03 02 00 64 B9 AF", "01 03 02 00 64 B9 AF"}) {
        QVERIFY(line.Write(read));
        QCOMPARE(line.Read(7).toHex(' '), Bytes(answer).toHex(' '));
    }
    // Carries the position in the trace from one wait to the next, so the second message is looked
    // for no earlier than the first.
    int seen = 0;
    QVERIFY(line.Write(Bytes("01 06 00 0D 00 01 D9 C9")));
    QVERIFY((seen = sim.WaitForTrace("no reply (the log's exchange 2 was silent)", seen)) >= 0);
    QVERIFY(line.Write(Bytes("01 03 00 00 00 0E C4 0E")));
    QVERIFY(sim.WaitForTrace("no reply (the log holds no such request)", seen) >= 0);
    QCOMPARE(line.Pending().toHex(' '), QByteArray());
    // Nothing was carried out: the output write did not reach the registers.
    QVERIFY(sim.LastRegisters().isEmpty());
}

void tst_sim_line::unanswered_data() {
    // Requests that must get no answer, each with the trace line that shows the simulator has dealt with
    // it; then a request that must be answered, proving that nothing was sent and nothing was lost.
    QTest::addColumn<QStringList>("args");
    // silent and traces go in pairs: traces[i] is the line that shows silent[i] has been dealt
    // with, so both lists need the same length. An empty request means no follow-up is sent, as in
    // the --silent rows.
    QTest::addColumn<QList<QByteArray>>("silent");
    QTest::addColumn<QStringList>("traces");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray readAt1 = Bytes("01 03 00 00 00 01 84 0A");
    const QByteArray answerAt1 = Bytes("01 03 02 00 64 B9 AF");
    QTest::newRow("request for unit 2 ignored, then unit 1 answered")
        << QStringList{} << QList<QByteArray>{Bytes("02 03 00 00 00 0E C4 3D")} << QStringList{"rx 02 03"}
        << readAt1 << answerAt1;
    // After the change to address 2, the read for unit 1 must be ignored and the one for unit 2
    // answered.
    QTest::newRow("address change unanswered, old address silent, new address answered")
        << QStringList{} << QList<QByteArray>{Bytes("00 06 00 00 00 02 09 DA"), readAt1}
        << QStringList{"address 1 -> 2", "rx 01 03 00 00 00 01 84 0A (unit 1, not 2"}
        << Bytes("02 03 00 00 00 01 84 39") << Bytes("02 03 02 00 64 FD AF");
    // The broadcast carries the value 2 for register 0, yet the read at the new address still
    // gives 00 64 = 100: the value became the address and was not stored as a voltage.
    QTest::newRow("address change leaves register 0 alone")
        << QStringList{} << QList<QByteArray>{Bytes("00 06 00 00 00 02 09 DA")}
        << QStringList{"address 1 -> 2"} << Bytes("02 03 00 00 00 01 84 39") << Bytes("02 03 02 00 64 FD AF");
    // F8 is 248, one above 247, the highest Modbus unit address.
    QTest::newRow("address 248 refused, still answered at 1")
        << QStringList{} << QList<QByteArray>{Bytes("00 06 00 00 00 F8 89 99")}
        << QStringList{"address 248 refused"} << readAt1 << answerAt1;
    // 4D is 77. It shows as the fourth value in the trace and is then read back from register 3.
    QTest::newRow("broadcast write of register 3 applied unanswered")
        << QStringList{} << QList<QByteArray>{Bytes("00 06 00 03 00 4D B8 2E")}
        << QStringList{"regs 100,0,1000,77,"} << Bytes("01 03 00 03 00 01 74 0A")
        << Bytes("01 03 02 00 4D 78 71");
    // The last checksum byte is 0B where 0A would be right.
    QTest::newRow("damaged request dropped, next answered")
        << QStringList{} << QList<QByteArray>{Bytes("01 03 00 00 00 01 84 0B")}
        << QStringList{"rx damaged frame dropped"} << readAt1 << answerAt1;
    // Half of an 8-byte request. Waiting for the trace line before the next request keeps the two
    // from running together into one frame.
    QTest::newRow("truncated request dropped, next answered")
        << QStringList{} << QList<QByteArray>{Bytes("01 03 00 00")}
        << QStringList{"rx incomplete frame dropped"} << readAt1 << answerAt1;
    // The noise starts like a read for unit 1, so the simulator cannot dismiss it by its first two
    // bytes.
    QTest::newRow("line noise dropped, next answered")
        << QStringList{} << QList<QByteArray>{Bytes("01 03 55 AA 55 AA 55 AA 55 AA 55 AA")}
        << QStringList{"rx damaged frame dropped"} << readAt1 << answerAt1;
    QTest::newRow("--silent: read unanswered")
        << QStringList{"--silent"} << QList<QByteArray>{readAt1} << QStringList{"no reply (silent)"}
        << QByteArray() << QByteArray();
    // The last of the fourteen values turns to 1: --silent holds back the answer but still carries
    // out the write.
    QTest::newRow("--silent: write applied unanswered")
        << QStringList{"--silent"} << QList<QByteArray>{Bytes("01 06 00 0D 00 01 D9 C9")}
        << QStringList{"regs 100,0,1000,50,0,10,10,50,500,400,50,1,1,1"} << QByteArray() << QByteArray();
    QTest::newRow("--echo-broadcast: other broadcasts still unanswered")
        << QStringList{"--echo-broadcast"} << QList<QByteArray>{Bytes("00 06 00 03 00 4D B8 2E")}
        << QStringList{"regs "} << readAt1 << answerAt1;
}

void tst_sim_line::unanswered() {
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, silent);
    QFETCH(QStringList, traces);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);

    SimProcess sim(args);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    RawLine line(sim.Link());
    QVERIFY(line.IsOpen());
    int seen = 0;
    for (qsizetype i = 0; i < silent.size(); ++i) {
        QVERIFY(line.Write(silent[i]));
        seen = sim.WaitForTrace(traces[i], seen);
        QVERIFY2(seen >= 0, qPrintable(sim.Trace().join('\n')));
        // Steps past the matched line, so that the next wait cannot be satisfied by the same one.
        ++seen;
        QCOMPARE(line.Pending().toHex(' '), QByteArray());
    }
    if (!request.isEmpty()) {
        QVERIFY(line.Write(request));
        QCOMPARE(line.Read(reply.size()).toHex(' '), reply.toHex(' '));
    }
}

// The end of each round closes the panel's side of the line. The simulator must outlast that and
// answer again through the same link, as when a panel closes and reopens its port.
void tst_sim_line::survivesReopen() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    for (int round = 0; round < 3; ++round) {
        RawLine line(sim.Link());
        QVERIFY(line.IsOpen());
        QVERIFY(line.Write(Bytes("01 03 00 00 00 01 84 0A")));
        QCOMPARE(line.Read(7).toHex(' '), Bytes("01 03 02 00 64 B9 AF").toHex(' '));
    }
}

void tst_sim_line::deviceRate_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    // The rate expected on the terminal at the end, not the starting one. deviceRate() looks it up
    // in its speeds table, so a row with another rate needs an entry there.
    QTest::addColumn<int>("baud");

    // Shows that the start rate is also reflected in register 12: 57600 reads back as code 4.
    QTest::newRow("--baud 57600 -> register 12 reads 4")
        << QStringList{"--baud", "57600"} << Bytes("01 03 00 0C 00 01 44 09") << Bytes("01 03 02 00 04 B9 87")
        << 57600;
    QTest::newRow("code 5 written -> echo, then 115200")
        << QStringList{"--baud", "19200"} << Bytes("01 06 00 0C 00 05 89 CA")
        << Bytes("01 06 00 0C 00 05 89 CA") << 115200;
    // Code 9 stands for no rate the simulator switches to. The write is still echoed, but the
    // terminal stays at 19200 and no rate line appears in the trace.
    QTest::newRow("code 9 written -> echo, rate kept")
        << QStringList{"--baud", "19200"} << Bytes("01 06 00 0C 00 09 89 CF")
        << Bytes("01 06 00 0C 00 09 89 CF") << 19200;
}

void tst_sim_line::deviceRate() {
    // A pair of pseudo-terminals joined by socat stands in for a real device and its adapter: sgsim sees
    // an ordinary terminal (no pseudo-terminal of its own), so it sets line rates there, and the rate it
    // sets can be read back from the same terminal.
    QFETCH(QStringList, args);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    QFETCH(int, baud);

    const QString socatPath = QStandardPaths::findExecutable("socat");
    if (socatPath.isEmpty()) {
        QSKIP("socat is not installed (Debian package socat)");
    }
    // Declared before the simulator so that it is destroyed after it; the terminals stay in place
    // until the simulator has gone.
    TerminalPair pair;
    QVERIFY(pair.Ready());
    const QString device = pair.A();
    const QString adapter = pair.B();

    SimProcess sim(args, device);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    RawLine line(adapter);
    QVERIFY(line.IsOpen());
    QVERIFY(line.Write(request));
    QCOMPARE(line.Read(reply.size()).toHex(' '), reply.toHex(' '));
    // A read after it proves the write has been dealt with, rate change included.
    QVERIFY(line.Write(Bytes("01 03 00 0C 00 01 44 09")));
    // Only the length is checked, as register 12 holds a different code in each row: 4, 5 or 9.
    QCOMPARE(line.Read(7).size(), 7);
    QVERIFY(sim.WaitForTrace("tx 01 03 02") >= 0);

    // A second descriptor on the simulator's terminal; line settings belong to the terminal, so it
    // sees the rate set through the other one. O_NONBLOCK keeps the open from waiting for a
    // carrier.
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    termios tio{};
    QCOMPARE(tcgetattr(fd, &tio), 0);
    ::close(fd);
    // The B constants are codes that need not equal the rate in figures, so they are mapped
    // explicitly. at() throws for a rate that is not listed.
    const std::map<int, speed_t> speeds{{19200, B19200}, {57600, B57600}, {115200, B115200}};
    QCOMPARE(cfgetospeed(&tio), speeds.at(baud));
    const QStringList trace = sim.Trace();
    // Matching a string list against an expression takes whole entries, hence the trailing ".*". A
    // result of -1 means there is no such line.
    const qsizetype tx = trace.indexOf(QRegularExpression("^tx 01 06 .*"));
    const qsizetype rate = trace.indexOf(QRegularExpression("^rate .*"));
    // 115200 marks the one row whose write changes the rate. A new row that changes to a different
    // rate would have to be let in here as well.
    if (baud == 115200) {
        QVERIFY2(tx >= 0 && rate > tx, qPrintable(trace.join('\n')));  // the reply leaves at the old rate
    } else {
        QCOMPARE(rate, -1);
    }
}

void tst_sim_line::stopsCleanly_data() {
    QTest::addColumn<bool>("interrupt");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("SIGINT") << true;
}

void tst_sim_line::stopsCleanly() {
    QFETCH(bool, interrupt);
    // A delay of one minute makes sure the reply is still outstanding when the signal comes.
    SimProcess sim({"--delay", "60000"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QVERIFY(QFileInfo(sim.Link()).isSymLink());
    // Even while it waits to send a delayed reply.
    RawLine line(sim.Link());
    QVERIFY(line.Write(Bytes("01 03 00 00 00 01 84 0A")));
    // Without this wait the signal could arrive before the request had been read, and the stop
    // during a delay would go untested.
    QVERIFY(sim.WaitForTrace("rx 01 03") >= 0);
    QCOMPARE(sim.Stop(interrupt), 0);
    // Tests for the link itself: exists() follows links and would also be false for one left
    // behind pointing at a terminal that is gone.
    QVERIFY(!QFileInfo(sim.Link()).isSymLink());
}

// Apart from the first row, which names no line at all, each row gives a line and one thing to
// refuse. Several sit just past a limit: 15 values for 14 registers, 65536 for a 16-bit register,
// address 248.
void tst_sim_line::refusesBadOptions_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no line") << QStringList{};
    QTest::newRow("--addr 0") << QStringList{"--pty", "x", "--addr", "0"};
    QTest::newRow("--addr 248") << QStringList{"--pty", "x", "--addr", "248"};
    QTest::newRow("--regs with 15 values")
        << QStringList{"--pty", "x", "--regs", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"};
    QTest::newRow("--regs 65536") << QStringList{"--pty", "x", "--regs", "65536"};
    QTest::newRow("--exception 12") << QStringList{"--pty", "x", "--exception", "12"};
    QTest::newRow("--device with --baud 1234") << QStringList{"--device", "/dev/null", "--baud", "1234"};
    QTest::newRow("unknown option") << QStringList{"--pty", "x", "--loud"};
    QTest::newRow("--burst 0") << QStringList{"--pty", "x", "--burst", "0"};
    QTest::newRow("--replay without a file") << QStringList{"--pty", "x", "--replay"};
}

void tst_sim_line::refusesBadOptions() {
    QFETCH(QStringList, args);
    QProcess sim;
    // "--pty x" is a relative name, so if it were ever created it would land in the temporary
    // directory and not where the tests run.
    sim.setWorkingDirectory(QDir::tempPath());
    sim.start(QStringLiteral(SGSIM_PATH), args);
    // A simulator that accepted the options would go on running, so the failure would show here,
    // after 10 s, and not in the exit code.
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY(sim.readAllStandardOutput().isEmpty());
}

// No window is needed, so the test runs without a display; QProcess still gets the application
// object this macro creates.
QTEST_GUILESS_MAIN(tst_sim_line)
#include "tst_sim_line.moc"
