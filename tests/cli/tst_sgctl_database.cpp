// Many stations, one database: the station's records inserted into a real PostgreSQL server, by two
// stations at once, across the server's stop and start, with a wrong password, and looked up again.

#include <signal.h>

#include <functional>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "cli_support.h"
#include "pg_server.h"
#include "sim_process.h"
#include "station_support.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

// Once the station has done `unit`, takes it off the line and, when the station waits for the next, puts
// a fresh one on (`between` runs before that).
bool NextUnit(StationProcess& station, SimProcess& sim, int unit, const std::function<bool()>& between = {}) {
    // The record line has to appear before the unit is taken away, or the unit would vanish while
    // the station is still working on it.
    if (!station.WaitForLine(QStringLiteral("unit %1").arg(unit)))
        return false;
    sim.Control("off");
    // The station must have noticed the empty line before a fresh unit goes on. Without this wait,
    // a quick off and on could pass for the same unit still sitting there. The last unit of a run
    // has no successor to wait for, so callers use this only for units before the last.
    if (!station.WaitForLine(QStringLiteral("sgctl: waiting for unit %1").arg(unit + 1), true))
        return false;
    // The line is empty at this point and the station idle between units, so whatever `between`
    // changes takes effect after one unit's record and before the next one's.
    if (between && !between())
        return false;
    sim.Control("on");
    return true;
}

}  // namespace

class TstSgctlDatabase : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void aRecordGoesToTheFileAndTheTable();
    void twoStationsAtOnce();
    void theServerStoppedMidRun();
    void aServerThatNeverAnswersIsLeftAlone();
    void noSecretShown_data();
    void noSecretShown();
    void recordsLookedUpByUnitAndTime();
    void aPausedServerCostsNoUnitItsTime();
    void aPausedServerThatWakesGetsEachRecordOnce();
    void aRefusedRecordHoldsBackNoOther();
    void fourStationsOnANewDatabase();
    void recordsShownAsStoredAndCsvByParameter();
    void aTableOfAnOlderReleaseIsTakenAsItIs();

private:
    // Created in initTestCase() and not with the object, so a server that cannot start fails the
    // run with its own error text.
    std::unique_ptr<PgServer> server_;
    // Passed as the directory of each sgctl run here, which is why the arguments name unit.json,
    // a.jsonl and the like without a path.
    QTemporaryDir dir_;
};

// Qt Test runs this once before the cases and skips them all if a check in it fails, so the cases
// use server_ without testing it again.
void TstSgctlDatabase::initTestCase() {
    server_ = std::make_unique<PgServer>();
    QVERIFY2(server_->Ok(), qPrintable(server_->Errors()));
    QVERIFY(WriteFile(dir_.filePath("unit.json"), R"({"pwm-volt": 12})"));
}

void TstSgctlDatabase::init() {
    // Each case starts from an empty table (or none: the first station makes it), its views gone with it.
    QVERIFY(server_->Psql("DROP TABLE IF EXISTS sgctl_records CASCADE"));
    QFile::remove(dir_.filePath("a.jsonl"));
    QFile::remove(dir_.filePath("b.jsonl"));
}

