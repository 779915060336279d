// The parameter file as the panel takes it: where a refusal points (the key and its line, counted in
// the fixtures by hand), the field ranges a file must keep to (the bounds the window's captions and the
// clamps of the set command give), and a written file read back.

#include <QTest>

#include "protocol/codec.h"
#include "protocol/parameter_file.h"

using sgpanel::Field;

class tst_parameter_file : public QObject {
    Q_OBJECT
private slots:
    void refusalPointsAtKeyAndLine_data();
    void refusalPointsAtKeyAndLine();
    void everyRefusedMemberNamed();
    void withinRange_data();
    void withinRange();
    void writtenFileReadsBack();
};

void tst_parameter_file::refusalPointsAtKeyAndLine_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("line");
    QTest::newRow("unknown key on line 3")
        << QByteArray("{\n  \"pwm-volt\": \"12.5\",\n  \"pwm-vlot\": 3\n}\n") << "pwm-vlot" << 3;
    QTest::newRow("second of a key given twice, line 4")
        << QByteArray("{\n\"pwm-freq\": 5,\n\"comment\": \"x\",\n\"pwm-freq\": 6}") << "pwm-freq" << 4;
    QTest::newRow("no number, line 2")
        << QByteArray("{\"baud\": \"9600\",\n \"pulse-dt\": \"1,5\"}") << "pulse-dt" << 2;
    QTest::newRow("damaged: missing comma, line 3 (no key)")
        << QByteArray("{\n  \"pwm-volt\": 1\n  \"pwm-duty\": 2\n}") << QString() << 3;
    QTest::newRow("damaged: cut text, line 2") << QByteArray("{\r\n\"pwm-volt\": \"1") << QString() << 2;
}

// Not only the first fault: each refused member with its key and line, in the file's order; the members
// it has nothing against are kept aside for a check of their ranges, and nothing is taken.
void tst_parameter_file::everyRefusedMemberNamed() {
    const sgpanel::ParameterFile file = sgpanel::ReadParameterFile(
        "{\n\"pwm-volt\": 30,\n\"pulse-nmu\": 3,\n\"pwm-duty\": \"x\",\n\"pwm-volt\": 5,\n\"sine-freq\": 2000}",
        "f.json");
    QVERIFY(file.values.empty());
    QCOMPARE(file.faults.size(), std::size_t(3));
    QCOMPARE(file.faults[0].key, std::string("pulse-nmu"));
    QCOMPARE(file.faults[0].line, 3);
    QCOMPARE(file.faults[1].key, std::string("pwm-duty"));
    QCOMPARE(file.faults[1].line, 4);
    QCOMPARE(file.faults[2].key, std::string("pwm-volt"));
    QCOMPARE(file.faults[2].line, 5);
    QCOMPARE(file.error, file.faults[0].error);
    QCOMPARE(file.line, 3);
    QCOMPARE(file.unrefused, (sgpanel::Assignments{{"pwm-volt", "30"}, {"sine-freq", "2000"}}));
    QCOMPARE(file.unrefusedLines, (std::vector<int>{2, 6}));
}

void tst_parameter_file::refusalPointsAtKeyAndLine() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, key);
    QFETCH(int, line);
    const auto file = sgpanel::ReadParameterFile(contents.toStdString(), "set.json");
    // A refusal is all or nothing: the valid entries before the bad one, such as pwm-volt 12.5 in
    // the first row, are not handed over either.
    QVERIFY(file.values.empty());
    QVERIFY(QString::fromStdString(file.error).startsWith("set.json: "));
    QCOMPARE(QString::fromStdString(file.key), key);
    QCOMPARE(file.line, line);
}

void tst_parameter_file::withinRange_data() {
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("within");
    const auto row = [](const char* name, Field f, const char* text, bool within) {
        QTest::newRow(name) << static_cast<int>(f) << QString::fromLatin1(text) << within;
    };
    row("PWM Volt 1.0 lowest", Field::PwmVolt, "1.0", true);
    row("PWM Volt 0.99 below", Field::PwmVolt, "0.99", false);
    row("PWM Volt 24 highest", Field::PwmVolt, "24", true);
    row("PWM Volt 24.01 above", Field::PwmVolt, "24.01", false);
    row("PWM Freq 150000 highest", Field::PwmFreq, "150000", true);
    row("PWM Freq 150001 above", Field::PwmFreq, "150001", false);
    row("PWM Freq 0 below", Field::PwmFreq, "0", false);
    row("duty 0 lowest", Field::PwmDuty, "0", true);
    row("duty -1 negative", Field::PwmDuty, "-1", false);
    row("duty 100.4 above", Field::PwmDuty, "100.4", false);
    row("pulse HT 0 passes", Field::PulseHt, "0", true);
    row("pulse HT -0.001 negative", Field::PulseHt, "-0.001", false);
    row("pulse NUM 60000 highest", Field::PulseNum, "60000", true);
    row("voltage source 1.99 below", Field::VoltSource, "1.99", false);
    row("current source 20.00 highest", Field::CurrSource, "20.00", true);
    row("current source 3.999 below", Field::CurrSource, "3.999", false);
    row("work mode 5 above", Field::WorkMode, "5", false);
    row("sine 1005 highest", Field::SineFreq, "1005", true);
    row("sine 1006 above", Field::SineFreq, "1006", false);
    row("empty takes the default", Field::PulseDt, "", true);
    row("no number", Field::PulseDt, "1e3", false);
}

void tst_parameter_file::withinRange() {
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(bool, within);
    QCOMPARE(sgpanel::WithinRange(static_cast<Field>(field), text.toStdString()), within);
}

// Values stay text all the way, so "10.0" keeps its zero and "1.005" its exact digits. "code:7"
// must survive as well, although the named baud codes end at 5.
void tst_parameter_file::writtenFileReadsBack() {
    // Texts as the window shows them after a set, a code a module may hold and digits a binary value
    // would change.
    const sgpanel::Assignments values{{"pwm-volt", "10.0"}, {"pwm-freq", "1000"},  {"pulse-dt", "1.005"},
                                      {"work-mode", "1"},   {"sine-freq", "50.5"}, {"baud", "code:7"}};
    const std::string text = sgpanel::WriteParameterFile(values);
    // Compares the whole layout: two spaces of indent, quoted values, a final newline, and the
    // pairs in the order given rather than sorted by name.
    QCOMPARE(QString::fromStdString(text),
             QStringLiteral("{\n  \"pwm-volt\": \"10.0\",\n  \"pwm-freq\": \"1000\",\n  \"pulse-dt\": "
                            "\"1.005\",\n  \"work-mode\": \"1\",\n  \"sine-freq\": \"50.5\",\n  \"baud\": "
                            "\"code:7\"\n}\n"));
    const auto back = sgpanel::ReadParameterFile(text, "saved.json");
    // Checked before the values so that a refusal prints its reason instead of a bare mismatch of
    // lists.
    QVERIFY2(back.error.empty(), back.error.c_str());
    QCOMPARE(back.values, values);
}

QTEST_GUILESS_MAIN(tst_parameter_file)
#include "tst_parameter_file.moc"
