// sgctl's parameter texts: NAME=VALUE and parameter files taken or refused, and the lists of scan.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/shown.h"

using sgctl::Assignments;

// QFETCH and addColumn carry each cell in a QVariant, so the meta-type system has to know
// Assignments before the first addColumn<Assignments> below.
Q_DECLARE_METATYPE(Assignments)

class TstSgctlParameters : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs each private slot as a test, except that a slot ending in _data fills the table
    // for the slot of the same name without the suffix, which then runs once per row. Rename both
    // together, or the test loses its rows.
    void assignments_data();
    void assignments();
    void parameterFile_data();
    void parameterFile();
    void changeIsAChangeOfNumber_data();
    void changeIsAChangeOfNumber();
    void addressList_data();
    void addressList();
    void baudList();
    void jsonText();
    void shownEscaped_data();
    void shownEscaped();
};

// Values are expected back as typed: ".5" gains no leading zero, and "-3" passes because no range
// is applied at this stage.
void TstSgctlParameters::assignments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<Assignments>("taken");
    // A refusal is matched as the beginning of the message. Rows with a refusal leave "taken"
    // empty, and the test does not compare it.
    QTest::addColumn<QString>("refusal");  // empty: taken

    QTest::newRow("fields as typed") << QStringList{"pwm-volt=12.5", "pulse-dt=.5", "sine-freq=-3"}
                                     << Assignments{{"pwm-volt", "12.5"},
                                                    {"pulse-dt", ".5"},
                                                    {"sine-freq", "-3"}}
                                     << "";
    // The name is stored with an empty text, which differs from a name that was not given at all.
    QTest::newRow("empty takes the default")
        << QStringList{"volt-source="} << Assignments{{"volt-source", ""}} << "";
    // Both arguments go into the same Assignments, so 20 replaces 10. A parameter file is stricter
    // and refuses a repeated name.
    QTest::newRow("a later value for the same name wins")
        << QStringList{"pwm-duty=10", "pwm-duty=20"} << Assignments{{"pwm-duty", "20"}} << "";
    QTest::newRow("baud and output") << QStringList{"baud=115200", "output=off"}
                                     << Assignments{{"baud", "115200"}, {"output", "off"}} << "";
    QTest::newRow("blank around the number")
        << QStringList{"pwm-volt= 12"} << Assignments{} << "pwm-volt: \" 12\" holds no number";
    QTest::newRow("exponent") << QStringList{"pwm-freq=1e5"} << Assignments{}
                              << "pwm-freq: \"1e5\" holds no number";
    QTest::newRow("decimal comma") << QStringList{"pwm-volt=12,5"} << Assignments{}
                                   << "pwm-volt: \"12,5\" holds no number";
    QTest::newRow("no =") << QStringList{"pwm-volt"} << Assignments{} << "\"pwm-volt\" is not NAME=VALUE";
    QTest::newRow("a name the panel does not have")
        << QStringList{"Text3=5"} << Assignments{} << "unknown parameter \"Text3\"";
    // The expected text stops before the list of rates, so the list's wording can change without
    // touching this row.
    QTest::newRow("baud in another spelling")
        << QStringList{"baud=9k6"} << Assignments{} << "baud: \"9k6\" is not one of";
    QTest::newRow("output as a number")
        << QStringList{"output=1"} << Assignments{} << "output: \"1\" is neither on nor off";
}

void TstSgctlParameters::assignments() {
    QFETCH(QStringList, args);
    QFETCH(Assignments, taken);
    QFETCH(QString, refusal);
    Assignments got;
    std::optional<std::string> refused;
    for (const QString& arg : args) {
        // The result is overwritten on each round. Without the break, a good argument after a bad
        // one would clear the refusal.
        refused = sgctl::AddAssignment(got, arg.toStdString());
        if (refused)
            break;
    }
    if (refusal.isEmpty()) {
        // The message may be evaluated even when the check passes, so the empty optional must not
        // be dereferenced there.
        QVERIFY2(!refused, refused ? refused->c_str() : "");
        QCOMPARE(got, taken);
    } else {
        QVERIFY(refused);
        QVERIFY2(QString::fromStdString(*refused).startsWith(refusal), refused->c_str());
    }
}

