// The station window on a real X server (the suite runs it under xvfb-run), against sgsim units coming
// and going, the unit ids typed into the tile's box as a barcode scanner types them (the keys, then
// Enter). What the window shows is read through the accessibility interface, what was recorded from the
// record file.

#include <signal.h>

#include <array>

#include <QAccessible>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "pg_server.h"
#include "sim_process.h"
#include "stationwin/station_config.h"
#include "stationwin/station_window.h"

using sgpanel::e2e::SimProcess;
using sgstation::StationWindow;

namespace {

constexpr int Bound = 60000;

bool WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every record of the file (intents left out), in order.
QList<QJsonObject> Records(const QString& path) {
    QList<QJsonObject> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (!o.isEmpty() && !o.contains(QLatin1String("intent")))
            out << o;
    }
    return out;
}

// What an assistive tool reads of a widget.
QString Read(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

int Requests(SimProcess& sim) {
    int n = 0;
    for (const QString& line : sim.Trace()) n += line.startsWith(QLatin1String("rx ")) ? 1 : 0;
    return n;
}

}  // namespace

class TstStationWindow : public QObject {
    Q_OBJECT
private slots:
    void refusedAtStart_data();
    void refusedAtStart();
    void sigtermClosesTheWindow();
    void unitsComingAndGoing();
    void twoSocketsAtOnce();
    void recordsInTheDatabase();
};

void TstStationWindow::refusedAtStart_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("said");
    const QByteArray sockets = R"("sockets": [{"port": "/nowhere/tty"}], "records": "u.jsonl")";
    QTest::newRow("no such file") << QByteArray() << "station.json: No such file or directory";
    QTest::newRow("damaged JSON") << QByteArray(R"({"parameter_file": "p.json", )")
                                  << "station.json: not JSON at byte";
    QTest::newRow("parameter file missing")
        << QByteArray(R"({"parameter_file": "gone.json", )" + sockets + "}")
        << "station.json: parameter_file: ";
    QTest::newRow("no sockets") << QByteArray(R"({"parameter_file": "p.json", "records": "u.jsonl"})")
                                << "station.json: sockets: missing";
    QTest::newRow("a rate the module has not")
        << QByteArray(
               R"({"parameter_file": "p.json", "records": "u.jsonl", "sockets": [{"port": "x", "baud": 1234}]})")
        << "station.json: sockets[0].baud: not one of the module's rates";
    QTest::newRow("output neither on nor off")
        << QByteArray(R"({"parameter_file": "p.json", "output": "maybe", )" + sockets + "}")
        << "station.json: output: takes \"on\" or \"off\"";
    QTest::newRow("a pattern that is none")
        << QByteArray(R"({"parameter_file": "p.json", "unit_id_pattern": "SN-(", )" + sockets + "}")
        << "station.json: unit_id_pattern: ";
    QTest::newRow("no record file") << QByteArray(
                                           R"({"parameter_file": "p.json", "sockets": [{"port": "x"}]})")
                                    << "station.json: records: missing";
    QTest::newRow("a lot that is no text")
        << QByteArray(R"({"parameter_file": "p.json", "lot": 5, )" + sockets + "}")
        << "station.json: lot: not a text";
    QTest::newRow("the new address is a socket's factory address")
        << QByteArray(R"({"parameter_file": "p.json", "new_address": 1, )" + sockets + "}")
        << "station.json: new_address: the factory address of a socket";
}

// A station file that is damaged or names what is not there is refused before any window or port:
// the file, the key and the reason, and exit 2.
void TstStationWindow::refusedAtStart() {
    QFETCH(QByteArray, config);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("p.json"), R"({"pwm-volt": 12.5})"));
    if (!config.isEmpty())
        QVERIFY(WriteFile(dir.filePath("station.json"), config));
    QProcess station;
    station.setWorkingDirectory(dir.path());
    // Qt's own word about a missing runtime folder is not the station's.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir.path());
    station.setProcessEnvironment(env);
    station.start(QStringLiteral(SGSTATION_PATH), {"--config", "station.json", "--operator", "op-1"});
    QVERIFY(station.waitForFinished(Bound));
    const QString err = QString::fromUtf8(station.readAllStandardError());
    QCOMPARE(station.exitCode(), 2);
    QVERIFY2(err.startsWith("sgstation: " + said), qPrintable(err));
    QVERIFY(!QFile::exists(dir.filePath("u.jsonl")));
}

