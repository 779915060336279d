// What the quality engineer reads: records --summary from a record file and from a real PostgreSQL
// server against figures this test works out from the records it made, the report page opened in
// headless Chromium, the part, lot and error code the station writes, an older table brought up to date,
// and the dashboard views read with psql.

#include <unistd.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include "cli_support.h"
#include "pg_server.h"
#include "sim_process.h"
#include "station_support.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

// --- Records as the station writes them, and the figures they should give ---

struct Made {
    // Kept in UTC with milliseconds. The day and hour groups and the --since/--until window are
    // all worked out from this time, so a local time here would move records into other groups
    // than the ones the program prints.
    QDateTime ended;
    QString unitId;  // empty: none
    QString station, operatorName, lot;
    // outcome is PASS, FAIL, ERROR or ABORTED. step and code are empty for a PASS and are both set
    // for the other three.
    QString outcome, step, code;
    // Filled in at the end of MakeRun(), once the attempts per unit id have been counted. Its
    // record_id also stands in for the unit where unitId is empty.
    QJsonObject record;
};

// Builds the JSON of one record. attempt goes into "unit" as it is, but into "attempt" only where
// there is a unit id, since without one there is nothing to count attempts of.
QJsonObject RecordOf(const Made& m, int attempt) {
    const bool pass = m.outcome == "PASS";
    // For a UTC time this gives text such as 2026-12-21T06:00:00.000Z. Both "ended" and "time"
    // take it, so the two agree to the millisecond.
    const QString when = m.ended.toString(Qt::ISODateWithMs);
    QJsonObject r{
        {"record_id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {"schema_version", 2},
        {"unit", attempt},
        {"unit_id", m.unitId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m.unitId)},
        {"station", m.station},
        {"operator", m.operatorName.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(m.operatorName)},
        {"parameter_file", QJsonObject{{"name", "unit.json"}, {"sha256", QString(64, QLatin1Char('a'))}}},
        {"part_number", "SG-100"},
        {"revision", "C"},
        {"work_order", "WO-1"},
        {"lot", m.lot},
        {"tool", QJsonObject{{"name", "sgctl"}, {"version", "1.0.0"}}},
        {"attempt", m.unitId.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(attempt)},
        {"started", m.ended.addSecs(-2).toString(Qt::ISODateWithMs)},
        {"ended", when},
        {"outcome", m.outcome},
        {"failed_step", pass ? QJsonValue(QJsonValue::Null) : QJsonValue(m.step)},
        {"error_code", pass ? QJsonValue(QJsonValue::Null) : QJsonValue(m.code)},
        {"time", when},
        {"port", "/dev/ttyUSB0"},
        {"device", "/dev/ttyUSB0"},
        {"address", 1},
        {"result", pass ? "pass" : "fail"},
        {"ms", 40.5},
        {"fields", QJsonObject{{"pwm-volt", QJsonObject{{"wanted", "12.0"}, {"read_back", "12.0"}}}}},
    };
    // A PASS has no reason key at all, while its failed_step and error_code are present as null.
    if (!pass)
        r["reason"] = m.step + ": what went wrong";
    return r;
}

// 60 units over two stations, two days and four hours a day, three operators (one of them none) and two
// lots: most pass at once, some after a retest or two, some never; a few are cut off, a few have no unit
// id (each of their records a unit of its own), and a few are looked at again at the other station.
QList<Made> MakeRun() {
    struct Try {
        const char* outcome;
        const char* step;
        const char* code;
    };
    // One story is the tries of one unit in order, picked by u % 7. Over 60 units the first four
    // stories, passes at once, come up nine times each and the last three eight times each, which
    // makes 92 records before the aborted tries and second looks are added.
    const std::vector<std::vector<Try>> stories = {
        {{"PASS", "", ""}},
        {{"PASS", "", ""}},
        {{"PASS", "", ""}},
        {{"PASS", "", ""}},
        {{"FAIL", "read-back", "other-values"}, {"PASS", "", ""}},
        {{"ERROR", "read", "exception-04"}, {"ERROR", "write", "no-reply"}, {"PASS", "", ""}},
        {{"FAIL", "read-back", "other-values"}, {"FAIL", "output", "output-not-confirmed"}},
    };
    // Six o'clock UTC on the first day. The hour offsets of 0 to 3 below put the units in the
    // hours from 06:00 to 09:00.
    const QDateTime start(QDate(2026, 12, 21), QTime(6, 0), Qt::UTC);
    QList<Made> made;
    for (int u = 0; u < 60; ++u) {
        Made m;
        // Units 9, 19, 29, 39, 49 and 59 get no id. Unit 13 becomes SN-0013.
        m.unitId = u % 10 == 9 ? QString() : QStringLiteral("SN-%1").arg(u, 4, 10, QLatin1Char('0'));
        m.station = u % 2 ? "B" : "A";
        m.operatorName = QStringList{"ann", "bob", ""}[u % 3];
        m.lot = u < 30 ? "L1" : "L2";
        // Unit 13 has 13 % 4 = 1, so the first day, and (13 / 4) % 4 = 3, so 09:00; 37 * 13 = 481
        // seconds and 13 ms more make it 09:08:01.013. The largest offset within the hour, 37 * 59
        // = 2183 seconds, leaves room for a unit's further tries at 90 seconds each, so no unit's
        // records cross into the next hour.
        QDateTime t = start.addDays(u % 4 < 2 ? 0 : 1).addSecs(3600 * ((u / 4) % 4) + 37 * u).addMSecs(u);
        // A copy, because the aborted try is put in front of it for units 0, 13, 26, 39 and 52
        // only. Inserting into stories itself would pass that try on to later units with the same
        // story.
        std::vector<Try> story = stories[static_cast<std::size_t>(u % 7)];
        if (u % 13 == 0)
            story.insert(story.begin(), {"ABORTED", "address", "aborted"});
        // The tries are appended in the order they happen. Expected() and the check of the last
        // outcomes rely on this order within a unit; the list as a whole is not sorted by time.
        for (const Try& t1 : story) {
            m.outcome = t1.outcome;
            m.step = t1.step;
            m.code = t1.code;
            m.ended = t;
            made << m;
            t = t.addSecs(90);
        }
        // Units 3, 14, 25, 36, 47 and 58. SN-0003 passes at B and is then passed again at A, so it
        // counts as one unit over all records but as one unit in each station's group.
        if (u % 11 == 3) {
            m.station = m.station == "A" ? "B" : "A";
            m.outcome = "PASS";
            m.ended = t;
            made << m;
        }
    }
    // Counts the attempts per unit id in the order made. The records without an id share the
    // counter "-", which reaches only their "unit" number. The run comes to 103 records: 92 from
    // the stories, 5 aborted and 6 second looks.
    QMap<QString, int> attempts;
    for (Made& m : made) m.record = RecordOf(m, ++attempts[m.unitId.isEmpty() ? "-" : m.unitId]);
    return made;
}