// Each row gives the bytes of a file and either the values it yields or the beginning of its
// error, which starts with the file name.
void TstSgctlParameters::parameterFile_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<Assignments>("taken");
    QTest::addColumn<QString>("error");  // empty: taken

    QTest::newRow("what read --json prints")
        << QByteArray(R"({"pwm-volt":"24.0","pwm-freq":"150000","pwm-duty":"50","pulse-dt":"0.000",)"
                      R"("pulse-ht":"0.010","pulse-lt":"0.010","pulse-num":"50","volt-source":"5.00",)"
                      R"("curr-source":"4.00","work-mode":"1","sine-freq":"50","baud":"9600","output":"on"})")
        << Assignments{{"pwm-volt", "24.0"},  {"pwm-freq", "150000"},  {"pwm-duty", "50"},
                       {"pulse-dt", "0.000"}, {"pulse-ht", "0.010"},   {"pulse-lt", "0.010"},
                       {"pulse-num", "50"},   {"volt-source", "5.00"}, {"curr-source", "4.00"},
                       {"work-mode", "1"},    {"sine-freq", "50"},     {"baud", "9600"},
                       {"output", "on"}}
        << "";
    // The expected pairs stand in another order than in the file, so the order of the names must
    // not affect the comparison.
    QTest::newRow("a few fields, any order, blanks and newlines")
        << QByteArray("{\n  \"sine-freq\": \"100\",\n  \"pwm-volt\": \"12\"\n}\n")
        << Assignments{{"pwm-volt", "12"}, {"sine-freq", "100"}} << "";
    QTest::newRow("empty object: nothing given") << QByteArray("{}") << Assignments{} << "";
    // The first pair is good, yet nothing of it may remain: one bad name drops the whole file.
    // Names are also case-sensitive.
    QTest::newRow("unknown name") << QByteArray(R"({"pwm-volt":"12","PWM-VOLT":"12"})") << Assignments{}
                                  << "f.json: unknown parameter \"PWM-VOLT\"";
    // A double holds about 17 significant digits, so the 20 digits of pulse-num would come back
    // changed. The reader has to keep the characters of the number as they stand in the file.
    QTest::newRow("numbers by their literal text, not through a double")
        << QByteArray(R"({"pwm-volt": 12.5, "pulse-dt": 1.005, "pwm-freq": 150000, "baud": 9600,)"
                      R"( "sine-freq": 0.1, "pulse-num": 12345678901234567890})")
        << Assignments{{"pwm-volt", "12.5"},  {"pwm-freq", "150000"},
                       {"pulse-dt", "1.005"}, {"pulse-num", "12345678901234567890"},
                       {"sine-freq", "0.1"},  {"baud", "9600"}}
        << "";
    // Converted to a number and back, 5.00 would typically become 5.
    QTest::newRow("trailing zeros of a number stay")
        << QByteArray(R"({"volt-source": 5.00})") << Assignments{{"volt-source", "5.00"}} << "";
    // Neither name reaches the values, and a comment may be an array of texts as well as a single
    // one.
    QTest::newRow("$schema and comment are passed over")
        << QByteArray(R"({"$schema": "file:///usr/share/sgpanel/sgctl-parameters.schema.json",)"
                      R"( "comment": ["line 4", "rev. B"], "pwm-duty": "25"})")
        << Assignments{{"pwm-duty", "25"}} << "";
    QTest::newRow("a byte-order mark before the object")
        << QByteArray("\xEF\xBB\xBF{\"pwm-duty\": 25}") << Assignments{{"pwm-duty", "25"}} << "";
    // 1e5 is valid JSON, so it gets through the parser and is refused by the value check, with the
    // same wording as on the command line.
    QTest::newRow("a number with an exponent holds no number the panel takes")
        << QByteArray(R"({"pwm-freq": 1e5})") << Assignments{} << "f.json: pwm-freq: \"1e5\" holds no number";
    QTest::newRow("a name given twice, even with the same value")
        << QByteArray(R"({"pwm-volt": "12", "pwm-duty": "5", "pwm-volt": "12"})") << Assignments{}
        << "f.json: \"pwm-volt\" is given twice";
    // The rule against repeats also covers names whose values are passed over.
    QTest::newRow("comment given twice") << QByteArray(R"({"comment": "a", "comment": "b"})") << Assignments{}
                                         << "f.json: \"comment\" is given twice";
    QTest::newRow("a typo") << QByteArray(R"({"pwm_volt": 12})") << Assignments{}
                            << "f.json: unknown parameter \"pwm_volt\"";
    QTest::newRow("a control character in an unknown name is shown escaped")
        << QByteArray(R"({"pwm\u001b[2J": 12})") << Assignments{}
        << "f.json: unknown parameter \"pwm\\u001b[2J\"";
    QTest::newRow("null") << QByteArray(R"({"output":null})") << Assignments{}
                          << "f.json: output: null is no value";
    QTest::newRow("true") << QByteArray(R"({"pwm-volt":true})") << Assignments{}
                          << "f.json: pwm-volt: true is no value";
    QTest::newRow("nested object") << QByteArray(R"({"pwm-volt":{"v":"12"}})") << Assignments{}
                                   << "f.json: pwm-volt: an array or an object is no value";
    QTest::newRow("output as a number")
        << QByteArray(R"({"output": 1})") << Assignments{} << "f.json: output: \"1\" is neither on nor off";
    QTest::newRow("$schema not a text")
        << QByteArray(R"({"$schema": 7})") << Assignments{} << "f.json: $schema: must be";
    QTest::newRow("comment a number")
        << QByteArray(R"({"comment": 7})") << Assignments{} << "f.json: comment: must be";
    QTest::newRow("a leading zero is no JSON number")
        << QByteArray(R"({"pwm-duty": 025})") << Assignments{} << "f.json: damaged file";
    // As an argument .5 is taken, but here it stands bare, and JSON's grammar refuses it before
    // the value is looked at.
    QTest::newRow("a leading point is no JSON number")
        << QByteArray(R"({"pwm-duty": .5})") << Assignments{} << "f.json: damaged file";
    QTest::newRow("a damaged file names the line and column")
        << QByteArray("{\n  \"pwm-volt\": 12,\n  \"pwm-duty\" 5\n}") << Assignments{}
        << "f.json: damaged file: expected a colon after the name at line 3, column 14";
    QTest::newRow("no number in a text") << QByteArray(R"({"pwm-volt":"twelve"})") << Assignments{}
                                         << "f.json: pwm-volt: \"twelve\" holds no number";
    QTest::newRow("cut short") << QByteArray(R"({"pwm-volt":"12")") << Assignments{}
                               << "f.json: damaged file";
    QTest::newRow("empty file") << QByteArray() << Assignments{} << "f.json: damaged file";
    QTest::newRow("trailing garbage")
        << QByteArray(R"({"pwm-volt":"12"} x)") << Assignments{} << "f.json: damaged file";
    // This is well-formed JSON with the wrong outermost value, so the error differs from that of a
    // damaged file.
    QTest::newRow("an array") << QByteArray(R"([{"pwm-volt":"12"}])") << Assignments{}
                              << "f.json: a parameter file holds one JSON object";
    // The first unknown name in file order is the one reported; the pwm-volt inside "fields" is
    // not picked up.
    QTest::newRow("what scan --json prints is not a parameter file")
        << QByteArray(R"({"address":1,"line-baud":"9600","fields":{"pwm-volt":"12"}})") << Assignments{}
        << "f.json: unknown parameter \"address\"";
}