// SIGTERM is a close of the window: with no unit in hand, sgstation ends at once with 0.
void TstStationWindow::sigtermClosesTheWindow() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("p.json"), R"({"pwm-volt": 12.5})"));
    QVERIFY(WriteFile(
        dir.filePath("station.json"),
        QStringLiteral(R"({"parameter_file": "p.json", "sockets": [{"port": "%1"}], "records": "u.jsonl"})")
            .arg(sim.Link())
            .toUtf8()));
    QProcess station;
    station.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir.path());
    station.setProcessEnvironment(env);
    station.start(QStringLiteral(SGSTATION_PATH), {"--config", "station.json", "--operator", "op-1"});
    QVERIFY(station.waitForStarted(Bound));
    // The record file is opened once the socket's engine runs.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath("u.jsonl")), Bound);
    ::kill(static_cast<pid_t>(station.processId()), SIGTERM);
    QVERIFY(station.waitForFinished(Bound));
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    QCOMPARE(Requests(sim), 0);
}

// One socket, units on and off the line: a refused id writes nothing; PASS and FAIL stay until the next
// scan; a retest counts as one; the counts and the yield are the records'; a close mid-unit records it.
void TstStationWindow::unitsComingAndGoing() {
    SimProcess sim({"--control"});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12.5, "pwm-duty": "25"})"));
    QVERIFY(WriteFile(
        dir.filePath("station.json"),
        QStringLiteral(R"({"parameter_file": "unit.json", "station": "line-1-a", "operator": "op-17",
                          "sockets": [{"port": "%1", "baud": 9600, "address": 1}],
                          "new_address": 7, "output": "on", "unit_id_pattern": "SN-[0-9]{6}",
                          "records": "units.jsonl", "sound": false})")
            .arg(sim.Link())
            .toUtf8()));
    QString why;
    const auto config = sgstation::ReadStationConfig(dir.filePath("station.json"), &why);
    QVERIFY2(config, qPrintable(why));
    sgstation::Words words;  // Chinese, the default
    StationWindow window(*config, words);
    window.resize(1100, 720);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Start();
    auto* state = window.findChild<QLabel*>("State_0");
    auto* box = window.findChild<QLineEdit*>("UnitIdBox_0");
    auto* verdict = window.findChild<QLabel*>("Verdict_0");
    auto* detail = window.findChild<QLabel*>("Detail_0");
    auto* message = window.findChild<QLabel*>("Message_0");
    auto* shift = window.findChild<QLabel*>("Shift");
    auto* results = window.findChild<QListWidget*>("Results");
    QVERIFY(state && box && verdict && detail && message && shift && results);
    const QString records = dir.filePath("units.jsonl");
    const auto scan = [&](const QByteArray& id) {
        box->setFocus();
        QTest::keyClicks(box, QString::fromUtf8(id));
        QTest::keyClick(box, Qt::Key_Return);
    };
    const auto shot = [&](const char* name) {
        if (const QString to = qEnvironmentVariable("SGSTATION_SCREENSHOTS"); !to.isEmpty())
            window.grab().save(QDir(to).filePath(QString::fromLatin1(name) + ".png"));
    };

    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("请扫描产品编号"), Bound);
    // An id the pattern refuses: said in the tile, nothing sent, nothing recorded.
    scan("SN-12");
    QTRY_VERIFY_WITH_TIMEOUT(
        Read(message).contains(QStringLiteral("“SN-12”不是产品编号（须符合 SN-[0-9]{6}）")), Bound);
    shot("refused-id");
    QCOMPARE(Requests(sim), 0);
    QCOMPARE(Records(records).size(), 0);

    // Unit 1 takes everything.
    scan("SN-000001");
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict), QStringLiteral("PASS"), Bound);
    // (An empty label is read by its tile's title: its own text says it holds nothing.)
    QVERIFY2(message->text().isEmpty(), qPrintable(message->text()));
    shot("pass");
    // It stays while the unit is taken off and the next id is awaited.
    sim.Control("off");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("请扫描产品编号"), Bound);
    QCOMPARE(Read(verdict), QStringLiteral("PASS"));

    // Unit 2 acknowledges but keeps its values: FAIL with the step and the reason.
    scan("SN-000002");
    QTRY_VERIFY_WITH_TIMEOUT(verdict->text().isEmpty(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("等待产品"), Bound);
    sim.Control("on --keep-values");
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict), QStringLiteral("FAIL"), Bound);
    QVERIFY2(Read(detail).startsWith(QStringLiteral("回读: the read-back: pwm-volt holds 10.0, wanted 12.5")),
             qPrintable(Read(detail)));
    shot("fail");
    sim.Control("off");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("请扫描产品编号"), Bound);
    QCOMPARE(Read(verdict), QStringLiteral("FAIL"));

    // The same unit again, now good: a retest.
    scan("SN-000002");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("等待产品"), Bound);
    sim.Control("on");
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict), QStringLiteral("PASS"), Bound);

    // The counts against the records: 3 units, 2 passed, first attempts SN-000001 (PASS) and SN-000002
    // (FAIL), one retest.
    QList<QJsonObject> got = Records(records);
    QCOMPARE(got.size(), 3);
    int passed = 0, firsts = 0, firstPassed = 0, retests = 0;
    for (const QJsonObject& r : got) {
        const bool pass = r.value("outcome").toString() == QLatin1String("PASS");
        passed += pass;
        if (r.value("attempt").toInt() == 1) {
            ++firsts;
            firstPassed += pass;
        } else {
            ++retests;
        }
        QCOMPARE(r.value("socket").toString(), QStringLiteral("1"));
        QCOMPARE(r.value("station").toString(), QStringLiteral("line-1-a"));
        QCOMPARE(r.value("operator").toString(), QStringLiteral("op-17"));
        QCOMPARE(r.value("tool").toObject().value("name").toString(), QStringLiteral("sgstation"));
    }
    QCOMPARE(got[0].value("unit_id").toString(), QStringLiteral("SN-000001"));
    QCOMPARE(got[1].value("outcome").toString(), QStringLiteral("FAIL"));
    QCOMPARE(got[2].value("attempt").toInt(), 2);
    QCOMPARE(Read(shift), QStringLiteral("产品 %1   合格 %2   不合格 %3   一次合格率 %4 %   复测 %5")
                              .arg(got.size())
                              .arg(passed)
                              .arg(got.size() - passed)
                              .arg(100.0 * firstPassed / firsts, 0, 'f', 1)
                              .arg(retests));
    // The chart hour by hour against the records grouped by the local hour each ended in: every result a
    // unit of its hour, a first attempt's PASS a first pass. The hours run on without a gap.
    QMap<QDateTime, std::array<int, 3>> perHour;  // units, first attempts, first passed
    for (const QJsonObject& r : got) {
        const QDateTime ended =
            QDateTime::fromString(r.value("ended").toString(), Qt::ISODateWithMs).toLocalTime();
        QVERIFY2(ended.isValid(), qPrintable(r.value("ended").toString()));
        std::array<int, 3>& h = perHour[QDateTime(ended.date(), QTime(ended.time().hour(), 0))];
        ++h[0];
        if (r.value("attempt").toInt() == 1) {
            ++h[1];
            h[2] += r.value("outcome").toString() == QLatin1String("PASS");
        }
    }
    const QList<sgstation::HourFigures> hours = window.Hours();
    QVERIFY(!hours.isEmpty());
    QMap<QDateTime, std::array<int, 3>> charted;
    QStringList described;
    for (int i = 0; i < hours.size(); ++i) {
        if (i > 0)
            QCOMPARE(hours[i - 1].hour.secsTo(hours[i].hour), 3600);
        if (hours[i].units > 0)
            charted[hours[i].hour] = {hours[i].units, hours[i].firstAttempts, hours[i].firstPassed};
        else
            QCOMPARE(hours[i].firstAttempts, 0);
        const auto& e = perHour.value(hours[i].hour);
        described << QStringLiteral("%1：产品 %2，一次合格 %3 / %4")
                         .arg(hours[i].hour.toString(QStringLiteral("HH:00")))
                         .arg(e[0])
                         .arg(e[2])
                         .arg(e[1]);
    }
    QCOMPARE(charted, perHour);
    // And what an assistive tool reads of it.
    auto* chart = window.findChild<QWidget*>("HourChart");
    QVERIFY(chart);
    QAccessibleInterface* chartRead = QAccessible::queryAccessibleInterface(chart);
    QVERIFY(chartRead);
    QCOMPARE(chartRead->text(QAccessible::Name), QStringLiteral("每小时产品数与一次合格率"));
    QCOMPARE(chartRead->text(QAccessible::Description), described.join(QLatin1Char('\n')));
    QCOMPARE(results->count(), 3);
    QVERIFY2(results->item(0)->text().contains("SN-000002   PASS"), qPrintable(results->item(0)->text()));
    QVERIFY2(results->item(1)->text().contains("SN-000002   FAIL"), qPrintable(results->item(1)->text()));
    shot("shift");

    // Closed mid-unit: the unit in hand is finished and recorded, then the window goes.
    sim.Control("off");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("请扫描产品编号"), Bound);
    scan("SN-000003");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("等待产品"), Bound);
    sim.Control("on --delay 150");
    QTRY_VERIFY_WITH_TIMEOUT(
        Read(state) == QStringLiteral("正在写入") || Read(state) == QStringLiteral("正在回读"), Bound);
    window.close();
    QVERIFY(window.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(Read(message) == QStringLiteral("完成当前产品后停止") || !window.isVisible(),
                             Bound);
    shot("closing");
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), Bound);
    got = Records(records);
    QCOMPARE(got.size(), 4);
    QCOMPARE(got[3].value("unit_id").toString(), QStringLiteral("SN-000003"));
    QCOMPARE(got[3].value("outcome").toString(), QStringLiteral("PASS"));
}