// Follows one record file through three runs: made without a database, continued with one, then
// pushed again. The table must end up with the file's two records, each once.
void TstSgctlDatabase::aRecordGoesToTheFileAndTheTable() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // A record made before the station had its database: sent when it starts with one.
    const Run offline = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                               "--records", "a.jsonl", "--unit-id-from", "-", "--station", "line-1"},
                              dir_.path(), "SN-0\n");
    QVERIFY2(offline.exitCode == 0, qPrintable(offline.err));

    // Same record file as the offline run, now with a database: SN-0 is sent from the file and
    // SN-1 is provisioned and sent, so one run accounts for both rows.
    const Run run =
        Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1", "--records",
               "a.jsonl", "--database", server_->Url(), "--unit-id-from", "-", "--station", "line-1"},
              dir_.path(), "SN-1\n", PgServer::PasswordEnv());

    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Records come in file order, so index 0 is SN-0 from the offline run and index 1 is SN-1.
    const QList<QJsonObject> file = FileRecords(dir_.filePath("a.jsonl"));
    QCOMPARE(file.size(), 2);
    const QString first = file[0].value("record_id").toString(), id = file[1].value("record_id").toString();
    // Each row repeats the id at its end, taken from the stored JSON, which shows that the column
    // and the whole record belong together. `failed_step IS NULL` prints as t, and the 12 of
    // unit.json comes back as the text 12.0. Sorting by `ended` puts the offline record first,
    // though both were inserted by the later run.
    QCOMPARE(*server_->Psql("SELECT record_id, unit_id, station, outcome, failed_step IS NULL, attempt, "
                            "fields->'pwm-volt'->>'read_back', record->>'record_id' FROM sgctl_records "
                            "ORDER BY ended"),
             first + "|SN-0|line-1|PASS|t|1|12.0|" + first + "\n" + id + "|SN-1|line-1|PASS|t|1|12.0|" + id);
    // The table was made with its index on the unit id.
    QVERIFY(server_->Psql("SELECT indexdef FROM pg_indexes WHERE tablename = 'sgctl_records'")
                ->contains("(unit_id)"));
    // The same record pushed again is there once; through SGCTL_DATABASE and a password file this time.
    QVERIFY(WriteFile(dir_.filePath("pgpass"), QStringLiteral("127.0.0.1:%1:records:station:%2\n")
                                                   .arg(server_->Port())
                                                   .arg(PgServer::Password())
                                                   .toUtf8()));
    // libpq ignores a password file that group or others can access, so the permissions must be
    // narrowed to the owner before the push.
    QFile(dir_.filePath("pgpass")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const Run push = Sgctl({"records", "push", "a.jsonl"}, dir_.path(), {},
                           {"SGCTL_DATABASE=" + server_->Url(), "PGPASSFILE=" + dir_.filePath("pgpass")});
    QVERIFY2(push.exitCode == 0 && push.err.isEmpty(), qPrintable(push.err));
    // Both records are recognised as present and counted apart from those sent, so repeating a
    // push is harmless; the row count below confirms that nothing was doubled.
    QCOMPARE(push.out, "2 records in a.jsonl: 0 sent, 2 there already\n");
    QCOMPARE(*server_->Psql("SELECT count(*) FROM sgctl_records"), "2");
}

// Two station processes write to one table at the same time. init() has dropped that table, so
// they also start with none there and either may be the one to make it.
void TstSgctlDatabase::twoStationsAtOnce() {
    constexpr int Units = 4;
    // Each station needs a module and a line of its own; `--control` lets the test take each
    // module off and put it back independently.
    SimProcess simA({"--control"}), simB({"--control"});
    QVERIFY2(simA.Ready() && simB.Ready(), qPrintable(simA.Errors() + simB.Errors()));
    StationProcess a(
        {"--port", simA.Link(), "provision", "--from", "unit.json", "--count", QString::number(Units),
         "--records", "a.jsonl", "--database", server_->Url(), "--station", "A"},
        dir_.path(), PgServer::PasswordEnv());
    StationProcess b(
        {"--port", simB.Link(), "provision", "--from", "unit.json", "--count", QString::number(Units),
         "--records", "b.jsonl", "--database", server_->Url(), "--station", "B"},
        dir_.path(), PgServer::PasswordEnv());
    // Stops one short of Units: with 4 units the swaps follow units 1, 2 and 3, and after the
    // fourth the stations end by themselves, which Finish() waits for.
    for (int unit = 1; unit < Units; ++unit) {
        QVERIFY2(NextUnit(a, simA, unit), qPrintable(a.Out() + a.Err()));
        QVERIFY2(NextUnit(b, simB, unit), qPrintable(b.Out() + b.Err()));
    }
    QCOMPARE(a.Finish(), 0);
    QCOMPARE(b.Finish(), 0);

    // The plain count shows that no record was lost, the distinct count that none was stored
    // twice: with 4 units the rows are A|4|4 and B|4|4.
    QCOMPARE(*server_->Psql("SELECT station, count(*), count(DISTINCT record_id) FROM sgctl_records GROUP BY "
                            "station ORDER BY station"),
             QStringLiteral("A|%1|%1\nB|%1|%1").arg(Units));
    // Every record of both files is in the table, and nothing else.
    QStringList ids;
    for (const QString f : {"a.jsonl", "b.jsonl"})
        for (const QJsonObject& r : FileRecords(dir_.filePath(f))) ids << r.value("record_id").toString();
    // Both sides are ordered as text, here by the string sort and in the query by the cast, so the
    // lists can be compared element by element.
    ids.sort();
    QCOMPARE(server_->Psql("SELECT record_id FROM sgctl_records ORDER BY record_id::text")->split('\n'), ids);
}

