// The register map against the module's register list, and the installed parameter-file schema against
// the register map. The expected rows are the module's own figures: register, panel control, scale,
// display mask, input length, defaults and clamps as the module's documentation lists them.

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

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const Parameter& Named(const QString& name) {
    const Parameter* p = sgpanel::ParameterNamed(name.toStdString());
    if (!p)
        qFatal("no row %s", qPrintable(name));
    return *p;
}

QList<int> RegistersOf(const Parameter& p) {
    QList<int> regs;
    for (std::size_t r = p.reg; r < p.reg + p.count; ++r) regs << static_cast<int>(r);
    return regs;
}

}  // namespace

class TstRegisterMap : public QObject {
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void registerOwners_data();
    void registerOwners();
    void schemaAgrees_data();
    void schemaAgrees();
    void schemaNamesEveryParameter();
};

void TstRegisterMap::rows_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QList<int>>("registers");
    QTest::addColumn<int>("places");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<int>("maxInput");
    QTest::addColumn<QString>("startDefault");
    QTest::addColumn<QString>("emptyDefault");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    QTest::addColumn<QString>("lowText");  // null: no lower clamp

    // name, control, registers, field x 10^places, mask, input length, start, empty, low, high, below low
    QTest::newRow("register 0: PWM volt in tenths of a volt")
        << "pwm-volt"
        << "Text3" << QList<int>{0} << 1 << "0.0" << 4 << "10"
        << "10" << 1 << 24 << "1";
    QTest::newRow("registers 1, 2: PWM frequency, high word first")
        << "pwm-freq"
        << "Text4" << QList<int>{1, 2} << 0 << "0" << 6 << "1000"
        << "1000" << 1 << 150000 << "1";
    QTest::newRow("register 3: duty in whole percent, no lower clamp")
        << "pwm-duty"
        << "Text5" << QList<int>{3} << 0 << "0" << 3 << "50"
        << "50" << 0 << 100 << QString();
    QTest::newRow("register 4: pulse DT in milliseconds")
        << "pulse-dt"
        << "Text6" << QList<int>{4} << 3 << "0.000" << 6 << "0"
        << "0" << 0 << 60 << "0";
    QTest::newRow("register 5: pulse HT, a negative time becomes 0.01")
        << "pulse-ht"
        << "Text7" << QList<int>{5} << 3 << "0.000" << 6 << "0.01"
        << "0.01" << 0 << 60 << "0.01";
    QTest::newRow("register 6: pulse LT, a negative time becomes 0.01")
        << "pulse-lt"
        << "Text8" << QList<int>{6} << 3 << "0.000" << 6 << "0.01"
        << "0.01" << 0 << 60 << "0.01";
    QTest::newRow("register 7: pulse count") << "pulse-num"
                                             << "Text9" << QList<int>{7} << 0 << "0" << 6 << "50"
                                             << "50" << 1 << 60000 << "1";
    QTest::newRow("register 8: voltage source in hundredths, empty 2 not 5")
        << "volt-source"
        << "Text10" << QList<int>{8} << 2 << "0.00" << 6 << "5"
        << "2" << 2 << 10 << "2";
    QTest::newRow("register 9: current source in hundredths")
        << "curr-source"
        << "Text11" << QList<int>{9} << 2 << "0.00" << 6 << "4"
        << "4" << 4 << 20 << "4";
    QTest::newRow("register 10 is Text13, the sine frequency, no input limit")
        << "sine-freq"
        << "Text13" << QList<int>{10} << 0 << "0" << 0 << "50"
        << "50" << 0 << 1005 << "1";
    QTest::newRow("register 11 is Text12, the work mode")
        << "work-mode"
        << "Text12" << QList<int>{11} << 0 << "0" << 1 << "1"
        << "1" << 0 << 4 << "1";
}