void TstSgctlParameters::parameterFile() {
    QFETCH(QByteArray, contents);
    QFETCH(Assignments, taken);
    QFETCH(QString, error);
    // The contents are passed from memory with their length, so the empty file is simply a view of
    // size 0. "f.json" serves as the name in the messages.
    const sgctl::ParameterFile file = sgctl::ReadParameterFile(
        std::string_view(contents.constData(), static_cast<std::size_t>(contents.size())), "f.json");
    if (error.isEmpty()) {
        QVERIFY2(file.error.empty(), file.error.c_str());
        QCOMPARE(file.values, taken);
    } else {
        QVERIFY2(QString::fromStdString(file.error).startsWith(error), file.error.c_str());
        // Error and values exclude each other: a caller never gets part of a refused file.
        QVERIFY(file.values.empty());
    }
}

// SameNumber compares what was given with its normalised text by value, so a different spelling is
// no change but a different number is.
void TstSgctlParameters::changeIsAChangeOfNumber_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("normalised");
    QTest::addColumn<bool>("same");

    QTest::newRow("mask adds places") << "5"
                                      << "5.00" << true;
    QTest::newRow("leading zeros") << "007"
                                   << "7" << true;
    QTest::newRow("point with nothing after") << "5."
                                              << "5.0" << true;
    // The sign counts for nothing on a zero, while in the last row -3 and 3 differ.
    QTest::newRow("minus zero") << "-0"
                                << "0.000" << true;
    QTest::newRow("only a fraction") << ".5"
                                     << "0.500" << true;
    QTest::newRow("clamped") << "30"
                             << "24.0" << false;
    // There is no tolerance: 12.25 against 12.3 is a change, though only 0.05 apart.
    QTest::newRow("rounded by the mask") << "12.25"
                                         << "12.3" << false;
    // An empty text equals no number here, so taking the default counts as a change.
    QTest::newRow("empty took the default") << ""
                                            << "2.00" << false;
    QTest::newRow("sign") << "-3"
                          << "3" << false;
}

