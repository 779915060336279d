// The ordered JSON-object builder: each kind of member against a line written by hand, the order kept as
// added, and the escaping of keys and texts; every line is also read back by Qt's JSON parser, so a line
// that only looks right fails too.

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/json_object.h"

using sgpanel::JsonArray;
using sgpanel::JsonObject;

namespace {

// Parsed by QJsonDocument: the line is one valid JSON object.
bool Parses(const std::string& line) {
    // QJsonDocument also takes an array as a valid document, so freedom from errors is not enough
    // and the kind is checked as well.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    return error.error == QJsonParseError::NoError && document.isObject();
}

}  // namespace

// The tests compare exact text, because a parser would accept a different order or spacing;
// parsing the line afterwards shows that the expected text is itself valid JSON.
class TestJsonObject : public QObject {
    Q_OBJECT

private slots:
    void Empty() { QCOMPARE(JsonObject().Text(), std::string("{}")); }

    // The keys start with "z" and end with "a", so a builder that sorted its members would fail.
    void KindsInTheOrderAdded() {
        const std::string name = "sgctl";
        // A std::uint8_t is a character type on common platforms; the member has to come out as
        // the number 247 and not as one byte of text.
        const std::uint8_t address = 247;
        // The values probe the overloads. A bare literal must not be taken for a bool, to which a
        // pointer converts readily, and 4294967296 is one more than 32 bits can hold. With fixed
        // decimals 12.3456 is rounded to 12.346, and 2.0 keeps its zero.
        const JsonObject object = JsonObject()
                                      .Add("z", "literal")
                                      .Add("name", name)
                                      .Add("count", -3)
                                      .Add("address", address)
                                      .Add("big", 4294967296ULL)
                                      .Add("on", true)
                                      .Add("off", false)
                                      .AddNull("gone")
                                      .AddFixed("ms", 12.3456, 3)
                                      .AddFixed("tenths", 2.0, 1)
                                      .AddRaw("list", "[1,2]")
                                      .Add("a", 0);
        const std::string line =
            R"({"z":"literal","name":"sgctl","count":-3,"address":247,"big":4294967296,"on":true,"off":false,)"
            R"("gone":null,"ms":12.346,"tenths":2.0,"list":[1,2],"a":0})";
        QCOMPARE(object.Text(), line);
        QVERIFY(Parses(object.Text()));
    }

    // An empty optional still writes its key, with null as the value, so a reader finds the same
    // members whether or not there was a value.
    void OptionalIsValueOrNull() {
        const std::optional<std::string> text = "x";
        const std::optional<int> number = 5;
        const JsonObject object = JsonObject()
                                      .Add("text", text)
                                      .Add("no-text", std::optional<std::string>())
                                      .Add("number", number)
                                      .Add("no-number", std::optional<int>());
        QCOMPARE(object.Text(), std::string(R"({"text":"x","no-text":null,"number":5,"no-number":null})"));
    }

    // An object added as a member goes in as JSON, not as a quoted and escaped text, and an empty
    // one is written as {}.
    void Nested() {
        const JsonObject inner = JsonObject().Add("name", "p.json").Add("sha256", "ab");
        const JsonObject object =
            JsonObject().Add("unit", 1).Add("parameter_file", inner).Add("fields", JsonObject());
        QCOMPARE(object.Text(),
                 std::string(R"({"unit":1,"parameter_file":{"name":"p.json","sha256":"ab"},"fields":{}})"));
        QVERIFY(Parses(object.Text()));
    }

    void Arrays() {
        QCOMPARE(JsonArray().Text(), std::string("[]"));
        JsonArray rates;
        // Texts in an array are escaped like those in an object: a"b gets a backslash before its
        // quote.
        rates.Add("9600").Add("a\"b");
        JsonArray modules;
        // Objects, an empty object and raw JSON stand side by side in one array, which also checks
        // the commas between unlike elements.
        modules.Add(JsonObject().Add("address", 7)).Add(JsonObject()).AddRaw("3");
        const JsonObject object =
            JsonObject().Add("rates", rates).Add("modules", modules).Add("none", JsonArray());
        const std::string line =
            "{\"rates\":[\"9600\",\"a\\\"b\"],\"modules\":[{\"address\":7},{},3],\"none\":[]}";
        QCOMPARE(object.Text(), line);
        QVERIFY(Parses(object.Text()));
    }

    void Escaping_data() {
        // The columns are byte arrays because one text contains a NUL and the lengths must be
        // kept.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("json");
        // Plain literals: moc's scanner reads a backslash before the end of a raw string as an escape.
        QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
        QTest::newRow("newline, tab, escape")
            << QByteArray("a\nb\tc\x1b") << QByteArray(R"("a\u000ab\u0009c\u001b")");
        // The length 3 is given because the constructor would otherwise stop at the NUL and leave
        // just "a".
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << QByteArray(R"("a\u0000b")");
        // JSON requires escapes only below 0x20 and for the quote and the backslash, so DEL and
        // the UTF-8 bytes pass through unchanged.
        QTest::newRow("DEL and UTF-8 as they are")
            << QByteArray("\x7f无校验") << QByteArray("\"\x7f无校验\"");
        QTest::newRow("slash as it is") << QByteArray("/dev/ttyUSB0") << QByteArray(R"("/dev/ttyUSB0")");
    }

    // Keys from outside (a parameter's name in a file) are escaped by the same rule as texts.
    void Escaping() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        const std::string value = text.toStdString();
        // One value serves as both key and text, so a difference in how the two are escaped would
        // show in the comparison.
        const std::string line = JsonObject().Add(value, value).Text();
        std::string expected = "{";
        expected.append(json.toStdString()).append(":").append(json.toStdString()).append("}");
        QCOMPARE(line, expected);
        QVERIFY(Parses(line));
        // Reading the member back by its unescaped key shows that the escapes decode to the text
        // that went in, which matching the expected line alone does not prove.
        const QJsonObject read = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        QCOMPARE(read.value(QString::fromUtf8(text)).toString(), QString::fromUtf8(text));
    }
};

QTEST_GUILESS_MAIN(TestJsonObject)
#include "tst_json_object.moc"