void TstSgctlDatabase::theServerStoppedMidRun() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    StationProcess station({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "4",
                            "--records", "a.jsonl", "--database", server_->Url()},
                           dir_.path(), PgServer::PasswordEnv());
    QVERIFY2(NextUnit(station, sim, 1), qPrintable(station.Out() + station.Err()));
    // The upload runs beside the station: unit 1's row (and maybe already unit 2's) is in.
    QTRY_VERIFY_WITH_TIMEOUT(server_->Psql("SELECT count(*) FROM sgctl_records").value_or("0").toInt() >= 1,
                             StationTimeoutMs);

    // Down for two units: the station goes on, says so once.
    QVERIFY2(server_->Stop(), qPrintable(server_->Errors()));
    QVERIFY2(NextUnit(station, sim, 2), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 3, [&] { return server_->Start(); }),
             qPrintable(station.Out() + station.Err() + server_->Errors()));
    QCOMPARE(station.Finish(), 0);

    QCOMPARE(station.Err().count("does not take the records"), 1);
    // The upload runs beside the station: what waited goes in as soon as the server is back, before
    // unit 4's record or with it. Unit 2's record may go in alone when the server is back before unit
    // 3's record is made; unit 3's then goes in at once, and the table below holds all four.
    QVERIFY2(station.Err().contains(
                 QRegularExpression("answers again: (1 waiting record|[23] waiting records) sent")),
             qPrintable(station.Err()));
    QVERIFY2(station.Out().contains("unit 4: PASS"), qPrintable(station.Out()));
    QCOMPARE(*server_->Psql("SELECT count(*), count(DISTINCT record_id) FROM sgctl_records"), "4|4");
}

void TstSgctlDatabase::aServerThatNeverAnswersIsLeftAlone() {
    // A listener that takes connections and never says a word, as a server behind a dead link looks:
    // no unit waits for it, the station says so once, and the records stay in the file.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const QString url = QStringLiteral("postgresql://station@127.0.0.1:%1/records").arg(silent.serverPort());
    StationProcess station({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "3",
                            "--records", "a.jsonl", "--database", url},
                           dir_.path(), PgServer::PasswordEnv());
    QVERIFY2(NextUnit(station, sim, 1), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 2), qPrintable(station.Out() + station.Err()));
    QCOMPARE(station.Finish(), 0);

    QCOMPARE(station.Err().count("does not take the records"), 1);
    QVERIFY2(station.Err().contains("3 records are not in the database"), qPrintable(station.Err()));
    QVERIFY2(station.Err().contains("no answer within 5 s"), qPrintable(station.Err()));
    QCOMPARE(FileRecords(dir_.filePath("a.jsonl")).size(), 3);
}

void TstSgctlDatabase::noSecretShown_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("a wrong password: the station goes on") << "wrong";
    QTest::newRow("a password in the URL is refused") << "url";
}