// Two sockets, each its own line and its own loop, one record file: both units are provisioned at once;
// a unit id's attempts count over both sockets; the adapter pulled from one socket shows in its tile and
// the other socket goes on; plugged back under the same name, the socket goes on too.
void TstStationWindow::twoSocketsAtOnce() {
    // Each exchange a little slow, so the two units are on their lines at the same time.
    SimProcess one({"--control", "--delay", "40"}), two({"--control", "--delay", "40"});
    QVERIFY2(one.Ready(), qPrintable(one.Errors()));
    QVERIFY2(two.Ready(), qPrintable(two.Errors()));
    QTemporaryDir dir;
    // Socket 2's adapter by a name of the test's own, so that another one can be plugged in under it.
    const QString port2 = dir.filePath("adapter-2");
    QVERIFY(QFile::link(two.Link(), port2));
    QVERIFY(WriteFile(dir.filePath("unit.json"), R"({"pwm-volt": 12.5})"));
    QVERIFY(
        WriteFile(dir.filePath("station.json"),
                  QStringLiteral(R"({"parameter_file": "unit.json", "station": "line-1-b", "operator": "op-3",
                          "sockets": [{"port": "%1"}, {"port": "%2"}], "new_address": 9,
                          "records": "units.jsonl", "language": "en", "sound": false})")
                      .arg(one.Link(), port2)
                      .toUtf8()));
    QString why;
    const auto config = sgstation::ReadStationConfig(dir.filePath("station.json"), &why);
    QVERIFY2(config, qPrintable(why));
    sgstation::Words words;
    words.english = true;
    StationWindow window(*config, words);
    window.resize(1100, 720);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Start();
    QLabel* state[] = {window.findChild<QLabel*>("State_0"), window.findChild<QLabel*>("State_1")};
    QLineEdit* box[] = {window.findChild<QLineEdit*>("UnitIdBox_0"),
                        window.findChild<QLineEdit*>("UnitIdBox_1")};
    QLabel* verdict[] = {window.findChild<QLabel*>("Verdict_0"), window.findChild<QLabel*>("Verdict_1")};
    QLabel* message1 = window.findChild<QLabel*>("Message_1");
    QVERIFY(state[0] && state[1] && box[0] && box[1] && verdict[0] && verdict[1] && message1);
    const auto scan = [&](int socket, const QString& id) {
        box[socket]->setFocus();
        QTest::keyClicks(box[socket], id);
        QTest::keyClick(box[socket], Qt::Key_Return);
    };
    const QString records = dir.filePath("units.jsonl");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state[0]), QStringLiteral("scan the unit id"), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Read(state[1]), QStringLiteral("scan the unit id"), Bound);
    scan(0, "SN-A");
    scan(1, "SN-B");
    // Socket 2 was started while socket 1's unit was still being written.
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict[0]), QStringLiteral("PASS"), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict[1]), QStringLiteral("PASS"), Bound);
    if (const QString to = qEnvironmentVariable("SGSTATION_SCREENSHOTS"); !to.isEmpty())
        window.grab().save(QDir(to).filePath("two-sockets.png"));
    QList<QJsonObject> got = Records(records);
    QCOMPARE(got.size(), 2);
    QStringList sockets{got[0].value("socket").toString(), got[1].value("socket").toString()};
    sockets.sort();
    QCOMPARE(sockets, (QStringList{"1", "2"}));
    for (const QJsonObject& r : got) {
        QCOMPARE(r.value("address").toInt(), 9);
        QCOMPARE(r.value("port").toString(), r.value("socket") == "1" ? one.Link() : port2);
        QVERIFY(r.contains("instrument"));
    }
    // Both units were on their lines at once: each one's span overlaps the other's.
    const auto at = [](const QJsonObject& r, const char* key) {
        return QDateTime::fromString(r.value(key).toString(), Qt::ISODateWithMs);
    };
    QVERIFY2(at(got[0], "started") < at(got[1], "ended") && at(got[1], "started") < at(got[0], "ended"),
             qPrintable(QJsonDocument(got[0]).toJson() + QJsonDocument(got[1]).toJson()));

    // Socket 2's adapter pulled: said in its tile; socket 1 takes SN-B next, its second attempt.
    two.Kill();
    QTRY_VERIFY_WITH_TIMEOUT(Read(message1).startsWith(QStringLiteral("adapter gone: ")), Bound);
    QCOMPARE(Read(state[1]), QStringLiteral("waiting for the adapter"));
    one.Control("off");
    QTRY_COMPARE_WITH_TIMEOUT(Read(state[0]), QStringLiteral("scan the unit id"), Bound);
    scan(0, "SN-B");
    QTRY_VERIFY_WITH_TIMEOUT(verdict[0]->text().isEmpty(), Bound);
    one.Control("on");
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict[0]), QStringLiteral("PASS"), Bound);
    if (const QString to = qEnvironmentVariable("SGSTATION_SCREENSHOTS"); !to.isEmpty())
        window.grab().save(QDir(to).filePath("adapter-pulled.png"));
    got = Records(records);
    QCOMPARE(got.size(), 3);
    QCOMPARE(got[2].value("socket").toString(), QStringLiteral("1"));
    QCOMPARE(got[2].value("unit_id").toString(), QStringLiteral("SN-B"));
    QCOMPARE(got[2].value("attempt").toInt(), 2);

    // Another adapter plugged in under socket 2's name: the socket asks for it again and goes on.
    SimProcess three({"--control"});
    QVERIFY2(three.Ready(), qPrintable(three.Errors()));
    QVERIFY(QFile::remove(port2));
    QVERIFY(QFile::link(three.Link(), port2));
    QTRY_COMPARE_WITH_TIMEOUT(Read(state[1]), QStringLiteral("scan the unit id"), Bound);
    QVERIFY(message1->text().isEmpty());
    scan(1, "SN-C");
    QTRY_VERIFY_WITH_TIMEOUT(verdict[1]->text().isEmpty(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Read(verdict[1]), QStringLiteral("PASS"), Bound);
    got = Records(records);
    QCOMPARE(got.size(), 4);
    QCOMPARE(got[3].value("socket").toString(), QStringLiteral("2"));
    QCOMPARE(got[3].value("unit_id").toString(), QStringLiteral("SN-C"));
    QCOMPARE(got[3].value("attempt").toInt(), 1);
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), Bound);
}

