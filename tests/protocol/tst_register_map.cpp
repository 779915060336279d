// The register map against figures that are not a copy of it: the module's worked set-all frame, the
// fields the window shows at start, the clamp examples of the set command, and the installed
// parameter-file schema.

#include <algorithm>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "protocol/register_map.h"

using sgpanel::Mask;
using sgpanel::Parameter;
using sgpanel::RegisterMap;

namespace {

// The lengths of these texts matter too: schemaAgrees works out the number of decimals from them.
// The empty result after the switch serves a value outside the enum.
QString MaskText(Mask mask) {
    switch (mask) {
        case Mask::Units:
            return "0";
        case Mask::Tenths:
            return "0.0";
        case Mask::Hundredths:
            return "0.00";
        case Mask::Thousandths:
            return "0.000";
    }
    return {};
}

// A string_view need not end in a zero byte, so its size is passed along.
QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Looks up a row that has to exist. A reference cannot stand for "not found", so an unknown name
// ends the whole test program through qFatal, which does not return; the dereference below relies
// on that.
const Parameter& Named(const QString& name) {
    const Parameter* p = sgpanel::ParameterNamed(name.toStdString());
    if (!p)
        qFatal("no row %s", qPrintable(name));
    return *p;
}

// Expands first register and count into a list: pwm-freq with register 1 and count 2 gives {1, 2}.
QList<int> RegistersOf(const Parameter& p) {
    QList<int> regs;
    for (std::size_t r = p.reg; r < p.reg + p.count; ++r) regs << static_cast<int>(r);
    return regs;
}

}  // namespace

class TstRegisterMap : public QObject {
    Q_OBJECT
private slots:
    void defaultsLaidOut_data();
    void defaultsLaidOut();
    void startFieldsShown();
    void clamps_data();
    void clamps();
    void rangeFitsTheTyping();
    void registerOwners_data();
    void registerOwners();
    void schemaAgrees_data();
    void schemaAgrees();
    void schemaNamesEveryParameter();
};

namespace {

// The register values a set command lays out from the table's defaults: the default's decimal text times
// 10^places, a two-register row split into whole 65536 steps and the rest, the baud as its list index.
// Worked out here from the columns alone, without the codec, so a wrong register, scale or default shows.
QList<int> LaidOut(bool emptyDefaults, std::string_view baudText) {
    QList<int> registers(static_cast<qsizetype>(sgpanel::SetAllCount), -1);
    for (const Parameter& p : RegisterMap) {
        if (p.reg >= sgpanel::SetAllCount)
            continue;
        if (!p.field) {
            const auto* at = std::find(sgpanel::BaudTexts.begin(), sgpanel::BaudTexts.end(), baudText);
            registers[static_cast<qsizetype>(p.reg)] = static_cast<int>(at - sgpanel::BaudTexts.begin());
            continue;
        }
        double scale = 1;
        for (int k = 0; k < p.places; ++k) scale *= 10;
        const qint64 v = qRound64(Text(emptyDefaults ? p.emptyDefault : p.startDefault).toDouble() * scale);
        if (p.count == 2) {
            registers[static_cast<qsizetype>(p.reg)] = static_cast<int>(v / 65536);
            registers[static_cast<qsizetype>(p.reg + 1)] = static_cast<int>(v % 65536);
        } else {
            registers[static_cast<qsizetype>(p.reg)] = static_cast<int>(v);
        }
    }
    return registers;
}

// Register values 0 ... 12 of a set-all frame: bytes 7 ... 32, high byte first.
QList<int> RegistersOfFrame(const QByteArray& hex) {
    const QByteArray frame = QByteArray::fromHex(hex);
    QList<int> registers;
    for (int i = 7; i + 1 < frame.size() - 2; i += 2)
        registers << (static_cast<quint8>(frame[i]) << 8 | static_cast<quint8>(frame[i + 1]));
    return registers;
}

}  // namespace

void TstRegisterMap::defaultsLaidOut_data() {
    QTest::addColumn<bool>("emptyDefaults");
    QTest::addColumn<QList<int>>("registers");
    // The module's worked set-all frame to address 1 from the start defaults at 9600 baud.
    QTest::newRow("start defaults: the worked set-all frame")
        << false
        << RegistersOfFrame(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 "
               "00 01 00 01 BB 9D");
    // Every field emptied, then set: the voltage source takes 2, not its start default 5.
    QTest::newRow("empty-field defaults: 200 in register 8")
        << true << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 200, 400, 50, 1, 1};
}

void TstRegisterMap::defaultsLaidOut() {
    QFETCH(bool, emptyDefaults);
    QFETCH(QList<int>, registers);
    QCOMPARE(registers.size(), 13);
    QCOMPARE(LaidOut(emptyDefaults, "9600"), registers);
}