// The text of one group's key as the summary prints it. A record without an operator gives an
// empty string, which is a group like the others.
QString KeyOf(const Made& m, const QString& by) {
    if (by == "station")
        return m.station;
    if (by == "operator")
        return m.operatorName;
    if (by == "lot")
        return m.lot;
    if (by == "day")
        return m.ended.toString("yyyy-MM-dd");
    // Reached for "hour", and for any name not tested above, so a new grouping needs its own
    // branch. A record that ended at 09:08:01.013 gives 2026-12-21T09:00Z.
    return m.ended.toString("yyyy-MM-ddTHH:00Z");
}

// Counts, not rates: firstPass and final are numbers of units, and whoever compares a yield
// divides them by units. A group exists only once a record has fallen into it, so units is at
// least 1 after Expected().
struct Figures {
    int units = 0, records = 0, passed = 0, failed = 0, errors = 0, aborted = 0, firstPass = 0, final = 0,
        retests = 0;
    QList<QPair<QString, int>> steps;  // most first, then by name; three at most
};

// Figures by group, in the order the records were made (each unit's in the order they happened).
std::map<QStringList, Figures> Expected(const QList<Made>& made, const QStringList& by) {
    // For each group, the outcomes of each unit in the order they happened. Units are kept within
    // their group, so SN-0047, with two errors and a pass at B and then a pass at A, is a retested
    // unit for B and a first-pass unit for A.
    std::map<QStringList, std::map<QString, QStringList>> units;
    std::map<QStringList, std::map<QString, int>> steps;
    std::map<QStringList, Figures> out;
    for (const Made& m : made) {
        QStringList key;
        // With no grouping the key stays an empty list, and all records fall into that one group.
        for (const QString& b : by) key << KeyOf(m, b);
        Figures& f = out[key];
        ++f.records;
        f.passed += m.outcome == "PASS";
        f.failed += m.outcome == "FAIL";
        f.errors += m.outcome == "ERROR";
        f.aborted += m.outcome == "ABORTED";
        if (m.outcome != "PASS")
            ++steps[key][m.step];
        // A record without a unit id is filed under its own record_id, so it is a unit with one
        // outcome and adds no retest.
        units[key][m.unitId.isEmpty() ? m.record["record_id"].toString() : m.unitId] << m.outcome;
    }
    for (auto& [key, f] : out) {
        // The first outcome decides the first-pass yield and the last one the final yield; the
        // outcomes after the first are retests. Over the whole run, 103 records make 64 units (54
        // ids and 10 records without one), so 39 retests, with a first-pass yield of 36/64 =
        // 0.5625 and a final yield of 52/64 = 0.8125.
        for (const auto& [unit, outcomes] : units[key]) {
            ++f.units;
            f.firstPass += outcomes.front() == "PASS";
            f.final += outcomes.back() == "PASS";
            f.retests += static_cast<int>(outcomes.size()) - 1;
        }
        for (const auto& [step, count] : steps[key]) f.steps << qMakePair(step, count);
        // The tie by name matters in this run: read-back fails 16 times, and output, read and
        // write 8 times each. The three kept are read-back, output and read, and write drops out.
        std::sort(f.steps.begin(), f.steps.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        f.steps = f.steps.mid(0, 3);
    }
    return out;
}

// Where the summary printed with --json differs from the figures; empty when it does not.
QString Differences(const QString& jsonLines, const std::map<QStringList, Figures>& want,
                    const QStringList& by) {
    const QStringList lines = jsonLines.split('\n', Qt::SkipEmptyParts);
    // The number of lines is checked first, since the loop below looks only at groups that were
    // printed and would not notice one left out.
    if (lines.size() != static_cast<qsizetype>(want.size()))
        return QStringLiteral("%1 groups printed, %2 wanted:\n%3")
            .arg(lines.size())
            .arg(want.size())
            .arg(jsonLines);
    for (const QString& line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        QStringList key;
        // A null value reads as an empty string here, which is the key that KeyOf() gives records
        // without an operator.
        for (const QString& b : by) key << o.value(b).toString();
        const auto found = want.find(key);
        if (found == want.end())
            return "no such group: " + line;
        const Figures& f = found->second;
        QJsonArray steps;
        // Put into an array in order, so that the comparison below also checks the ranking of the
        // steps and not just their counts.
        for (const auto& [step, count] : f.steps) steps.append(QJsonObject{{"step", step}, {"count", count}});
        // Counts must match exactly. The yields have gone through decimal text, so they are
        // compared within 1e-12, far less than one unit more or less would change them.
        const bool same = o["units"].toInt() == f.units && o["records"].toInt() == f.records &&
                          o["passed"].toInt() == f.passed && o["failed"].toInt() == f.failed &&
                          o["errors"].toInt() == f.errors && o["aborted"].toInt() == f.aborted &&
                          o["retests"].toInt() == f.retests &&
                          qAbs(o["first_pass_yield"].toDouble() - double(f.firstPass) / f.units) < 1e-12 &&
                          qAbs(o["final_yield"].toDouble() - double(f.final) / f.units) < 1e-12 &&
                          o["top_failed_steps"].toArray() == steps;
        // The message reuses %2, the number of units, as the divisor of both yields, so a failure
        // shows the fractions behind them.
        if (!same)
            return QStringLiteral(
                       "%1: want units %2 records %3 passed %4 failed %5 errors %6 aborted %7 "
                       "first-pass %8/%2 final %9/%2 retests %10 steps %11")
                .arg(line)
                .arg(f.units)
                .arg(f.records)
                .arg(f.passed)
                .arg(f.failed)
                .arg(f.errors)
                .arg(f.aborted)
                .arg(f.firstPass)
                .arg(f.final)
                .arg(f.retests)
                .arg(QString::fromUtf8(QJsonDocument(steps).toJson(QJsonDocument::Compact)));
    }
    return {};
}

// The records written as one record file, shuffled, with an intent among them: the summary sorts.
QByteArray RecordFile(const QList<Made>& made) {
    QList<QByteArray> lines;
    for (const Made& m : made) lines << QJsonDocument(m.record).toJson(QJsonDocument::Compact);
    // A fixed seed, so the lines are put in the same order on each run with the same library,
    // though the record ids are new every time.
    std::mt19937 random(38);
    std::shuffle(lines.begin(), lines.end(), random);
    // The intent becomes the sixth line. It has no outcome, and its unit id SN-9999 belongs to
    // none of the made units, so a summary that counted it would show one record and one unit too
    // many.
    lines.insert(5, QByteArray(R"({"record_id":")") + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) +
                        R"(","intent":"address-change","unit":1,"unit_id":"SN-9999","station":"A","from":1,)"
                        R"("to":7,"started":"2026-12-21T06:00:00.000Z"})");
    return lines.join('\n') + '\n';
}