void TstSgctlParameters::changeIsAChangeOfNumber() {
    QFETCH(QString, given);
    QFETCH(QString, normalised);
    QFETCH(bool, same);
    QCOMPARE(sgctl::SameNumber(given.toStdString(), normalised.toStdString()), same);
}

void TstSgctlParameters::addressList_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("addresses");  // empty: refused

    // The lambda is called on the spot to build the 247 expected addresses.
    QTest::newRow("whole range") << "1-247" << [] {
        QList<int> all;
        for (int a = 1; a <= 247; ++a) all << a;
        return all;
    }();
    QTest::newRow("one") << "17" << QList<int>{17};
    // 5 comes first, 1-3 adds 1, 2 and 3, the second 2 is dropped as already present, then 200 and
    // 201 follow: six addresses, unsorted.
    QTest::newRow("list and ranges, in order given, once each")
        << "5,1-3,2,200-201" << QList<int>{5, 1, 2, 3, 200, 201};
    // One bad address refuses the whole list; 1 to 5 are not kept.
    QTest::newRow("0 is the broadcast") << "0-5" << QList<int>{};
    QTest::newRow("up to 255, as the panel's Slave ID box")
        << "250-255" << QList<int>{250, 251, 252, 253, 254, 255};
    QTest::newRow("256 is no address") << "250-256" << QList<int>{};
    QTest::newRow("backwards") << "10-5" << QList<int>{};
    QTest::newRow("open range") << "5-" << QList<int>{};
    QTest::newRow("sign") << "+5" << QList<int>{};
    QTest::newRow("empty item") << "1,,2" << QList<int>{};
    QTest::newRow("empty") << "" << QList<int>{};
}

void TstSgctlParameters::addressList() {
    QFETCH(QString, text);
    QFETCH(QList<int>, addresses);
    const auto got = sgctl::ParseAddressList(text);
    // An empty expected list stands for a refusal, so a row cannot express a list that is accepted
    // but empty.
    QCOMPARE(got.has_value(), !addresses.isEmpty());
    if (got)
        QCOMPARE(QList<int>(got->begin(), got->end()), addresses);
}

void TstSgctlParameters::baudList() {
    const auto all = sgctl::ParseBaudList("all");
    QVERIFY(all);
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
    QCOMPARE(QStringList(all->begin(), all->end()),
             (QStringList{"4800", "9600", "19200", "38400", "57600", "115200"}));
    // The order given is kept and the second 19200 is dropped, as with addresses.
    const auto two = sgctl::ParseBaudList("19200,9600,19200");
    QVERIFY(two);
    QCOMPARE(QStringList(two->begin(), two->end()), (QStringList{"19200", "9600"}));
    // A single rate outside the known six refuses the list, and "all" is matched in lower case
    // only.
    QVERIFY(!sgctl::ParseBaudList("9600,14400"));
    QVERIFY(!sgctl::ParseBaudList(""));
    QVERIFY(!sgctl::ParseBaudList("ALL"));
}