// Runs a station and a lookup with the same URL and password, then searches whatever they printed
// or wrote for that password.
void TstSgctlDatabase::noSecretShown() {
    QFETCH(QString, how);
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // In the "wrong" row the secret is a password the server rejects, in the "url" row the real
    // one; either way it is the text that must not show up anywhere.
    const QString secret = how == "wrong" ? QStringLiteral("not-the-Pa55word") : PgServer::Password();
    QString url = server_->Url();
    // Turns the user part `station@` into `station:<password>@`, the form sgctl must refuse.
    if (how == "url")
        url.replace("station@", "station:" + secret + "@");

    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "a.jsonl", "--log", "traffic.jsonl", "--database", url},
                          dir_.path(), {}, {"PGPASSWORD=" + secret});
    // A lookup has no local file to fall back on here, so the rejected password that a station
    // survives with exit code 0 makes this run fail with 1.
    const Run look = Sgctl({"records", "--database", url}, dir_.path(), {}, {"PGPASSWORD=" + secret});

    if (how == "wrong") {
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QVERIFY2(run.err.contains("password authentication failed for user \"station\""),
                 qPrintable(run.err));
        QCOMPARE(FileRecords(dir_.filePath("a.jsonl")).size(), 1);
        // The message may quote the URL in full, since in this row it carries no password.
        QVERIFY2(run.err.contains("1 record is not in the database " + server_->Url() +
                                  " yet: sgctl records push a.jsonl sends them"),
                 qPrintable(run.err));
        QCOMPARE(look.exitCode, 1);
        QVERIFY2(look.err.contains("password authentication failed"), qPrintable(look.err));
    } else {
        // Code 2 marks arguments that are refused, as opposed to the 1 of a lookup the server
        // turned away.
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("holds a password"), qPrintable(run.err));
        QCOMPARE(look.exitCode, 2);
    }
    for (const QString& text :
         {run.out, run.err, look.out, look.err, QString::fromUtf8(ReadAll(dir_.filePath("a.jsonl"))),
          QString::fromUtf8(ReadAll(dir_.filePath("traffic.jsonl")))})
        QVERIFY2(!text.contains(secret), qPrintable(text));
    // init() clears only the record files, so the traffic log is removed here to keep it out of
    // the next row.
    QFile::remove(dir_.filePath("traffic.jsonl"));
}

// Puts the same questions to a record file and to the table filled from it, and expects the same
// records in the same order from both.
void TstSgctlDatabase::recordsLookedUpByUnitAndTime() {
    // Three records as another station wrote them, one unit twice.
    const QByteArray file =
        R"({"record_id":"6f0d3e1a-1111-4c2b-9a2d-000000000001","unit_id":"SN-7","station":"C","operator":"Li","outcome":"PASS","failed_step":null,"started":"2026-12-24T08:00:00.000Z","ended":"2026-12-24T08:00:01.000Z","attempt":1}
{"record_id":"6f0d3e1a-1111-4c2b-9a2d-000000000002","unit_id":"SN-8","station":"C","operator":"Li","outcome":"FAIL","failed_step":"read-back","reason":"pwm-volt holds 10.0, wanted 12.5","started":"2026-12-24T09:00:00.000Z","ended":"2026-12-24T09:00:01.000Z","attempt":1}
{"record_id":"6f0d3e1a-1111-4c2b-9a2d-000000000003","unit_id":"SN-7","station":"C","operator":"Li","outcome":"PASS","failed_step":null,"started":"2026-12-25T07:00:00.000Z","ended":"2026-12-25T07:00:01.000Z","attempt":2}
)";
    QVERIFY(WriteFile(dir_.filePath("c.jsonl"), file));
    const QStringList env = PgServer::PasswordEnv();
    // Pushing needs no port and no module. init() has dropped the table, so this push also has to
    // make it.
    QCOMPARE(Sgctl({"records", "push", "c.jsonl", "--database", server_->Url()}, dir_.path(), {}, env).out,
             "3 records in c.jsonl: 3 sent, 0 there already\n");

    struct Ask {
        QStringList filter;
        QStringList ids;  // the record_ids' last digit, in order
    };
    // In the second question record 1 (08:00) is too early, and record 3 (25 December, 07:00) is
    // too late, because a bare date as `--until` ends at the start of that day. That leaves record
    // 2.
    const QList<Ask> asks{
        {{"--unit-id", "SN-7"}, {"1", "3"}},
        {{"--since", "2026-12-24T08:30:00Z", "--until", "2026-12-25"}, {"2"}},
        {{"--since", "2026-12-24T10:00:00+01:00"}, {"2", "3"}},  // 09:00 UTC, included
        {{"--unit-id", "SN-9"}, {}},
    };
    for (const Ask& ask : asks) {
        for (const QStringList& source :
             {QStringList{"c.jsonl"}, QStringList{"--database", server_->Url()}}) {
            const Run run = Sgctl(QStringList{"records"} + source + ask.filter, dir_.path(), {}, env);
            // Finding nothing is no error: the question about SN-9 must also exit with 0, with no
            // output lines.
            QVERIFY2(run.exitCode == 0, qPrintable(run.err));
            QStringList ids;
            // The output holds one JSON object a line, and the last character of its record_id is
            // enough to tell the three records apart.
            for (const QString& line : run.out.split('\n', Qt::SkipEmptyParts))
                ids << QJsonDocument::fromJson(line.toUtf8()).object().value("record_id").toString().right(1);
            QVERIFY2(ids == ask.ids,
                     qPrintable(ask.filter.join(' ') + " " + source.join(' ') + ": " + run.out));
        }
    }
    // CSV: a header and one line a record, the reason with its comma quoted.
    const Run csv = Sgctl({"records", "c.jsonl", "--unit-id", "SN-8", "--csv"}, dir_.path());
    // CSV lines end in CR LF; skipping empty parts drops the piece after the final line end,
    // leaving the header and one record.
    const QStringList lines = csv.out.split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith(
                 "record_id,unit_id,station,operator,attempt,started,ended,outcome,failed_step,reason"),
             qPrintable(lines[0]));
    // The expected text ends with a comma after the quoted reason: more columns follow, and this
    // check leaves them open.
    QVERIFY2(
        lines[1].startsWith("6f0d3e1a-1111-4c2b-9a2d-000000000002,SN-8,C,Li,1,2026-12-24T09:00:00.000Z,"
                            "2026-12-24T09:00:01.000Z,FAIL,read-back,\"pwm-volt holds 10.0, wanted 12.5\","),
        qPrintable(lines[1]));
    // A time without its zone names no instant.
    QCOMPARE(Sgctl({"records", "c.jsonl", "--since", "2026-12-24T08:00:00"}, dir_.path()).exitCode, 2);
}