// The values of --by that the file and the database are both tested with. The empty string stands
// for a summary without --by.
QStringList Groupings() {
    return {"", "station", "day", "hour", "operator", "lot", "station,day", "lot,operator"};
}

// One CSV line's cells, read by RFC 4180: a quoted cell may hold commas, and "" is a quote.
QStringList CsvCells(const QString& line) {
    // Starts with one empty cell, so an empty line gives one empty cell and a comma at the end
    // gives an empty last cell.
    QStringList cells{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        // Must come before the test for a single quote, which would otherwise end the quoted part.
        // The line a,"b ""c"", d" gives two cells: a, and then b "c", d.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            cells.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            cells << QString();
        else
            cells.back() += c;
    }
    return cells;
}

// Once the station has done `unit`, takes it off the line and puts the next one on as `next` says.
bool NextUnit(StationProcess& station, SimProcess& sim, int unit, const QString& next) {
    // The result of the unit has to be out before the unit goes off the line, or the station would
    // lose it in the middle of its work.
    if (!station.WaitForLine(QStringLiteral("unit %1").arg(unit)))
        return false;
    sim.Control("off");
    // Waiting for this line makes sure the station has seen the unit leave. Putting the next one
    // on sooner could look to it like the same unit still there.
    if (!station.WaitForLine(QStringLiteral("sgctl: waiting for unit %1").arg(unit + 1), true))
        return false;
    // With next empty the command is trimmed to plain "on", a unit with no special behaviour.
    sim.Control(("on " + next).trimmed().toUtf8());
    return true;
}