void TstSgctlParameters::jsonText() {
    // Field texts are digits today; a text with quotes, backslashes or control characters still makes a
    // file that reads back as the same text.
    const std::string odd = "a\"b\\c\n\x01 é";
    // JsonString supplies the surrounding quotes itself, so none are added here.
    const std::string json = "{\"pwm-volt\":" + sgctl::JsonString(odd) + "}";
    // Qt's parser acts as an independent reader: a wrong escape makes the document null, and
    // isObject fails.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json));
    QVERIFY(doc.isObject());
    QCOMPARE(doc.object().value("pwm-volt").toString().toStdString(), odd);
}

// What may reach a terminal from an argument or a file: every control character escaped, text kept.
void TstSgctlParameters::shownEscaped_data() {
    // The columns are bytes, not QString, because some rows hold invalid UTF-8 that a QString
    // could not carry unchanged.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("a screen-clearing escape sequence") << QByteArray("1\x1b[2J") << QByteArray("1\\e[2J");
    QTest::newRow("a title-setting sequence ended by BEL")
        << QByteArray("\x1b]0;owned\x07") << QByteArray("\\e]0;owned\\x07");
    QTest::newRow("line break, carriage return, tab")
        << QByteArray("a\nb\rc\td") << QByteArray("a\\nb\\rc\\td");
    // The length 4 is needed because the constructor would otherwise stop at the NUL and keep only
    // "a".
    QTest::newRow("NUL and DEL") << QByteArray("a\0b\x7f", 4) << QByteArray("a\\x00b\\x7f");
    // The literal is split because a hex escape runs on through every hex digit, so the 2 would
    // join \x9b. The pair decodes to U+009B and is shown as one code point, not as two bytes.
    QTest::newRow("C1 CSI as UTF-8 (C2 9B)") << QByteArray(
                                                    "\xc2\x9b"
                                                    "2J")
                                             << QByteArray("\\u009b2J");
    QTest::newRow("a byte that is no UTF-8") << QByteArray(
                                                    "a\xff"
                                                    "b")
                                             << QByteArray("a\\xffb");
    // Decoded loosely, C0 AF would give "/". Invalid sequences are instead escaped byte by byte,
    // as in the next rows.
    QTest::newRow("an overlong slash (C0 AF)") << QByteArray("\xc0\xaf") << QByteArray("\\xc0\\xaf");
    QTest::newRow("a surrogate (ED A0 80)") << QByteArray("\xed\xa0\x80") << QByteArray("\\xed\\xa0\\x80");
    // These bytes would decode to U+110000, one past the last code point.
    QTest::newRow("past U+10FFFF (F4 90 80 80)")
        << QByteArray("\xf4\x90\x80\x80") << QByteArray("\\xf4\\x90\\x80\\x80");
    // E4 announces three bytes and only two are there, so the end of the text must be checked
    // before reading on.
    QTest::newRow("a cut sequence (E4 B8)") << QByteArray("\xe4\xb8") << QByteArray("\\xe4\\xb8");
    QTest::newRow("four bytes stay (U+1F600)")
        << QByteArray("\xf0\x9f\x98\x80") << QByteArray("\xf0\x9f\x98\x80");
    // A backslash is not doubled, so the shown form is for reading and cannot be turned back into
    // the original without doubt.
    QTest::newRow("text stays: é, 中, a backslash") << QByteArray("é中\\") << QByteArray("é中\\");
    // EF BF BD is valid text, so a decoder that marks bad input with U+FFFD must still tell the
    // two apart.
    QTest::newRow("a replacement character stays")
        << QByteArray("\xef\xbf\xbd") << QByteArray("\xef\xbf\xbd");
}

void TstSgctlParameters::shownEscaped() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    // The view is built with an explicit size so that the NUL row reaches Shown whole.
    QCOMPARE(
        QByteArray::fromStdString(sgctl::Shown(std::string_view(text.constData(), std::size_t(text.size())))),
        shown);
}

// The guiless main creates a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstSgctlParameters)
#include "tst_sgctl_parameters.moc"