void TstSgctlDatabase::aPausedServerCostsNoUnitItsTime() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    StationProcess station({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "9",
                            "--records", "a.jsonl", "--database", server_->Url()},
                           dir_.path(), PgServer::PasswordEnv());
    QVERIFY2(station.WaitForLine("unit 1"), qPrintable(station.Out() + station.Err()));
    QTRY_COMPARE_WITH_TIMEOUT(server_->Psql("SELECT count(*) FROM sgctl_records").value_or(""), "1",
                              StationTimeoutMs);

    // A hung host: connections stay open, nothing answers. The units go on at the line's pace (a
    // station that waited for the database would not finish one of them while it is paused).
    struct Resume {
        PgServer* server;
        ~Resume() { server->Pause(false); }
    } resume{server_.get()};
    QVERIFY(server_->Pause(true));
    QVERIFY(NextUnit(station, sim, 1));
    QElapsedTimer took;
    took.start();
    for (int unit = 2; unit <= 4; ++unit) {
        QVERIFY2(station.WaitForLine(QStringLiteral("unit %1").arg(unit)),
                 qPrintable(station.Out() + station.Err()));
        qInfo("unit %d: %lld ms from being put on the line to its record, the database paused", unit,
              static_cast<long long>(took.elapsed()));
        sim.Control("off");
        QVERIFY2(station.WaitForLine(QStringLiteral("sgctl: waiting for unit %1").arg(unit + 1), true),
                 qPrintable(station.Err()));
        if (unit < 4) {
            sim.Control("on");
            took.start();
        }
    }
    // Said once, with what waits, in one line of the station's own words.
    QVERIFY2(station.WaitForLine("sgctl: the database " + server_->Url() +
                                     " does not take the records: no "
                                     "answer within 5 s; the station goes on: ",
                                 true),
             qPrintable(station.Err()));
    // Stopped while the server is still paused: at once, in its own words.
    took.start();
    station.Signal(SIGTERM);
    QCOMPARE(station.Finish(), 0);
    qInfo("SIGTERM to the end: %lld ms, the database paused", static_cast<long long>(took.elapsed()));
    QCOMPARE(station.Err().count("does not take the records"), 1);
    QVERIFY2(station.Out().contains("4 units: 4 passed, 0 failed (stopped by SIGTERM)"),
             qPrintable(station.Out()));
    QVERIFY2(station.Err().contains("3 records are not in the database " + server_->Url() +
                                    " yet: sgctl records push a.jsonl sends them"),
             qPrintable(station.Err()));
    QVERIFY2(!station.Err().contains("QSql"), qPrintable(station.Err()));

    // Once it answers again, every record is there once.
    QVERIFY(server_->Pause(false));
    const Run push = Sgctl({"records", "push", "a.jsonl", "--database", server_->Url()}, dir_.path(), {},
                           PgServer::PasswordEnv());
    QVERIFY2(push.exitCode == 0, qPrintable(push.err));
    QCOMPARE(*server_->Psql("SELECT count(*), count(DISTINCT record_id) FROM sgctl_records"), "4|4");
}