// Runs the schema checker over JSON documents, one to a line, and gives back its output lines.
// Callers expect one verdict for each document, in order, beginning with "valid" or "invalid".
QStringList SchemaVerdicts(const QByteArray& documents) {
    QProcess python;
    python.start(QStringLiteral(PYTHON3_EXECUTABLE), {QStringLiteral(SCHEMA_CHECK_SCRIPT), RECORD_SCHEMA});
    if (!python.waitForStarted(60000))
        return {QStringLiteral("python did not start")};
    python.write(documents);
    // Gives the script the end of its input; a reader that goes on to the end would otherwise wait
    // until the timeout.
    python.closeWriteChannel();
    python.waitForFinished(60000);
    // Standard error is added to the verdicts, so a Python error shows up as extra lines and
    // breaks the callers' comparison instead of going unseen.
    return QString::fromUtf8(python.readAllStandardOutput() + python.readAllStandardError())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The sgctl_records table as the first version made it, and one of its records (no schema_version, no
// part, lot nor error code) inserted as that version inserts them.
const char* FirstTable =
    "CREATE TABLE sgctl_records (record_id uuid PRIMARY KEY, unit_id text, station text NOT NULL, "
    "operator text, parameter_file jsonb, tool jsonb, attempt integer, started timestamptz, ended "
    "timestamptz, "
    "outcome text NOT NULL, failed_step text, reason text, address integer, fields jsonb, record jsonb NOT "
    "NULL, "
    "received timestamptz NOT NULL DEFAULT clock_timestamp()); "
    "CREATE INDEX sgctl_records_unit_id ON sgctl_records (unit_id); "
    "CREATE INDEX sgctl_records_ended ON sgctl_records (ended)";

// The values go into the JSON and the SQL as they are, without escaping, so they must hold no
// quotes. Only a PASS gets a null failed_step; any other outcome gets read-back.
QString FirstShapeInsert(const QString& unitId, const QString& outcome, const QString& ended) {
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString record =
        QStringLiteral(
            R"({"record_id":"%1","unit":1,"unit_id":"%2","station":"old","operator":null,)"
            R"("attempt":1,"started":"%4","ended":"%4","outcome":"%3","failed_step":%5,"time":"%4"})")
            .arg(id, unitId, outcome, ended,
                 outcome == "PASS" ? QStringLiteral("null") : QStringLiteral("\"read-back\""));
    // All six values are given to one arg() call, which replaces the markers in a single pass, so
    // text inside the record is not taken for a marker. The row and its JSON share the same
    // record_id.
    return QStringLiteral(
               "INSERT INTO sgctl_records (record_id, unit_id, station, operator, parameter_file, tool, "
               "attempt, "
               "started, ended, outcome, failed_step, reason, address, fields, record) VALUES ('%1', '%2', "
               "'old', NULL, NULL, NULL, 1, '%4', '%4', '%3', %5, NULL, 1, NULL, '%6')")
        .arg(id, unitId, outcome, ended,
             outcome == "PASS" ? QStringLiteral("NULL") : QStringLiteral("'read-back'"), record);
}

// Headless Chromium as the issue's browser: no network of its own, a profile of its own.
QStringList ChromiumArgs(const QString& profile) {
    QStringList args{"--headless",
                     "--disable-gpu",
                     "--disable-quic",
                     "--no-first-run",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--user-data-dir=" + profile};
    // Chromium does not start as root with its sandbox on, and in containers tests often run as
    // root.
    if (::geteuid() == 0)
        args << "--no-sandbox";
    return args;
}

}  // namespace

// Qt Test runs initTestCase() first and then the slots in the order declared, each once for every
// row of its _data slot. The cases share one record file, one database and the list both were made
// from, and compare the program's output with figures worked out from that list. They must leave
// all three as they are; a case that needs other records makes its own directory or database. If
// initTestCase() fails, no case runs.
class TstSgctlQuality : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void summaryOfAFile_data();
    void summaryOfAFile();
    void summaryOfTheDatabase_data();
    void summaryOfTheDatabase();
    void summaryAsTableAndCsv();
    void summaryRefusals_data();
    void summaryRefusals();
    void dashboardViews();
    void theReportInABrowser();
    void theStationWritesPartLotAndCodes();
    void anOlderTableGainsTheNewColumns();

private:
    // Created in initTestCase(), where its state can be checked and reported, and shared by the
    // database cases.
    std::unique_ptr<PgServer> server_;
    // Holds run.jsonl and the files the cases write, and is removed with its contents when the
    // test object goes.
    QTemporaryDir dir_;
    // The source of every expected figure. Within a unit it is in time order, unlike run.jsonl,
    // which is shuffled.
    QList<Made> made_;
};

void TstSgctlQuality::initTestCase() {
    made_ = MakeRun();
    QVERIFY(WriteFile(dir_.filePath("run.jsonl"), RecordFile(made_)));
    // The records are of the shape the station writes: the schema takes every one.
    QByteArray all;
    for (const Made& m : made_) all += QJsonDocument(m.record).toJson(QJsonDocument::Compact) + '\n';
    // One "valid" for each of the 103 records. If the made records drifted from the schema, the
    // comparisons below would be about records no station writes.
    QCOMPARE(SchemaVerdicts(all), QStringList(made_.size(), "valid"));
    server_ = std::make_unique<PgServer>();
    QVERIFY2(server_->Ok(), qPrintable(server_->Errors()));
    // The same file fills the database, so the file and the database cases work from the same
    // records.
    const Run push = Sgctl({"records", "push", "run.jsonl", "--database", server_->Url()}, dir_.path(), {},
                           PgServer::PasswordEnv());
    QVERIFY2(push.exitCode == 0, qPrintable(push.err));
    // Both markers are %1 and take the same number, 103. The intent in the file is not counted as
    // a record.
    QCOMPARE(push.out,
             QStringLiteral("%1 records in run.jsonl: %1 sent, 0 there already\n").arg(made_.size()));
}

void TstSgctlQuality::summaryOfAFile_data() {
    QTest::addColumn<QString>("by");
    for (const QString& by : Groupings()) QTest::newRow(by.isEmpty() ? "all" : qPrintable(by)) << by;
}

void TstSgctlQuality::summaryOfAFile() {
    QFETCH(QString, by);
    QStringList args{"records", "run.jsonl", "--summary", "--json"};
    // Two groups are given as --by twice, the others as one list.
    if (by == "lot,operator")
        args << "--by"
             << "lot"
             << "--by"
             << "operator";
    else if (!by.isEmpty())
        args << "--by" << by;
    const Run run = Sgctl(args, dir_.path());
    QCOMPARE(run.exitCode, 0);
    // Splitting an empty string gives a list with one empty string, not an empty list. That would
    // make a one-part key, and KeyOf() would take its empty name for the hour.
    const QStringList groups = by.isEmpty() ? QStringList() : by.split(',');
    const QString wrong = Differences(run.out, Expected(made_, groups), groups);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TstSgctlQuality::summaryOfTheDatabase_data() {
    QTest::addColumn<QString>("by");
    QTest::addColumn<QString>("since");
    QTest::addColumn<QString>("until");
    for (const QString& by : Groupings())
        QTest::newRow(by.isEmpty() ? "all" : qPrintable(by)) << by << QString() << QString();
    QTest::newRow("station, the second day") << "station"
                                             << "2026-12-22"
                                             << "2026-12-23";
    // The end is given with an offset: 09:30+01:00 is 08:30 UTC. SN-0041, tested at 08:25:17, is
    // inside, and SN-0056, at 08:34:32, is outside, so an ignored offset would change the 08:00
    // group.
    QTest::newRow("hour, from 07:00 to 08:30 of the first day") << "hour"
                                                                << "2026-12-21T07:00:00Z"
                                                                << "2026-12-21T09:30:00+01:00";
}

void TstSgctlQuality::summaryOfTheDatabase() {
    QFETCH(QString, by);
    QFETCH(QString, since);
    QFETCH(QString, until);
    QStringList args{"records", "--database", server_->Url(), "--summary", "--json"};
    if (!by.isEmpty())
        args << "--by" << by;
    // A copy, cut down to the window below, so the other rows and cases still see the whole run.
    QList<Made> taken = made_;
    if (!since.isEmpty()) {
        args << "--since" << since << "--until" << until;
        // A bare date of ten characters means midnight UTC at the start of that day, so 2026-12-22
        // to 2026-12-23 is exactly the second day.
        const QDateTime from =
            QDateTime::fromString(since.size() == 10 ? since + "T00:00:00Z" : since, Qt::ISODate);
        const QDateTime to =
            QDateTime::fromString(until.size() == 10 ? until + "T00:00:00Z" : until, Qt::ISODate);
        QVERIFY(from.isValid() && to.isValid());
        // The window includes its start and leaves out its end, so windows that follow each other
        // count no record twice. The figures are then worked out from the records left, and a
        // unit's first and last outcomes are those inside the window.
        taken.erase(std::remove_if(taken.begin(), taken.end(),
                                   [&](const Made& m) { return m.ended < from || m.ended >= to; }),
                    taken.end());
        // A window that took nothing, or everything, would show nothing about the two options.
        QVERIFY(!taken.isEmpty() && taken.size() < made_.size());
    }
    const QStringList groups = by.isEmpty() ? QStringList() : by.split(',');
    const Run fromDatabase = Sgctl(args, dir_.path(), {}, PgServer::PasswordEnv());
    QVERIFY2(fromDatabase.exitCode == 0, qPrintable(fromDatabase.err));
    const QString wrong = Differences(fromDatabase.out, Expected(taken, groups), groups);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // The file gives the same lines, word for word.
    args.replace(1, "run.jsonl");
    args.removeAt(2);
    QCOMPARE(Sgctl(args, dir_.path()).out, fromDatabase.out);
}

void TstSgctlQuality::summaryAsTableAndCsv() {
    const auto want = Expected(made_, {"station"});
    const Run csv = Sgctl({"records", "run.jsonl", "--summary", "--csv", "--by", "station"}, dir_.path());
    QCOMPARE(csv.exitCode, 0);
    // CSV lines end in CR LF, as RFC 4180 has it. A lone LF would leave the text in one piece and
    // fail the count of a header and two stations.
    const QStringList lines = csv.out.split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0],
             "station,units,records,passed,failed,errors,aborted,first_pass_yield,final_yield,retests,"
             "failed_step_1,failed_step_1_count,failed_step_2,failed_step_2_count,failed_step_3,"
             "failed_step_3_count");
    for (int i = 1; i <= 2; ++i) {
        // A plain split will do here, since station names, numbers and step names hold no comma.
        const QStringList cells = lines[i].split(',');
        const Figures& f = want.at({cells[0]});
        QCOMPARE(cells.mid(1, 6), (QStringList{QString::number(f.units), QString::number(f.records),
                                               QString::number(f.passed), QString::number(f.failed),
                                               QString::number(f.errors), QString::number(f.aborted)}));
        // CSV gives the yields as fractions in full precision, unlike the table further down,
        // which rounds them to a percentage.
        QVERIFY(qAbs(cells[7].toDouble() - double(f.firstPass) / f.units) < 1e-12);
        QVERIFY(qAbs(cells[8].toDouble() - double(f.final) / f.units) < 1e-12);
        QCOMPARE(cells[9].toInt(), f.retests);
        // Both stations have failures in this run, so there is a first step to compare.
        QCOMPARE(cells[10], f.steps[0].first);
        QCOMPARE(cells[11].toInt(), f.steps[0].second);
    }
    // The table a person reads: the yields as percentages with one decimal.
    const Run text = Sgctl({"records", "run.jsonl", "--summary", "--by", "station"}, dir_.path());
    QCOMPARE(text.exitCode, 0);
    const QStringList rows = text.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 3);
    QVERIFY2(rows[0].startsWith("station  units  records  passed  failed  errors  aborted  first-pass"),
             qPrintable(rows[0]));
    const Figures& a = want.at({"A"});
    // Columns are padded with spaces, so empty parts are dropped. This works because no cell among
    // the nine compared holds a space itself; the retests and the steps that follow are not
    // compared.
    const QStringList cells = rows[1].split(' ', Qt::SkipEmptyParts);
    QCOMPARE(cells.mid(0, 9), (QStringList{"A", QString::number(a.units), QString::number(a.records),
                                           QString::number(a.passed), QString::number(a.failed),
                                           QString::number(a.errors), QString::number(a.aborted),
                                           QString::number(100.0 * a.firstPass / a.units, 'f', 1) + "%",
                                           QString::number(100.0 * a.final / a.units, 'f', 1) + "%"}));
}