// Two sockets and a real PostgreSQL (started by the test as nobody): every record goes in once, with its
// socket, station and operator, and the window says the database's state without holding a tile.
void TstStationWindow::recordsInTheDatabase() {
    sgpanel::cli_test::PgServer server;
    QVERIFY2(server.Ok(), qPrintable(server.Errors()));
    qputenv("PGPASSWORD", sgpanel::cli_test::PgServer::Password().toUtf8());
    SimProcess one({"--control"}), two({"--control"});
    QVERIFY2(one.Ready(), qPrintable(one.Errors()));
    QVERIFY2(two.Ready(), qPrintable(two.Errors()));
    QTemporaryDir dir;
    // The part and its revision from the parameter file, the revision overridden by the station file,
    // the work order and lot from the station file: on every record and in the table's columns.
    QVERIFY(WriteFile(dir.filePath("unit.json"),
                      R"({"pwm-volt": 12.5, "part_number": "SG-100", "revision": "A"})"));
    QVERIFY(
        WriteFile(dir.filePath("station.json"),
                  QStringLiteral(R"({"parameter_file": "unit.json", "station": "line-2", "operator": "op-9",
                          "revision": "B", "work_order": "WO-77", "lot": "L-3",
                          "sockets": [{"port": "%1"}, {"port": "%2"}], "records": "units.jsonl",
                          "database": "%3", "language": "en", "sound": false})")
                      .arg(one.Link(), two.Link(), server.Url())
                      .toUtf8()));
    QString why;
    const auto config = sgstation::ReadStationConfig(dir.filePath("station.json"), &why);
    QVERIFY2(config, qPrintable(why));
    sgstation::Words words;
    words.english = true;
    StationWindow window(*config, words);
    window.resize(1100, 720);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.Start();
    auto* database = window.findChild<QLabel*>("Database");
    QVERIFY(database);
    QCOMPARE(Read(database),
             "Database " + config->plan.database->Shown() + ": the records go in as they come");
    for (int socket = 0; socket < 2; ++socket) {
        auto* state = window.findChild<QLabel*>(QStringLiteral("State_%1").arg(socket));
        auto* box = window.findChild<QLineEdit*>(QStringLiteral("UnitIdBox_%1").arg(socket));
        QTRY_COMPARE_WITH_TIMEOUT(Read(state), QStringLiteral("scan the unit id"), Bound);
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("SN-%1").arg(socket + 1));
        QTest::keyClick(box, Qt::Key_Return);
    }
    for (int socket = 0; socket < 2; ++socket)
        QTRY_COMPARE_WITH_TIMEOUT(Read(window.findChild<QLabel*>(QStringLiteral("Verdict_%1").arg(socket))),
                                  QStringLiteral("PASS"), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(
        server
            .Psql("SELECT unit_id, record->>'socket', station, record->>'operator' FROM sgctl_records "
                  "ORDER BY unit_id")
            .value_or(QString()),
        QStringLiteral("SN-1|1|line-2|op-9\nSN-2|2|line-2|op-9"), Bound);
    window.close();
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), Bound);
    QCOMPARE(*server.Psql("SELECT count(*), count(DISTINCT record_id) FROM sgctl_records"),
             QStringLiteral("2|2"));
    QCOMPARE(*server.Psql("SELECT DISTINCT part_number, revision, work_order, lot FROM sgctl_records"),
             QStringLiteral("SG-100|B|WO-77|L-3"));
    QCOMPARE(Records(dir.filePath("units.jsonl")).size(), 2);
}

QTEST_MAIN(TstStationWindow)
#include "tst_station_window.moc"