// The fields as the window shows them at start, Text3 ... Text13: each start default with as many decimals
// as its row's mask has.
void TstRegisterMap::startFieldsShown() {
    const QStringList shown{"10.0", "1000", "50", "0.000", "0.010", "0.010", "50", "5.00", "4.00", "1", "50"};
    for (const Parameter& p : RegisterMap) {
        if (!p.field)
            continue;
        const int index = Text(p.control).mid(4).toInt() - 3;  // Text3 is the first
        const int decimals = MaskText(p.mask).size() < 2 ? 0 : static_cast<int>(MaskText(p.mask).size()) - 2;
        QCOMPARE(QString::number(Text(p.startDefault).toDouble(), 'f', decimals), shown.value(index));
    }
}

// The module's examples of the set command's clamps, one field at a time: above the upper bound the bound,
// below the lower the row's replacement text, a bound itself passes. Worked out from the row's columns.
void TstRegisterMap::clamps_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("becomes");
    const struct {
        const char* control;
        const char* typed;
        double becomes;
    } rows[] = {
        {"Text3", "25", 24},      {"Text3", "24", 24},         {"Text3", "0.5", 1},
        {"Text3", "1", 1},        {"Text4", "150001", 150000}, {"Text4", "150000", 150000},
        {"Text4", "0", 1},        {"Text5", "150", 100},       {"Text5", "0", 0},
        {"Text5", "-5", -5},      {"Text6", "-1", 0},          {"Text6", "61", 60},
        {"Text7", "0", 0},        {"Text7", "-0.5", 0.01},     {"Text7", "60", 60},
        {"Text8", "-0.5", 0.01},  {"Text9", "0", 1},           {"Text9", "70000", 60000},
        {"Text10", "1.5", 2},     {"Text10", "12", 10},        {"Text11", "3", 4},
        {"Text11", "25", 20},     {"Text12", "0", 0},          {"Text12", "-1", 1},
        {"Text12", "7", 4},       {"Text13", "0", 0},          {"Text13", "-3", 1},
        {"Text13", "2000", 1005},
    };
    for (const auto& r : rows)
        QTest::addRow("%s %s -> %g", r.control, r.typed, r.becomes) << r.control << r.typed << r.becomes;
}

void TstRegisterMap::clamps() {
    QFETCH(QString, control);
    QFETCH(QString, typed);
    QFETCH(double, becomes);
    const auto row = std::find_if(RegisterMap.begin(), RegisterMap.end(),
                                  [&](const Parameter& p) { return Text(p.control) == control; });
    QVERIFY(row != RegisterMap.end());
    double v = typed.toDouble();
    if (v > row->high)
        v = row->high;
    if (row->lowText && v < row->low)
        v = Text(*row->lowText).toDouble();
    QCOMPARE(v, becomes);
}

// Every value of a field's range, as its mask shows it, can be typed into the field: the widest is the
// upper bound, or the lower bound's replacement where that is wider (0.010 in Text7).
void TstRegisterMap::rangeFitsTheTyping() {
    for (const Parameter& p : RegisterMap) {
        if (!p.field || p.maxInputLength == 0)
            continue;
        const int decimals = MaskText(p.mask).size() < 2 ? 0 : static_cast<int>(MaskText(p.mask).size()) - 2;
        for (const double v : {double(p.high), p.lowText ? Text(*p.lowText).toDouble() : double(p.low)}) {
            const QString text = QString::number(v, 'f', decimals);
            QVERIFY2(text.size() <= p.maxInputLength, qPrintable(Text(p.control) + ": " + text));
        }
    }
}

// The position in the list is the register number. pwm-freq stands twice because both of its words
// must lead to the one parameter.
void TstRegisterMap::registerOwners_data() {
    QTest::addColumn<int>("reg");
    QTest::addColumn<QString>("name");  // empty: no register there
    const QStringList owners{"pwm-volt",  "pwm-freq",  "pwm-freq",  "pwm-duty",    "pulse-dt",
                             "pulse-ht",  "pulse-lt",  "pulse-num", "volt-source", "curr-source",
                             "sine-freq", "work-mode", "baud",      "output"};
    for (int reg = 0; reg < owners.size(); ++reg)
        QTest::addRow("register %d: %s", reg, qPrintable(owners[reg])) << reg << owners[reg];
    // The first number past the end: the lookup must give a null pointer, which the test turns
    // into an empty name.
    QTest::newRow("register 14: none, the module has 0 ... 13") << 14 << QString();
}

void TstRegisterMap::registerOwners() {
    QFETCH(int, reg);
    QFETCH(QString, name);
    const Parameter* p = sgpanel::ParameterAt(static_cast<std::size_t>(reg));
    QCOMPARE(p ? Text(p->name) : QString(), name);
    // The set-all request writes 0 ... 12; the output's register 13 is written on its own.
    QCOMPARE(sgpanel::RegisterCount, std::size_t{14});
    // The block written by set-all ends with the baud register 12, so its count 13 is also the
    // number of the first register left out, the output's. Moving one of these constants means
    // moving the others.
    QCOMPARE(sgpanel::SetAllCount, std::size_t{13});
    QCOMPARE(sgpanel::BaudRegister, std::size_t{12});
    QCOMPARE(sgpanel::OutputRegister, std::size_t{13});
}