void TstSgctlQuality::summaryRefusals_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("an unknown group") << QStringList{"records", "run.jsonl", "--summary", "--by", "week"}
                                      << "--by \"week\": the groups are station, day, hour, operator and lot";
    QTest::newRow("--by without --summary") << QStringList{"records", "run.jsonl", "--by", "day"}
                                            << "--by groups the summary: give --summary too";
    QTest::newRow("--csv and --json") << QStringList{"--json", "records", "run.jsonl", "--summary", "--csv"}
                                      << "--csv and --json both choose the summary's form; give one";
    QTest::newRow("--lot is the station's")
        << QStringList{"records", "run.jsonl", "--lot", "L1"} << "belong to provision";
}

// A refused command line exits with 2, explains itself on standard error and prints nothing on
// standard output, so a script reading the output never takes a refusal for data. Only part of the
// message is compared, as more text may surround it.
void TstSgctlQuality::summaryRefusals() {
    QFETCH(QStringList, args);
    QFETCH(QString, refusal);
    const Run run = Sgctl(args, dir_.path());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(refusal), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

void TstSgctlQuality::dashboardViews() {
    // First-pass yield per station and day, as the summary by station and day has it.
    QStringList want;
    // The map sorts its keys by station and then day, the order the query asks for, so the two
    // lists can be compared line by line. Both sides round the yields to six decimals.
    for (const auto& [key, f] : Expected(made_, {"station", "day"}))
        want << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                    .arg(key[0], key[1])
                    .arg(f.units)
                    .arg(f.records)
                    .arg(f.firstPass)
                    .arg(QString::number(double(f.firstPass) / f.units, 'f', 6))
                    .arg(QString::number(double(f.final) / f.units, 'f', 6));
    QCOMPARE(server_
                 ->Psql("SELECT station, day, units, records, first_pass_units, "
                        "round(first_pass_yield::numeric, 6), round(final_yield::numeric, 6) "
                        "FROM sgctl_first_pass_yield ORDER BY station, day")
                 ->split('\n'),
             want);

    // The last outcome of each unit id, wherever it was tested last.
    std::map<QString, QString> last;
    // Later records overwrite earlier ones, so what stays is the last try. SN-0003, passed at B
    // and then at A, ends as PASS|A.
    for (const Made& m : made_)
        if (!m.unitId.isEmpty())
            last[m.unitId] = m.outcome + "|" + m.station;
    want.clear();
    for (const auto& [unit, outcome] : last) want << unit + "|" + outcome;
    QCOMPARE(server_
                 ->Psql("SELECT unit_id, outcome, station FROM sgctl_last_outcome WHERE unit_id IS NOT NULL "
                        "ORDER BY unit_id")
                 ->split('\n'),
             want);
    // Every unit is there once, those without an id too.
    std::set<QString> units;
    for (const Made& m : made_)
        units.insert(m.unitId.isEmpty() ? m.record["record_id"].toString() : m.unitId);
    // Both counts are 64 for this run. If they differed, some unit would be in the view more than
    // once.
    QCOMPARE(server_->Psql("SELECT count(*), count(DISTINCT unit) FROM sgctl_last_outcome"),
             QStringLiteral("%1|%1").arg(units.size()));

    // The failures per day, station, step and code.
    std::map<QStringList, std::pair<int, std::set<QString>>> failures;
    for (const Made& m : made_) {
        if (m.outcome == "PASS")
            continue;
        // The first number counts failed records and the set the different units behind them. In
        // this run no unit fails twice with the same step and code, so the two come out equal for
        // each key.
        auto& f = failures[{m.ended.toString("yyyy-MM-dd"), m.station, m.step, m.code}];
        ++f.first;
        f.second.insert(m.unitId.isEmpty() ? m.record["record_id"].toString() : m.unitId);
    }
    want.clear();
    for (const auto& [key, f] : failures)
        want << key.join('|') + QStringLiteral("|%1|%2").arg(f.first).arg(f.second.size());
    QCOMPARE(server_
                 ->Psql("SELECT day, station, failed_step, error_code, failures, units FROM sgctl_failures "
                        "ORDER BY day, station, failed_step, error_code")
                 ->split('\n'),
             want);
}

void TstSgctlQuality::theReportInABrowser() {
    const QString chromium = QStandardPaths::findExecutable("chromium");
    QVERIFY2(!chromium.isEmpty(), "headless Chromium is needed (Debian: chromium)");
    // The summary is printed as JSON by the same run that writes the report, so the page can be
    // compared with it below.
    const Run run =
        Sgctl({"--json", "records", "run.jsonl", "--summary", "--by", "station", "--report", "report.html"},
              dir_.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QByteArray page = ReadAll(dir_.filePath("report.html"));
    // Self-contained: no script, nothing fetched; the only address is the SVG namespace's name, and the
    // content policy forbids loading anything at all.
    QVERIFY(!page.isEmpty());
    for (const char* fetch : {"<script", "src=", "href=", "url(", "@import", "<link"})
        QVERIFY2(!page.contains(fetch), fetch);
    QVERIFY(page.contains("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"));
    // The namespace and the http-equiv attribute are the two places where "http" may stand. Once
    // they are taken out, any that is left would be an address.
    QCOMPARE(QString::fromUtf8(page)
                 .remove("xmlns=\"http://www.w3.org/2000/svg\"")
                 .remove("http-equiv=")
                 .contains("http"),
             false);

    QTemporaryDir profile;
    const QString url = QUrl::fromLocalFile(dir_.filePath("report.html")).toString();
    QProcess shot;
    // The two runs get different profile directories under one temporary directory, so the second
    // does not meet a profile or lock left by the first.
    shot.start(chromium, ChromiumArgs(profile.filePath("shot")) +
                             QStringList{"--window-size=1200,1800",
                                         "--screenshot=" + dir_.filePath("report.png"), url});
    QVERIFY(shot.waitForFinished(120000));
    QCOMPARE(shot.exitCode(), 0);
    QProcess dump;
    // The second run prints the document as the browser has parsed it, so the checks below read
    // what the page shows and not just the bytes written.
    dump.start(chromium, ChromiumArgs(profile.filePath("dump")) + QStringList{"--dump-dom", url});
    QVERIFY(dump.waitForFinished(120000));
    QCOMPARE(dump.exitCode(), 0);
    const QString dom = QString::fromUtf8(dump.readAllStandardOutput());
    QVERIFY2(dom.contains("data-summary=\"groups\""), qPrintable(dom.left(2000)));

    // The screenshot shows the page with its charts: the yield's bars and the failures' bars are drawn.
    QImage image(dir_.filePath("report.png"));
    QCOMPARE(image.size(), QSize(1200, 1800));
    int blue = 0, red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Only pixels of exactly the two bar colours count; blended edges and text do not.
            // More than 500 of each means that real bars were drawn, not just a line or a legend
            // mark.
            const QRgb p = image.pixel(x, y);
            blue += p == qRgb(0x3a, 0x7b, 0xd5);
            red += p == qRgb(0xd5, 0x5a, 0x3a);
        }
    QVERIFY2(blue > 500 && red > 500,
             qPrintable(QStringLiteral("%1 blue, %2 red pixels").arg(blue).arg(red)));

    // The numbers the page shows, per station and for all, against the summary printed beside it.
    const auto shown = [&](const QString& table) {
        std::map<QString, std::map<QString, QString>> rows;
        const int at = static_cast<int>(dom.indexOf("data-summary=\"" + table + "\""));
        const QString part = dom.mid(at, dom.indexOf("</table>", at) - at);
        // The dot does not match a line break here, so a row has to stand on one line of the page
        // to be found. The bar patterns further down have the same condition.
        static const QRegularExpression row("<tr data-group=\"([^\"]*)\">(.*?)</tr>");
        static const QRegularExpression cell("<td data-field=\"(\\w+)\">([^<]*)</td>");
        for (auto r = row.globalMatch(part); r.hasNext();) {
            const auto m = r.next();
            for (auto c = cell.globalMatch(m.captured(2)); c.hasNext();) {
                const auto n = c.next();
                rows[m.captured(1)][n.captured(1)] = n.captured(2);
            }
        }
        return rows;
    };
    // Gives an empty string when the cells agree with the summary, or else a text naming the first
    // field that does not.
    const auto same = [](const std::map<QString, QString>& cells, const QJsonObject& o) {
        for (const char* k : {"units", "records", "passed", "failed", "errors", "aborted", "retests"})
            if (cells.at(k) != QString::number(o[k].toInt()))
                return QStringLiteral("%1 shows %2, the summary %3").arg(k, cells.at(k)).arg(o[k].toInt());
        for (const char* k : {"first_pass_yield", "final_yield"})
            if (!cells.at(k).startsWith(QString::number(o[k].toDouble() * 100, 'f', 1) + QChar(0x202F) + "%"))
                return QStringLiteral("%1 shows %2, the summary %3").arg(k, cells.at(k)).arg(o[k].toDouble());
        return QString();
    };
    const auto groups = shown("groups");
    const QStringList lines = run.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(groups.size(), static_cast<std::size_t>(lines.size()));
    for (const QString& line : lines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString station = o["station"].toString();
        QVERIFY2(groups.count(station), qPrintable(station));
        const QString wrong = same(groups.at(station), o);
        QVERIFY2(wrong.isEmpty(), qPrintable(station + ": " + wrong));
    }
    // The table for all records needs a summary of its own, without --by. Its single row has the
    // group name "all".
    const Run all = Sgctl({"--json", "records", "run.jsonl", "--summary"}, dir_.path());
    const QString wrong = same(shown("all").at("all"), QJsonDocument::fromJson(all.out.toUtf8()).object());
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // The yield chart's bars: one per hour (the records span two days), each at the summary's figure.
    const Run hours = Sgctl({"--json", "records", "run.jsonl", "--summary", "--by", "hour"}, dir_.path());
    static const QRegularExpression bar(
        "<g data-period=\"([^\"]+)\">.*?data-field=\"first_pass_yield\">([0-9.]+)\u202F%</text>");
    std::map<QString, QString> bars;
    for (auto m = bar.globalMatch(dom); m.hasNext();) {
        const auto b = m.next();
        bars[b.captured(1)] = b.captured(2);
    }
    const QStringList hourLines = hours.out.split('\n', Qt::SkipEmptyParts);
    // Two days with four hours each make eight bars. An hour without records has neither a bar nor
    // a summary line.
    QCOMPARE(bars.size(), static_cast<std::size_t>(hourLines.size()));
    for (const QString& line : hourLines) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        QCOMPARE(bars[o["hour"].toString()], QString::number(o["first_pass_yield"].toDouble() * 100, 'f', 1));
    }
    // The pareto's first bar is the failure seen most, with its count.
    std::map<QString, int> kinds;
    for (const Made& m : made_)
        if (m.outcome != "PASS")
            ++kinds[m.step + " " + m.code];
    // This is "read-back other-values" with 16 records. The other kinds have at most 8, so there
    // is no tie for the first place.
    const auto most = std::max_element(kinds.begin(), kinds.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    static const QRegularExpression firstFailure(
        "<g data-failure=\"([^\"]+)\">.*?data-field=\"count\">(\\d+)<");
    const auto first = firstFailure.match(dom);
    QVERIFY(first.hasMatch());
    QCOMPARE(first.captured(1), most->first);
    QCOMPARE(first.captured(2).toInt(), most->second);
    // The retested units are listed: every unit id with more than one record.
    std::map<QString, int> tries;
    // Records without an id are left out: each is a unit of its own and cannot have been retested.
    for (const Made& m : made_)
        if (!m.unitId.isEmpty())
            ++tries[m.unitId];
    // 28 of the 54 unit ids have more than one record: 22 from the stories with several tries,
    // SN-0000 and SN-0052 through their aborted try, and SN-0003, SN-0014, SN-0036 and SN-0058
    // through the second look.
    const int retested = static_cast<int>(
        std::count_if(tries.begin(), tries.end(), [](const auto& t) { return t.second > 1; }));
    QCOMPARE(static_cast<int>(dom.count("<tr data-unit=\"")), retested);
    // The 64 letters are the made-up SHA-256 of the parameter file, which the page has to show in
    // full.
    QVERIFY(dom.contains(QString(64, QLatin1Char('a'))));
}

void TstSgctlQuality::theStationWritesPartLotAndCodes() {
    // The file names the part and its revision; the command line gives another revision, the work order
    // and the lot.
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"),
                      R"({"part_number": "SG-100", "revision": "B", "pwm-volt": 12})"));
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    // --count 4 makes the station stop by itself after four units, so Finish() can collect its
    // exit code.
    StationProcess station(
        {"--port",   sim.Link(),     "--timeout", "1000",  "provision", "--from",      "unit.json",
         "--output", "on",           "--count",   "4",     "--records", "units.jsonl", "--revision",
         "C",        "--work-order", "WO-17",     "--lot", "L-2026-51", "--station",   "A"},
        dir.path());
    // Each call names the unit just done and how the next one behaves: the first unit is a plain
    // one, the second keeps its old values, the third answers with exception 4 and the fourth
    // sends damaged replies.
    QVERIFY2(NextUnit(station, sim, 1, "--keep-values"), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 2, "--exception 4"), qPrintable(station.Out() + station.Err()));
    QVERIFY2(NextUnit(station, sim, 3, "--corrupt"), qPrintable(station.Out() + station.Err()));
    // The exit code is 4 because units failed, though the first one passed. The two single runs
    // below give 4 as well.
    QCOMPARE(station.Finish(), 4);
    // A file that holds what the unit has already, and an output the unit acknowledges but keeps off; no
    // part named anywhere.
    QVERIFY(WriteFile(dir.filePath("same.json"), R"({"pwm-volt": 10})"));
    sim.Control("off");
    sim.Control("on --keep-values");
    // Records go on into the same units.jsonl, so this becomes the fifth record. The value wanted
    // is the one the unit has already, so the read-back agrees and the failure comes at the output
    // step.
    const Run kept = Sgctl({"--port", sim.Link(), "--timeout", "300", "provision", "--from", "same.json",
                            "--output", "on", "--count", "1", "--records", "units.jsonl", "--station", "A"},
                           dir.path());
    QCOMPARE(kept.exitCode, 4);
    // A unit that does not take the new address: this one's addresses end at 247.
    sim.Control("off");
    sim.Control("on");
    const Run moved =
        Sgctl({"--port", sim.Link(), "--timeout", "300", "provision", "--from", "same.json", "--new-address",
               "250", "--count", "1", "--records", "units.jsonl", "--station", "A"},
              dir.path());
    QCOMPARE(moved.exitCode, 4);

    const QList<QJsonObject> records = FileRecords(dir.filePath("units.jsonl"));
    // Four records from the station and one from each single run. The file holds a seventh line,
    // the intent written for the address change.
    QCOMPARE(records.size(), 6);
    QStringList got;
    // Null reads as an empty string here, so the missing part fields of the last two records leave
    // empty places between the bars.
    for (const QJsonObject& r : records)
        got << QStringList{r["outcome"].toString(),    r["failed_step"].toString(),
                           r["error_code"].toString(), r["part_number"].toString(),
                           r["revision"].toString(),   r["work_order"].toString(),
                           r["lot"].toString(),        QString::number(r["schema_version"].toInt())}
                   .join('|');
    QCOMPARE(got, (QStringList{"PASS|||SG-100|C|WO-17|L-2026-51|2",
                               "FAIL|read-back|other-values|SG-100|C|WO-17|L-2026-51|2",
                               "ERROR|read|exception-04|SG-100|C|WO-17|L-2026-51|2",
                               "ERROR|read|damaged-reply|SG-100|C|WO-17|L-2026-51|2",
                               "FAIL|output|output-not-confirmed|||||2",
                               "ERROR|address|address-not-confirmed|||||2"}));
    // The joined text above cannot tell null from an empty string or a missing key. isNull() is
    // true only for a key that is there and holds null.
    QVERIFY(records[0]["error_code"].isNull());
    // The record list as CSV has them as columns too.
    const Run csv = Sgctl({"records", "units.jsonl", "--csv"}, dir.path());
    const QStringList csvLines = csv.out.split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(csvLines.size(), 7);
    const QStringList header = csvLines[0].split(',');
    QStringList csvGot;
    for (const QString& line : csvLines.mid(1)) {
        // Cells may be quoted and hold commas, so a plain split would shift the columns after
        // them. The header has no such names and is split directly.
        const QStringList cells = CsvCells(line);
        QStringList picked;
        // Columns are looked up by name, so their order may change. A name missing from the header
        // gives index -1, and value() then returns "(no column)", which shows in the comparison.
        for (const char* column :
             {"part_number", "revision", "work_order", "lot", "error_code", "schema_version"})
            picked << cells.value(header.indexOf(column), "(no column)");
        csvGot << picked.join('|');
    }
    QCOMPARE(csvGot.mid(0, 2),
             (QStringList{"SG-100|C|WO-17|L-2026-51||2", "SG-100|C|WO-17|L-2026-51|other-values|2"}));
    QVERIFY(records[4]["part_number"].isNull() && records[4]["lot"].isNull());
    // Every line, the intent of the address change included, is what the record schema describes; a record
    // of this shape without its error code, or with a code of its own making, is not.
    const QByteArray lines = ReadAll(dir.filePath("units.jsonl"));
    QCOMPARE(SchemaVerdicts(lines), QStringList(7, "valid"));  // six records and the intent of the last
    // The three changed records differ from valid ones in one key each: a failure without its
    // code, a failure with an unknown code, and a pass that carries a code.
    QJsonObject noCode = records[1];
    noCode.remove("error_code");
    QJsonObject madeUp = records[1];
    madeUp["error_code"] = "E42";
    QJsonObject passWithCode = records[0];
    passWithCode["error_code"] = "no-reply";
    const QStringList mutated =
        SchemaVerdicts(QJsonDocument(noCode).toJson(QJsonDocument::Compact) + '\n' +
                       QJsonDocument(madeUp).toJson(QJsonDocument::Compact) + '\n' +
                       QJsonDocument(passWithCode).toJson(QJsonDocument::Compact) + '\n');
    QCOMPARE(mutated.size(), 3);
    for (const QString& verdict : mutated) QVERIFY2(verdict.startsWith("invalid"), qPrintable(verdict));
    // An option that would make a record no system reads is refused before the port is opened.
    const Run empty =
        Sgctl({"--port", sim.Link(), "provision", "--from", "unit.json", "--lot", ""}, dir.path());
    QCOMPARE(empty.exitCode, 2);
    QVERIFY2(empty.err.contains("--lot \"\" is not 1-64 printable characters"), qPrintable(empty.err));
}