void TstSgctlDatabase::aPausedServerThatWakesGetsEachRecordOnce() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    StationProcess station({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "4",
                            "--records", "a.jsonl", "--database", server_->Url()},
                           dir_.path(), PgServer::PasswordEnv());
    QVERIFY2(station.WaitForLine("unit 1"), qPrintable(station.Out() + station.Err()));
    QTRY_COMPARE_WITH_TIMEOUT(server_->Psql("SELECT count(*) FROM sgctl_records").value_or(""), "1",
                              StationTimeoutMs);
    struct Resume {
        PgServer* server;
        ~Resume() { server->Pause(false); }
    } resume{server_.get()};
    // Paused with unit 2's insert on its way (the backend holds it, unanswered), and unit 3 done while
    // it is still paused; the server wakes before unit 4.
    QVERIFY(server_->Pause(true));
    QVERIFY2(NextUnit(station, sim, 1), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 2), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 3,
                      [&] {
                          return station.WaitForLine("sgctl: the database " + server_->Url() +
                                                         " does not take the records: no answer within 5 s",
                                                     true) &&
                                 server_->Pause(false);
                      }),
             qPrintable(station.Out() + station.Err()));
    QCOMPARE(station.Finish(), 0);
    QCOMPARE(station.Err().count("does not take the records"), 1);
    QVERIFY2(!station.Err().contains("not in the database"), qPrintable(station.Err()));
    QCOMPARE(*server_->Psql("SELECT count(*), count(DISTINCT record_id) FROM sgctl_records"), "4|4");
}

void TstSgctlDatabase::aRefusedRecordHoldsBackNoOther() {
    // The second record's unit id holds a NUL, as an older station let a scanner's line through: the
    // server cannot keep it as text.
    const QByteArray file =
        R"({"record_id":"6f0d3e1a-2222-4c2b-9a2d-000000000001","unit_id":"SN-1","station":"C","outcome":"PASS","started":"2026-12-24T08:00:00.000Z","ended":"2026-12-24T08:00:01.000Z"}
{"record_id":"6f0d3e1a-2222-4c2b-9a2d-000000000002","unit_id":"SN\u00002","station":"C","outcome":"PASS","started":"2026-12-24T08:01:00.000Z","ended":"2026-12-24T08:01:01.000Z"}
{"record_id":"6f0d3e1a-2222-4c2b-9a2d-000000000003","unit_id":"SN-3","station":"C","outcome":"PASS","started":"2026-12-24T08:02:00.000Z","ended":"2026-12-24T08:02:01.000Z"}
)";
    QVERIFY(WriteFile(dir_.filePath("a.jsonl"), file));
    const QStringList env = PgServer::PasswordEnv();
    const Run push =
        Sgctl({"records", "push", "a.jsonl", "--database", server_->Url()}, dir_.path(), {}, env);
    QCOMPARE(push.exitCode, 1);
    QCOMPARE(push.out, "3 records in a.jsonl: 2 sent, 0 there already, 1 refused\n");
    // The server's reason (as psql shows it: "unsupported Unicode escape sequence", its detail "\u0000
    // cannot be converted to text.") in one line, nothing of Qt's.
    QCOMPARE(
        push.err,
        "sgctl: 1 record refused by the database: unsupported Unicode escape sequence: \\u0000 cannot be "
        "converted to text. (record_id 6f0d3e1a-2222-4c2b-9a2d-000000000002)\n");
    QCOMPARE(*server_->Psql("SELECT string_agg(unit_id, ',' ORDER BY unit_id) FROM sgctl_records"),
             "SN-1,SN-3");

    // A station starting on that file sends its new record all the same, and says which one it set aside.
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    const Run run = Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--count", "1",
                           "--records", "a.jsonl", "--database", server_->Url()},
                          dir_.path(), {}, env);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains("sgctl: 1 record refused by the database: unsupported Unicode escape sequence: "
                              "\\u0000 cannot be converted to text. (record_id "
                              "6f0d3e1a-2222-4c2b-9a2d-000000000002); it stays in a.jsonl\n"),
             qPrintable(run.err));
    QVERIFY2(!run.err.contains("not in the database"), qPrintable(run.err));
    QCOMPARE(*server_->Psql("SELECT count(*) FROM sgctl_records"), "3");
}