// Each parameter's description in the schema names its registers, its range, its decimals and its scale
// as the register map has them, and its empty-field default.
void TstRegisterMap::schemaAgrees_data() {
    QTest::addColumn<QString>("name");
    // The row tag is taken as a plain C string, so the names in the map must view zero-terminated
    // text.
    for (const Parameter& p : RegisterMap) QTest::newRow(p.name.data()) << Text(p.name);
}

// Reads the figures out of the description's wording, so rephrasing the schema can fail this test.
// Registers are checked for all parameters; output then leaves early as it has no numeric range,
// and baud leaves after its range because it has rates and codes instead of decimals and a scale.
void TstRegisterMap::schemaAgrees() {
    QFETCH(QString, name);
    const Parameter& p = Named(name);
    // PARAMETER_SCHEMA has to be a string literal defined by the build, the path of the schema
    // file.
    QFile file(QStringLiteral(PARAMETER_SCHEMA));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    // Broken JSON or a missing key yields empty objects down this chain and no error, so the check
    // for an empty description is what catches both.
    const QJsonObject property =
        QJsonDocument::fromJson(file.readAll()).object()["properties"].toObject()[name].toObject();
    const QString description = property["description"].toString();
    QVERIFY2(!description.isEmpty(), qPrintable(name));

    // Accepts "(register 3," or "(register 3)" and, for a pair, "(registers 1 and 2: high word,
    // low word)". The second group takes part only in the pair form, which is why it is tested
    // before use.
    const QRegularExpressionMatch regs =
        QRegularExpression(R"(\(registers? (\d+)(?: and (\d+): high word, low word)?[,)])")
            .match(description);
    QVERIFY2(regs.hasMatch(), qPrintable(description));
    QList<int> named{regs.captured(1).toInt()};
    if (regs.hasCaptured(2))
        named << regs.captured(2).toInt();
    QCOMPARE(named, RegistersOf(p));

    if (name == "output") {
        QCOMPARE(property["enum"].toArray(), (QJsonArray{"on", "off"}));
        return;
    }
    // The first "a ... b" in the description counts as the range. Another such span, like the baud
    // codes "0 ... 5", must come after it.
    const QRegularExpressionMatch range =
        QRegularExpression(R"((-?[0-9.]+) \.\.\. ([0-9.]+))").match(description);
    QVERIFY2(range.hasMatch(), qPrintable(description));
    QCOMPARE(range.captured(1).toDouble(), double(p.low));
    QCOMPARE(range.captured(2).toDouble(), double(p.high));

    if (name == "baud") {
        QVERIFY2(description.contains("codes 0 ... 5"), qPrintable(description));
        QJsonArray rates;
        for (const std::string_view rate : sgpanel::BaudTexts) rates << Text(rate);
        // JSON arrays compare in order, so the rates must stand in the first alternative of oneOf
        // in the same sequence as in BaudTexts.
        QCOMPARE(property["oneOf"].toArray()[0].toObject()["enum"].toArray(), rates);
        return;
    }
    const char* decimals[] = {"whole", "one decimal", "two decimals", "three decimals"};
    // The mask's length less the leading "0." is the number of decimals: "0.00" has 4 characters,
    // giving 2 and "two decimals". The bare "0" is shorter than 2 and is taken as 0.
    const QString places = decimals[MaskText(p.mask).size() < 2 ? 0 : MaskText(p.mask).size() - 2];
    QVERIFY2(description.contains(places), qPrintable(description + " / " + places));
    const QStringList scales{"", "in tenths of a", "in hundredths of a", "in milliseconds"};
    // The index equals the power of ten, so a parameter with 2 places must mention hundredths and
    // neither of the other scales, and one with 0 places none of them. Entry 0 is skipped as whole
    // units have no scale phrase.
    for (int i = 1; i < scales.size(); ++i) QCOMPARE(description.contains(scales[i]), i == p.places);
    QVERIFY2(description.endsWith("Empty: " + Text(p.emptyDefault) + "."), qPrintable(description));
}

void TstRegisterMap::schemaNamesEveryParameter() {
    QFile file(QStringLiteral(PARAMETER_SCHEMA));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QStringList keys = QJsonDocument::fromJson(file.readAll()).object()["properties"].toObject().keys();
    // Besides the parameters: the editor's schema, a note, and the part the file is for.
    QStringList expected{"$schema", "comment", "part_number", "revision"};
    for (const Parameter& p : RegisterMap) expected << Text(p.name);
    keys.sort();
    expected.sort();
    QCOMPARE(keys, expected);
}

QTEST_GUILESS_MAIN(TstRegisterMap)
#include "tst_register_map.moc"