void TstRegisterMap::rows() {
    QFETCH(QString, name);
    QFETCH(QString, control);
    QFETCH(QList<int>, registers);
    QFETCH(int, places);
    QFETCH(QString, mask);
    QFETCH(int, maxInput);
    QFETCH(QString, startDefault);
    QFETCH(QString, emptyDefault);
    QFETCH(int, low);
    QFETCH(int, high);
    QFETCH(QString, lowText);
    const Parameter& p = Named(name);
    QCOMPARE(Text(p.control), control);
    QCOMPARE(RegistersOf(p), registers);
    QCOMPARE(p.places, places);
    QCOMPARE(MaskText(p.mask), mask);
    QCOMPARE(p.maxInputLength, maxInput);
    QCOMPARE(Text(p.startDefault), startDefault);
    QCOMPARE(Text(p.emptyDefault), emptyDefault);
    QCOMPARE(p.low, low);
    QCOMPARE(p.high, high);
    QCOMPARE(p.lowText.has_value(), !lowText.isNull());
    if (p.lowText)
        QCOMPARE(Text(*p.lowText), lowText);
    QVERIFY(p.field.has_value());
    QCOMPARE(sgpanel::ParameterOf(*p.field).name, p.name);
}

void TstRegisterMap::registerOwners_data() {
    QTest::addColumn<int>("reg");
    QTest::addColumn<QString>("name");  // empty: no register there
    const QStringList owners{"pwm-volt",  "pwm-freq",  "pwm-freq",  "pwm-duty",    "pulse-dt",
                             "pulse-ht",  "pulse-lt",  "pulse-num", "volt-source", "curr-source",
                             "sine-freq", "work-mode", "baud",      "output"};
    for (int reg = 0; reg < owners.size(); ++reg)
        QTest::addRow("register %d: %s", reg, qPrintable(owners[reg])) << reg << owners[reg];
    QTest::newRow("register 14: none, the module has 0 ... 13") << 14 << QString();
}

void TstRegisterMap::registerOwners() {
    QFETCH(int, reg);
    QFETCH(QString, name);
    const Parameter* p = sgpanel::ParameterAt(static_cast<std::size_t>(reg));
    QCOMPARE(p ? Text(p->name) : QString(), name);
    // The set-all request writes 0 ... 12; the output's register 13 is written on its own.
    QCOMPARE(sgpanel::RegisterCount, std::size_t{14});
    QCOMPARE(sgpanel::SetAllCount, std::size_t{13});
    QCOMPARE(sgpanel::BaudRegister, std::size_t{12});
    QCOMPARE(sgpanel::OutputRegister, std::size_t{13});
}

// Each parameter's description in the schema names its registers, its range, its decimals and its scale
// as the register map has them, and its empty-field default.
void TstRegisterMap::schemaAgrees_data() {
    QTest::addColumn<QString>("name");
    for (const Parameter& p : RegisterMap) QTest::newRow(p.name.data()) << Text(p.name);
}

void TstRegisterMap::schemaAgrees() {
    QFETCH(QString, name);
    const Parameter& p = Named(name);
    QFile file(QStringLiteral(PARAMETER_SCHEMA));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    const QJsonObject property =
        QJsonDocument::fromJson(file.readAll()).object()["properties"].toObject()[name].toObject();
    const QString description = property["description"].toString();
    QVERIFY2(!description.isEmpty(), qPrintable(name));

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
    const QRegularExpressionMatch range =
        QRegularExpression(R"((-?[0-9.]+) \.\.\. ([0-9.]+))").match(description);
    QVERIFY2(range.hasMatch(), qPrintable(description));
    QCOMPARE(range.captured(1).toDouble(), double(p.low));
    QCOMPARE(range.captured(2).toDouble(), double(p.high));

    if (name == "baud") {
        QVERIFY2(description.contains("codes 0 ... 5"), qPrintable(description));
        QJsonArray rates;
        for (const std::string_view rate : sgpanel::BaudTexts) rates << Text(rate);
        QCOMPARE(property["oneOf"].toArray()[0].toObject()["enum"].toArray(), rates);
        return;
    }
    const char* decimals[] = {"whole", "one decimal", "two decimals", "three decimals"};
    const QString places = decimals[MaskText(p.mask).size() < 2 ? 0 : MaskText(p.mask).size() - 2];
    QVERIFY2(description.contains(places), qPrintable(description + " / " + places));
    const QStringList scales{"", "in tenths of a", "in hundredths of a", "in milliseconds"};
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