void TstSgctlDatabase::fourStationsOnANewDatabase() {
    // Four stations started together, each making the table it finds missing; a few times over, as a
    // race shows itself only now and then.
    for (int round = 0; round < 3; ++round) {
        QVERIFY(server_->Psql("DROP TABLE IF EXISTS sgctl_records CASCADE"));
        std::vector<std::unique_ptr<SimProcess>> sims;
        std::vector<std::unique_ptr<StationProcess>> stations;
        for (int i = 0; i < 4; ++i) {
            sims.push_back(std::make_unique<SimProcess>());
            QVERIFY2(sims.back()->Ready(), qPrintable(sims.back()->Errors()));
            QFile::remove(dir_.filePath(QStringLiteral("s%1.jsonl").arg(i)));
        }
        for (int i = 0; i < 4; ++i)
            stations.push_back(std::make_unique<StationProcess>(
                QStringList{"--port", sims[i]->Link(), "provision", "--from", "unit.json", "--count", "1",
                            "--records", QStringLiteral("s%1.jsonl").arg(i), "--database", server_->Url(),
                            "--station", QStringLiteral("S%1").arg(i)},
                dir_.path(), PgServer::PasswordEnv()));
        for (auto& station : stations) {
            QCOMPARE(station->Finish(), 0);
            QVERIFY2(station->Err().isEmpty() || !station->Err().contains("database"),
                     qPrintable(station->Err()));
        }
        QCOMPARE(*server_->Psql("SELECT string_agg(station, ',' ORDER BY station) FROM sgctl_records"),
                 "S0,S1,S2,S3");
    }
}

