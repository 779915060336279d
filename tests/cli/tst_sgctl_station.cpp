// sgctl on a production line: parameter files checked against the shipped schema by an independent
// validator, and the station's commands against simulated units.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "cli/parameters.h"
#include "cli_support.h"
#include "sim_process.h"

using namespace sgpanel::cli_test;
using sgpanel::e2e::SimProcess;

namespace {

QString RegisterList(const QList<int>& regs) {
    QStringList items;
    for (const int r : regs) items << QString::number(r);
    return items.join(QLatin1Char(','));
}

// The validator's verdict on each document (one per line): "valid" or "invalid: …".
QStringList SchemaVerdicts(const QByteArray& documents) {
    QProcess python;
    python.start(QStringLiteral(PYTHON3_EXECUTABLE),
                 {QStringLiteral(SCHEMA_CHECK_SCRIPT), QStringLiteral(PARAMETER_SCHEMA)});
    if (!python.waitForStarted(60000))
        return {QStringLiteral("python did not start")};
    python.write(documents);
    python.closeWriteChannel();
    python.waitForFinished(60000);
    const QString out = QString::fromUtf8(python.readAllStandardOutput());
    if (python.exitCode() != 0)
        return {out + QString::fromUtf8(python.readAllStandardError())};
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

class TstSgctlStation : public QObject {
    Q_OBJECT
private slots:
    void readJsonValidatesAgainstTheSchema_data();
    void readJsonValidatesAgainstTheSchema();
    void schemaAndReaderAgree_data();
    void schemaAndReaderAgree();

private:
    QTemporaryDir work_;
};

void TstSgctlStation::readJsonValidatesAgainstTheSchema_data() {
    QTest::addColumn<QList<int>>("registers");

    QTest::newRow("start values") << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
    QTest::newRow("every field at its upper bound, output on")
        << QList<int>{240, 2, 18928, 100, 60000, 60000, 60000, 60000, 1000, 2000, 1005, 4, 5, 1};
    QTest::newRow("zeros") << QList<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("a baud code the panel's list does not hold")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 9, 0};
    QTest::newRow("a baud code of 32768 and more")
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 40000, 0};
    QTest::newRow("far outside the panel's ranges") << QList<int>{
        65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 2, 65535};
}

void TstSgctlStation::readJsonValidatesAgainstTheSchema() {
    QFETCH(QList<int>, registers);
    SimProcess sim({"--regs", RegisterList(registers)});
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));

    const Run read = Sgctl({"--port", sim.Link(), "read", "--json"}, work_.path());

    QVERIFY2(read.exitCode == 0, qPrintable(read.err));
    QCOMPARE(SchemaVerdicts(read.out.toUtf8()), QStringList{"valid"});
}

void TstSgctlStation::schemaAndReaderAgree_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("schemaTakes");
    QTest::addColumn<bool>("sgctlTakes");

    QTest::newRow("texts") << QByteArray(R"({"pwm-volt": "12.5", "baud": "19200", "output": "off"})") << true
                           << true;
    QTest::newRow("numbers") << QByteArray(R"({"pwm-volt": 12.5, "pulse-dt": 1.005, "baud": 9600})") << true
                             << true;
    QTest::newRow("empty text for the default") << QByteArray(R"({"volt-source": ""})") << true << true;
    QTest::newRow("texts the panel takes: 5. and .5 and -3")
        << QByteArray(R"({"pwm-volt": "5.", "pulse-dt": ".5", "sine-freq": "-3"})") << true << true;
    QTest::newRow("$schema and comment")
        << QByteArray(R"({"$schema": "file:///x.json", "comment": ["a", "b"], "pwm-duty": 5})") << true
        << true;
    QTest::newRow("no member") << QByteArray("{}") << true << true;
    QTest::newRow("a typo") << QByteArray(R"({"pwm_volt": 12})") << false << false;
    QTest::newRow("a name in capitals") << QByteArray(R"({"PWM-VOLT": 12})") << false << false;
    QTest::newRow("true") << QByteArray(R"({"pwm-volt": true})") << false << false;
    QTest::newRow("null") << QByteArray(R"({"pwm-volt": null})") << false << false;
    QTest::newRow("a text with a blank") << QByteArray(R"({"pwm-volt": " 12"})") << false << false;
    QTest::newRow("a text with an exponent") << QByteArray(R"({"pwm-freq": "1e3"})") << false << false;
    QTest::newRow("a text with a plus sign") << QByteArray(R"({"pwm-freq": "+5"})") << false << false;
    QTest::newRow("a lone minus sign") << QByteArray(R"({"pwm-freq": "-"})") << false << false;
    QTest::newRow("a baud the module does not have") << QByteArray(R"({"baud": 14400})") << false << false;
    QTest::newRow("a baud code as read --json carries it")
        << QByteArray(R"({"baud": "code:9"})") << true << true;
    QTest::newRow("a baud code past a register")
        << QByteArray(R"({"baud": "code:123456"})") << false << false;
    QTest::newRow("output as a number") << QByteArray(R"({"output": 1})") << false << false;
    QTest::newRow("comment as a number") << QByteArray(R"({"comment": 1})") << false << false;
    QTest::newRow("a list of parameters") << QByteArray(R"([{"pwm-volt": 12}])") << false << false;
    // What a schema cannot say: the reader alone refuses these.
    QTest::newRow("a number with an exponent: only sgctl refuses it")
        << QByteArray(R"({"pwm-freq": 1e3})") << true << false;
}

void TstSgctlStation::schemaAndReaderAgree() {
    QFETCH(QByteArray, document);
    QFETCH(bool, schemaTakes);
    QFETCH(bool, sgctlTakes);

    const QStringList verdict = SchemaVerdicts(document + '\n');
    QCOMPARE(verdict.size(), 1);
    QVERIFY2(verdict[0].startsWith(schemaTakes ? "valid" : "invalid"), qPrintable(verdict[0]));
    const sgctl::ParameterFile file = sgctl::ReadParameterFile(
        std::string_view(document.constData(), static_cast<std::size_t>(document.size())), "f.json");
    QVERIFY2(file.error.empty() == sgctlTakes, file.error.c_str());
}

QTEST_GUILESS_MAIN(TstSgctlStation)
#include "tst_sgctl_station.moc"