void TstSgctlQuality::anOlderTableGainsTheNewColumns() {
    // A database of its own: the shared one holds the run the other cases read.
    QVERIFY(server_->Psql("DROP DATABASE IF EXISTS older", "postgres"));
    QVERIFY(server_->Psql("CREATE DATABASE older", "postgres"));
    QVERIFY2(server_->Psql(FirstTable, "older"), qPrintable(server_->Errors()));
    QVERIFY(server_->Psql(FirstShapeInsert("OLD-1", "PASS", "2026-12-20T08:00:00.000Z"), "older"));
    QVERIFY(server_->Psql(FirstShapeInsert("OLD-2", "FAIL", "2026-12-20T08:01:00.000Z"), "older"));
    // The URL differs from the shared one only in its path, which names the database.
    const QString url = QString(server_->Url()).replace("/records", "/older");

    // Two stations of the new version start at once on it: both are taken, the table changes once.
    QList<QByteArray> files;
    for (int i = 0; i < 2; ++i) {
        // The first two records made both belong to SN-0000: aborted at 06:00:00 and passed at
        // 06:01:30.
        Made m = made_[i];
        files << QJsonDocument(m.record).toJson(QJsonDocument::Compact) + '\n';
        QVERIFY(WriteFile(dir_.filePath(QStringLiteral("new-%1.jsonl").arg(i)), files.back()));
    }
    QProcess a, b;
    // The password goes through the environment and not the command line. The channels are merged
    // so that a failed check prints everything the process said.
    for (QProcess* p : {&a, &b}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSWORD", PgServer::Password());
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(dir_.path());
        p->setProcessChannelMode(QProcess::MergedChannels);
    }
    // start() returns at once, so both processes are running before either is waited for. Waiting
    // after the first start would run them one after the other and never have them meet at the
    // table.
    a.start(SGCTL_PATH, {"records", "push", "new-0.jsonl", "--database", url});
    b.start(SGCTL_PATH, {"records", "push", "new-1.jsonl", "--database", url});
    QVERIFY(a.waitForFinished(120000) && b.waitForFinished(120000));
    QVERIFY2(a.exitCode() == 0, a.readAll().constData());
    QVERIFY2(b.exitCode() == 0, b.readAll().constData());

    // ALWAYS means PostgreSQL works the column out from the row itself. An INSERT that does not
    // name these columns, as the earlier version's does not, therefore still gets them filled.
    QCOMPARE(
        server_
            ->Psql("SELECT column_name, data_type, is_generated FROM information_schema.columns WHERE "
                   "table_name = 'sgctl_records' AND column_name IN ('part_number', 'revision', "
                   "'work_order', 'lot', 'error_code', 'schema_version') ORDER BY column_name",
                   "older")
            ->split('\n'),
        (QStringList{"error_code|text|ALWAYS", "lot|text|ALWAYS", "part_number|text|ALWAYS",
                     "revision|text|ALWAYS", "schema_version|integer|ALWAYS", "work_order|text|ALWAYS"}));
    // The rows there before have their shape's version and no new field; the new ones have theirs.
    const auto rows = [&] {
        return server_
            ->Psql(
                "SELECT coalesce(unit_id, '-'), schema_version, coalesce(error_code, '-'), "
                "coalesce(lot, '-'), coalesce(part_number, '-') FROM sgctl_records ORDER BY ended",
                "older")
            ->split('\n');
    };
    // For the first two made records this gives SN-0000|2|aborted|L1|SG-100 and
    // SN-0000|2|-|L1|SG-100.
    const auto newRow = [](const Made& m) {
        return QStringLiteral("%1|2|%2|%3|SG-100")
            .arg(m.unitId.isEmpty() ? "-" : m.unitId, m.outcome == "PASS" ? "-" : m.code, m.lot);
    };
    QCOMPARE(rows(), (QStringList{"OLD-1|1|-|-|-", "OLD-2|1|-|-|-", newRow(made_[0]), newRow(made_[1])}));
    // A station still on the earlier version goes on inserting as it did.
    QVERIFY2(server_->Psql(FirstShapeInsert("OLD-3", "PASS", "2027-01-01T08:00:00.000Z"), "older"),
             qPrintable(server_->Errors()));
    // OLD-3 ended in 2027, after all the others, so it is the last row. Its version is 1 though
    // the table has already been changed.
    QCOMPARE(rows().last(), "OLD-3|1|-|-|-");
    // The views are there and read the old rows too; the table says its shape.
    QCOMPARE(
        server_->Psql("SELECT unit, outcome FROM sgctl_last_outcome WHERE unit LIKE 'OLD-%' ORDER BY unit",
                      "older"),
        "OLD-1|PASS\nOLD-2|FAIL\nOLD-3|PASS");
    QCOMPARE(server_->Psql("SELECT obj_description('sgctl_records'::regclass, 'pg_class')", "older"),
             "sgctl record schema 2");
    // A later start finds it done and changes nothing (no new lock, no error).
    const Run again = Sgctl({"records", "--database", url, "--summary", "--json"}, dir_.path(), {},
                            PgServer::PasswordEnv());
    QVERIFY2(again.exitCode == 0, qPrintable(again.err));
    // Five records: OLD-1 and OLD-2 from before, the two pushed at once, and OLD-3.
    QCOMPARE(QJsonDocument::fromJson(again.out.toUtf8()).object()["records"].toInt(), 5);
}

// Starts the tests with a QCoreApplication, so no display is needed. QImage can read the
// screenshot without a GUI application.
QTEST_GUILESS_MAIN(TstSgctlQuality)
#include "tst_sgctl_quality.moc"