void TstSgctlDatabase::recordsShownAsStoredAndCsvByParameter() {
    // Keys in the station's order (not sorted), a parameter each; an operator and a reason that a
    // spreadsheet would take for formulas.
    const QByteArray file =
        R"J({"record_id":"6f0d3e1a-3333-4c2b-9a2d-000000000001","unit":1,"unit_id":"SN-1","station":"C","operator":"=HYPERLINK(\"x\")","outcome":"PASS","started":"2026-12-24T08:00:00.000Z","ended":"2026-12-24T08:00:01.000Z","fields":{"pwm-volt":{"wanted":"12.0","read_back":"12.0"},"output":{"wanted":"on","read_back":"on"}}}
{"record_id":"6f0d3e1a-3333-4c2b-9a2d-000000000002","unit":2,"unit_id":"@SN-2","station":"C","operator":"+Li","outcome":"FAIL","failed_step":"read-back","reason":"-pwm-volt holds 10.0, wanted 12.0","started":"2026-12-24T08:01:00.000Z","ended":"2026-12-24T08:01:01.000Z","fields":{"pwm-volt":{"wanted":"12.0","read_back":"10.0"}}}
)J";
    QVERIFY(WriteFile(dir_.filePath("a.jsonl"), file));
    const QStringList env = PgServer::PasswordEnv();
    QCOMPARE(
        Sgctl({"records", "push", "a.jsonl", "--database", server_->Url()}, dir_.path(), {}, env).exitCode,
        0);
    QCOMPARE(Sgctl({"records", "a.jsonl"}, dir_.path()).out, QString::fromUtf8(file));
    QCOMPARE(Sgctl({"records", "--database", server_->Url()}, dir_.path(), {}, env).out,
             QString::fromUtf8(file));

    // Read by Python's csv module, an independent reader of RFC 4180.
    const Run csv = Sgctl({"records", "a.jsonl", "--csv"}, dir_.path());
    QProcess python;
    python.start(PYTHON3_EXECUTABLE,
                 {"-c", "import csv,sys,json; print(json.dumps(list(csv.reader(sys.stdin, strict=True))))"});
    QVERIFY(python.waitForStarted(60000));
    python.write(csv.out.toUtf8());
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished(60000));
    const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    QCOMPARE(rows.size(), 3);
    QStringList header;
    for (const QJsonValue& v : rows[0].toArray()) header << v.toString();
    QCOMPARE(header.mid(header.indexOf("tool") + 1),
             QStringList({"pwm-volt wanted", "pwm-volt read_back", "output wanted", "output read_back"}));
    const auto cell = [&](int row, const QString& column) {
        return rows[row].toArray().at(header.indexOf(column)).toString();
    };
    QCOMPARE(cell(1, "operator"), "'=HYPERLINK(\"x\")");
    QCOMPARE(cell(1, "output read_back"), "on");
    QCOMPARE(cell(2, "unit_id"), "'@SN-2");
    QCOMPARE(cell(2, "operator"), "'+Li");
    QCOMPARE(cell(2, "reason"), "'-pwm-volt holds 10.0, wanted 12.0");
    QCOMPARE(cell(2, "pwm-volt read_back"), "10.0");
    QCOMPARE(cell(2, "output wanted"), "");
}

void TstSgctlDatabase::aTableOfAnOlderReleaseIsTakenAsItIs() {
    // The table as an older sgctl made it, with a row of its own: no column for the record's text.
    QVERIFY(server_->Psql(
        "CREATE TABLE sgctl_records (record_id uuid PRIMARY KEY, unit_id text, station text NOT NULL, "
        "operator text, parameter_file jsonb, tool jsonb, attempt integer, started timestamptz, ended "
        "timestamptz, outcome text NOT NULL, failed_step text, reason text, address integer, fields jsonb, "
        "record jsonb NOT NULL, received timestamptz NOT NULL DEFAULT clock_timestamp()); "
        "INSERT INTO sgctl_records (record_id, station, outcome, ended, record) VALUES "
        "('6f0d3e1a-5555-4c2b-9a2d-000000000001', 'old', 'PASS', '2026-12-24T08:00:01Z', "
        "'{\"record_id\":\"6f0d3e1a-5555-4c2b-9a2d-000000000001\",\"station\":\"old\",\"outcome\":\"PASS\"}'"
        ")"));
    const QByteArray line =
        R"({"record_id":"6f0d3e1a-5555-4c2b-9a2d-000000000002","station":"new","outcome":"PASS","ended":"2026-12-24T08:00:02.000Z"})";
    QVERIFY(WriteFile(dir_.filePath("a.jsonl"), line + "\n"));
    const QStringList env = PgServer::PasswordEnv();
    const Run push =
        Sgctl({"records", "push", "a.jsonl", "--database", server_->Url()}, dir_.path(), {}, env);
    QVERIFY2(push.exitCode == 0, qPrintable(push.err));
    // The older row as its JSON (psql's text of the jsonb), the new one as the station wrote it.
    const QString old = *server_->Psql("SELECT record::text FROM sgctl_records WHERE station = 'old'");
    QCOMPARE(Sgctl({"records", "--database", server_->Url()}, dir_.path(), {}, env).out,
             old + "\n" + QString::fromUtf8(line) + "\n");
}

// Runs on a QCoreApplication, so the test needs no display, while sockets and child processes
// still work.
QTEST_GUILESS_MAIN(TstSgctlDatabase)
#include "tst_sgctl_database.moc"
