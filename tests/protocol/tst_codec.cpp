// Field codec: number reading, display masks, normalisation, staging and read-back. Expected texts and
// values are the module's register map and its worked cases.

#include <QTest>

#include <string>

#include "protocol/codec.h"
#include "protocol_test_print.h"
#include "start_state.h"

using sgpanel::Field;
using sgpanel::Mask;
using sgpanel::PanelFields;
using sgpanel::PanelState;
using sgpanel::StagedValues;

// formatMask_data has a column of this type, and QtTest stores column values through Qt's metatype
// system.
Q_DECLARE_METATYPE(sgpanel::Mask)
Q_DECLARE_METATYPE(std::string)

using sgpanel::test::StartFields;

namespace {

// The fields in the order of their window names, Text3 to Text13. The registers have the last two
// the other way round: 10 is Text13 and 11 is Text12. Named searches this list and
// stageRefusesNoNumber walks it, so a field missing here is unknown to the first and goes
// unchecked by the second.
constexpr Field Fields[] = {Field::PwmVolt,    Field::PwmFreq,  Field::PwmDuty,  Field::PulseDt,
                            Field::PulseHt,    Field::PulseLt,  Field::PulseNum, Field::VoltSource,
                            Field::CurrSource, Field::WorkMode, Field::SineFreq};

// Finds a field by its window name, so that data rows can say "Text3" and show it in their titles.
// A name that matches nothing is a mistake in the test itself, so qFatal ends the whole run
// instead of failing one row; it does not return, which is why no value follows it.
Field Named(const QString& name) {
    for (const Field f : Fields) {
        if (name.toStdString() == sgpanel::FieldName(f)) {
            return f;
        }
    }
    qFatal("no field %s", qPrintable(name));
}

// Takes the fields by value and hands back the changed copy, so the caller's set stays as it was
// and calls can be nested to change two fields at once.
PanelFields With(PanelFields f, Field field, const std::string& text) {
    f[field] = text;
    return f;
}

}  // namespace

// Tests the codec in the order a value travels: text to number, number to masked text,
// normalising, staging into register values, then read-back into the fields. QtTest pairs a slot
// with the one of the same name plus _data and runs it once per row of that table. The class has
// no data members, so no slot depends on what another left behind.
class TstCodec : public QObject {
    Q_OBJECT
private slots:
    void readNumber_data();
    void readNumber();
    void formatMask_data();
    void formatMask();
    void startDefaults();
    void normaliseEmptyFields();
    void normaliseClamp_data();
    void normaliseClamp();
    void normaliseStopsAtFirstNoNumber_data();
    void normaliseStopsAtFirstNoNumber();
    void stageReals_data();
    void stageReals();
    void stageFrequencySplit_data();
    void stageFrequencySplit();
    void stageSineFreqAndWorkMode_data();
    void stageSineFreqAndWorkMode();
    void stageBaudCode_data();
    void stageBaudCode();
    void stageRefusesNoNumber();
    void readBackOneRegister_data();
    void readBackOneRegister();
    void readBackFrequency_data();
    void readBackFrequency();
    void readBackOutput_data();
    void readBackOutput();
    void readBackShownUnclampedUntilNextSet();
    void flipOutput_data();
    void flipOutput();
};

// The accepted form is an optional minus, then digits with at most one point and at least one
// digit somewhere. There is no trimming, plus sign, exponent or separator. Refused rows leave the
// last column empty because the test does not compare it for them.
void TstCodec::readNumber_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isNumber");
    QTest::addColumn<QString>("asThousandths");  // the value, shown with three decimals

    QTest::newRow("5") << "5" << true << "5.000";
    QTest::newRow("0.01") << "0.01" << true << "0.010";
    QTest::newRow(".5: no leading digit") << ".5" << true << "0.500";
    QTest::newRow("5.: no trailing digit") << "5." << true << "5.000";
    QTest::newRow("-3") << "-3" << true << "-3.000";
    QTest::newRow("-.5") << "-.5" << true << "-0.500";
    QTest::newRow("007: leading zeros") << "007" << true << "7.000";
    // The text has to come back digit for digit, which rules out a detour through a double: that
    // keeps only about 17 significant digits.
    QTest::newRow("40 digits, beyond any machine integer")
        << "1234567890123456789012345678901234567890" << true
        << "1234567890123456789012345678901234567890.000";
    QTest::newRow("empty") << "" << false << "";
    // Blanks are not the same as empty further on: NormaliseFields gives an empty field its
    // default but stops at a field of blanks.
    QTest::newRow("blanks") << "   " << false << "";
    QTest::newRow("leading blank") << " 5" << false << "";
    QTest::newRow("trailing blank") << "5 " << false << "";
    QTest::newRow("plus sign") << "+5" << false << "";
    QTest::newRow("exponent") << "1e3" << false << "";
    QTest::newRow("digit-group separator") << "1,000" << false << "";
    QTest::newRow("decimal comma") << "1,5" << false << "";
    QTest::newRow("two points") << "1.2.3" << false << "";
    QTest::newRow("lone minus") << "-" << false << "";
    QTest::newRow("lone point") << "." << false << "";
    QTest::newRow("minus and point") << "-." << false << "";
    QTest::newRow("double minus") << "--1" << false << "";
    QTest::newRow("trailing minus") << "5-" << false << "";
    QTest::newRow("letters") << "abc" << false << "";
    QTest::newRow("hex") << "0x10" << false << "";
    // These are the UTF-8 bytes of U+FF15, which Unicode classes as a digit; only the ASCII digits
    // count here.
    QTest::newRow("full-width digit") << QString::fromUtf8("\xef\xbc\x95") << false << "";
}

// The number is compared by way of its text with three decimals. No accepted row has more decimals
// than that, so the mask only pads with zeros and its rounding cannot hide a misread digit.
void TstCodec::readNumber() {
    QFETCH(QString, text);
    QFETCH(bool, isNumber);
    QFETCH(QString, asThousandths);
    const auto x = sgpanel::ReadNumber(text.toStdString());
    QCOMPARE(x.has_value(), isNumber);
    if (x) {
        QCOMPARE(QString::fromStdString(sgpanel::FormatMask(*x, Mask::Thousandths)), asThousandths);
    }
}

// The mask sets the count of decimals, from none for Units to three for Thousandths. Rounding
// works on the decimal digits of the text: a first dropped digit of 5 or more raises the size of
// the number, whatever its sign, so 2.5 gives 3 and -2.5 gives -3.
void TstCodec::formatMask_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<sgpanel::Mask>("mask");
    QTest::addColumn<QString>("expected");

    QTest::newRow("5 with 0.00 -> 5.00") << "5" << Mask::Hundredths << "5.00";
    QTest::newRow("0.01 with 0.000 -> 0.010") << "0.01" << Mask::Thousandths << "0.010";
    QTest::newRow("007 with 0 -> 7") << "007" << Mask::Units << "7";
    QTest::newRow("2.5 with 0 -> 3: half away from zero") << "2.5" << Mask::Units << "3";
    QTest::newRow("2.25 with 0.0 -> 2.3") << "2.25" << Mask::Tenths << "2.3";
    QTest::newRow("0.0625 with 0.000 -> 0.063") << "0.0625" << Mask::Thousandths << "0.063";
    QTest::newRow("150000 with 0 -> 150000") << "150000" << Mask::Units << "150000";
    // Each of these is just below the half in binary and would round down through a double.
    QTest::newRow("1.005 with 0.00 -> 1.01") << "1.005" << Mask::Hundredths << "1.01";
    QTest::newRow("2.675 with 0.00 -> 2.68") << "2.675" << Mask::Hundredths << "2.68";
    QTest::newRow("1.0005 with 0.000 -> 1.001") << "1.0005" << Mask::Thousandths << "1.001";
    QTest::newRow("-2.5 with 0 -> -3") << "-2.5" << Mask::Units << "-3";
    QTest::newRow("-0.05 with 0.0 -> -0.1") << "-0.05" << Mask::Tenths << "-0.1";
    // The sign is settled after rounding: once the digits left are all zero the minus goes, while
    // -0.05 one row up still rounds to -0.1 and keeps it.
    QTest::newRow("-0.04 with 0.0 -> 0.0, no minus") << "-0.04" << Mask::Tenths << "0.0";
    QTest::newRow("-0 with 0 -> 0, no minus") << "-0" << Mask::Units << "0";
    QTest::newRow("0.4 with 0 -> 0") << "0.4" << Mask::Units << "0";
    // Rounding in two steps would go wrong here: 0.0049 to 0.005, and that to 0.01.
    QTest::newRow("0.0049 with 0.00 -> 0.00: only the first dropped digit counts")
        << "0.0049" << Mask::Hundredths << "0.00";
    // The kept digits 9.99 go up by one in the last place, and the carry runs through the point
    // and lengthens the whole part.
    QTest::newRow("9.995 with 0.00 -> 10.00: carry into a new digit")
        << "9.995" << Mask::Hundredths << "10.00";
    QTest::newRow("99.96 with 0.0 -> 100.0") << "99.96" << Mask::Tenths << "100.0";
    QTest::newRow(".5 with 0 -> 1") << ".5" << Mask::Units << "1";
    QTest::newRow("5. with 0.0 -> 5.0") << "5." << Mask::Tenths << "5.0";
    QTest::newRow("000.100 with 0.0 -> 0.1") << "000.100" << Mask::Tenths << "0.1";
    // The carry has to run through all forty nines, far past the range of a 64-bit integer.
    QTest::newRow("40 nines and .5 with 0 -> 1 and 40 zeros")
        << QString(40, '9') + ".5" << Mask::Units << "1" + QString(40, '0');
}

// The last check does not depend on the row's text: with each mask used in the table, a text that
// is no number must give no result rather than a partial one such as 1.2.
void TstCodec::formatMask() {
    QFETCH(QString, text);
    QFETCH(sgpanel::Mask, mask);
    QFETCH(QString, expected);
    const auto out = sgpanel::FormatMask(text.toStdString(), mask);
    QVERIFY(out.has_value());
    QCOMPARE(QString::fromStdString(*out), expected);
    QVERIFY(!sgpanel::FormatMask(std::string_view("1.2.3"), mask).has_value());
}

// The texts start as junk and Combo6 at a rate other than the start rate, so a text the call
// skipped and a baud rate it reset would both show up in the comparison.
void TstCodec::startDefaults() {
    PanelFields garbage;
    garbage.text.fill("junk");
    garbage.baud = "2400";
    PanelFields expected = StartFields();
    expected.baud = "2400";  // Combo6 is left alone
    QCOMPARE(sgpanel::ApplyStartDefaults(garbage), expected);
}

// An empty field is no failure: it takes its default, and because nothing failed the result is
// also masked, so the default 2 of Text10 comes back as 2.00.
void TstCodec::normaliseEmptyFields() {
    PanelFields empty;
    empty.baud = "9600";
    const auto r = sgpanel::NormaliseFields(empty);
    QVERIFY(!r.failed);
    // Text10's empty default is 2, not its start default 5.
    PanelFields expected = With(StartFields(), Field::VoltSource, "2.00");
    QCOMPARE(r.fields, expected);
}

// Rows sit at, just inside or just outside a field's limits. A value above the range becomes the
// upper limit. Below the range the replacement differs by field: Text3 takes its lower limit,
// Text5 has none, and Text7, Text8, Text12 and Text13 take a value that is not their lowest
// accepted one.
void TstCodec::normaliseClamp_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("Text3 24 passes") << "Text3"
                                     << "24"
                                     << "24.0";
    QTest::newRow("Text3 25 -> 24.0") << "Text3"
                                      << "25"
                                      << "24.0";
    QTest::newRow("Text3 1 passes") << "Text3"
                                    << "1"
                                    << "1.0";
    QTest::newRow("Text3 0.5 -> 1.0") << "Text3"
                                      << "0.5"
                                      << "1.0";
    QTest::newRow("Text3 2.25 -> 2.3") << "Text3"
                                       << "2.25"
                                       << "2.3";
    QTest::newRow("Text3 24.04: above 24 by the digits -> 24.0") << "Text3"
                                                                 << "24.04"
                                                                 << "24.0";
    QTest::newRow("Text4 150000 passes") << "Text4"
                                         << "150000"
                                         << "150000";
    QTest::newRow("Text4 150001 -> 150000") << "Text4"
                                            << "150001"
                                            << "150000";
    // This is what registers 1 and 2 give when both read 0xFFFF, as in readBackFrequency_data. It
    // lies past a signed 32-bit integer, where a narrow conversion would turn it into -1 and the
    // clamp would yield 1 instead of 150000.
    QTest::newRow("Text4 4294967295, read back from a garbled reply -> 150000") << "Text4"
                                                                                << "4294967295"
                                                                                << "150000";
    QTest::newRow("Text4 0 -> 1") << "Text4"
                                  << "0"
                                  << "1";
    QTest::newRow("Text5 150 -> 100") << "Text5"
                                      << "150"
                                      << "100";
    QTest::newRow("Text5 0 stays 0") << "Text5"
                                     << "0"
                                     << "0";
    QTest::newRow("Text5 2.5 -> 3") << "Text5"
                                    << "2.5"
                                    << "3";
    QTest::newRow("Text5 -5 stays: no lower clamp") << "Text5"
                                                    << "-5"
                                                    << "-5";
    QTest::newRow("Text6 -1 -> 0.000") << "Text6"
                                       << "-1"
                                       << "0.000";
    QTest::newRow("Text6 61 -> 60.000") << "Text6"
                                        << "61"
                                        << "60.000";
    QTest::newRow("Text6 0.0625 -> 0.063") << "Text6"
                                           << "0.0625"
                                           << "0.063";
    QTest::newRow("Text7 0 stays 0.000") << "Text7"
                                         << "0"
                                         << "0.000";
    // Zero is accepted as it stands, yet anything below zero jumps to 0.010. Clamping to the
    // nearest limit would give 0.000 and change what is sent to the module.
    QTest::newRow("Text7 -0.5 -> 0.010, not 0.001 or 0") << "Text7"
                                                         << "-0.5"
                                                         << "0.010";
    QTest::newRow("Text7 60 passes") << "Text7"
                                     << "60"
                                     << "60.000";
    // Minus zero compares equal to zero, so the replacement 0.010 does not apply, and the mask
    // then drops the sign.
    QTest::newRow("Text7 -0 is not below 0") << "Text7"
                                             << "-0"
                                             << "0.000";
    QTest::newRow("Text8 -0.001 -> 0.010") << "Text8"
                                           << "-0.001"
                                           << "0.010";
    QTest::newRow("Text8 60.0001 -> 60.000") << "Text8"
                                             << "60.0001"
                                             << "60.000";
    QTest::newRow("Text9 0 -> 1") << "Text9"
                                  << "0"
                                  << "1";
    QTest::newRow("Text9 70000 -> 60000") << "Text9"
                                          << "70000"
                                          << "60000";
    QTest::newRow("Text10 1.5 -> 2.00") << "Text10"
                                        << "1.5"
                                        << "2.00";
    QTest::newRow("Text10 12 -> 10.00") << "Text10"
                                        << "12"
                                        << "10.00";
    QTest::newRow("Text10 1.999 -> 2.00 by the clamp") << "Text10"
                                                       << "1.999"
                                                       << "2.00";
    QTest::newRow("Text11 3 -> 4.00") << "Text11"
                                      << "3"
                                      << "4.00";
    QTest::newRow("Text11 25 -> 20.00") << "Text11"
                                        << "25"
                                        << "20.00";
    QTest::newRow("Text12 0 stays 0") << "Text12"
                                      << "0"
                                      << "0";
    // Same pattern as Text7: 0 passes, but a negative value becomes 1.
    QTest::newRow("Text12 -1 -> 1, not 0") << "Text12"
                                           << "-1"
                                           << "1";
    QTest::newRow("Text12 7 -> 4") << "Text12"
                                   << "7"
                                   << "4";
    QTest::newRow("Text13 0 stays 0") << "Text13"
                                      << "0"
                                      << "0";
    QTest::newRow("Text13 -3 -> 1, not 0") << "Text13"
                                           << "-3"
                                           << "1";
    QTest::newRow("Text13 2000 -> 1005") << "Text13"
                                         << "2000"
                                         << "1005";
    // Text13 is the field that gets no mask. Its text stays as typed when it is in range, and the
    // rounding to a whole number waits until StageRegisters, which makes 13 of 12.5.
    QTest::newRow("Text13 12.5 not rewritten") << "Text13"
                                               << "12.5"
                                               << "12.5";
    QTest::newRow("Text13 007 not rewritten") << "Text13"
                                              << "007"
                                              << "007";
    QTest::newRow("Text13 40 digits -> 1005") << "Text13" << QString(40, '7') << "1005";
    // As a double this is exactly 1005 and would pass; by its digits it is above.
    QTest::newRow("Text13 1005.0000000000000000001 -> 1005") << "Text13"
                                                             << "1005.0000000000000000001"
                                                             << "1005";
    // Trailing zeros do not put the value above the limit, and with no mask for this field they
    // also stay in the text.
    QTest::newRow("Text13 1005.000 passes unchanged") << "Text13"
                                                      << "1005.000"
                                                      << "1005.000";
}

// Only one field differs from the start state, and the whole set is compared, so a side effect on
// another field or on Combo6 fails the row too. This works because the start texts are already in
// masked form and pass through normalising unchanged.
void TstCodec::normaliseClamp() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const PanelFields in = With(StartFields(), Named(field), text.toStdString());
    const auto r = sgpanel::NormaliseFields(in);
    QVERIFY(!r.failed);
    QCOMPARE(r.fields, With(StartFields(), Named(field), expected.toStdString()));
}

// Normalising that fails still hands back fields, and these rows fix how far it got. Defaults
// reach the empty fields everywhere, clamping ends at the bad field, and masks are not applied at
// all.
void TstCodec::normaliseStopsAtFirstNoNumber_data() {
    QTest::addColumn<PanelFields>("in");
    QTest::addColumn<QString>("failed");
    QTest::addColumn<PanelFields>("expected");

    PanelFields startIn = StartFields();
    // Text10 lies behind the bad field and still gets its default, but as 2 and not 2.00: filling
    // in defaults does not wait for the check, while masking needs all fields to have passed.
    QTest::newRow("abc in Text3: nothing before it")
        << With(With(startIn, Field::PwmVolt, "abc"), Field::VoltSource, "") << "Text3"
        << With(With(startIn, Field::PwmVolt, "abc"), Field::VoltSource, "2");

    // Fields before the bad one are defaulted and clamped but not yet rewritten; fields after it are
    // defaulted only.
    PanelFields in = startIn;
    in[Field::PwmVolt] = "25";
    in[Field::PwmFreq] = "";
    in[Field::PulseDt] = "   ";
    in[Field::PulseNum] = "70000";
    in[Field::VoltSource] = "";
    PanelFields out = in;
    // Clamped from 25 but without the .0 its mask would add. Text9 keeps 70000, although its limit
    // is 60000, because the check ended at Text6.
    out[Field::PwmVolt] = "24";
    out[Field::PwmFreq] = "1000";
    out[Field::VoltSource] = "2";
    QTest::newRow("blanks in Text6: Text3 clamped, Text9 not") << in << "Text6" << out;

    // With two bad fields the one earlier in window order is reported, and both texts are left as
    // they were typed.
    QTest::newRow("first of two: 1.2.3 in Text5 before abc in Text13")
        << With(With(startIn, Field::PwmDuty, "1.2.3"), Field::SineFreq, "abc") << "Text5"
        << With(With(startIn, Field::PwmDuty, "1.2.3"), Field::SineFreq, "abc");
    QTest::newRow("lone minus in Text9")
        << With(startIn, Field::PulseNum, "-") << "Text9" << With(startIn, Field::PulseNum, "-");
    QTest::newRow("+5 in Text12") << With(startIn, Field::WorkMode, "+5") << "Text12"
                                  << With(startIn, Field::WorkMode, "+5");
    QTest::newRow("1e3 in Text13: the last field")
        << With(startIn, Field::SineFreq, "1e3") << "Text13" << With(startIn, Field::SineFreq, "1e3");
}

// The failed field is an optional that is set only when normalising stopped, so it is checked
// before it is read. fromLatin1 gets a bare pointer here and reads up to a null character, so the
// names FieldName returns must end in one.
void TstCodec::normaliseStopsAtFirstNoNumber() {
    QFETCH(PanelFields, in);
    QFETCH(QString, failed);
    QFETCH(PanelFields, expected);
    const auto r = sgpanel::NormaliseFields(in);
    QVERIFY(r.failed.has_value());
    QCOMPARE(QString::fromLatin1(sgpanel::FieldName(*r.failed).data()), failed);
    QCOMPARE(r.fields, expected);
}

// The scales are 10 for PwmVolt, 1000 for the three pulse times and 100 for VoltSource and
// CurrSource. Expected values are written as products, not as finished numbers, because staging
// keeps the double as it falls out: 4.35 * 100 is slightly less than 435, and a literal 435 would
// not match it.
void TstCodec::stageReals_data() {
    QTest::addColumn<PanelFields>("fields");
    QTest::addColumn<StagedValues>("expected");

    // Field value times the register's scale, in double precision as written here.
    StagedValues start;
    start.PwmVolt = 10.0 * 10;
    start.PwmFreq = 1000;
    start.PwmFreqLow = 1000;
    start.PwmDuty = 50;
    start.PulseDt = 0;
    start.PulseHt = 0.01 * 1000;
    start.PulseLt = 0.01 * 1000;
    start.PulseNum = 50;
    start.VoltSource = 5.0 * 100;
    start.CurrSource = 4.0 * 100;
    start.SineFreq = 50;
    start.WorkMode = 1;
    start.BaudCode = 1;
    QTest::newRow("start defaults") << StartFields() << start;

    PanelFields f = StartFields();
    f[Field::PwmVolt] = "2.3";
    f[Field::PulseDt] = "1.235";
    f[Field::PulseHt] = "1.001";
    f[Field::CurrSource] = "4.35";
    StagedValues s = start;
    s.PwmVolt = 2.3 * 10;
    s.PulseDt = 1.235 * 1000;
    s.PulseHt = 1.001 * 1000;   // 1000.9999999999999: rounded, not truncated, when laid out
    s.CurrSource = 4.35 * 100;  // 434.99999999999994
    QTest::newRow("decimals kept as double products") << f << s;

    // Staged by the field's own mask, as the set command shows it: 2.25 V is 2.3 V, register 23, also on a
    // text no normalisation has rounded yet (two decimals times 10 would be 22.5, laid out as 22).
    PanelFields volt = StartFields();
    volt[Field::PwmVolt] = "2.25";
    StagedValues v = start;
    v.PwmVolt = 23;
    QTest::newRow("Text3 2.25 stages 23, by its mask 0.0") << volt << v;
}

// The empty second argument stands for no earlier staging. It has no influence on these rows,
// since Combo6 holds 9600 in all of them and that sets the baud code by itself.
void TstCodec::stageReals() {
    QFETCH(PanelFields, fields);
    QFETCH(StagedValues, expected);
    const auto s = sgpanel::StageRegisters(fields, StagedValues{});
    QVERIFY(s.has_value());
    QCOMPARE(*s, expected);
}

// The high word is the frequency divided by 65536 and the low word the remainder: 150000 = 2 *
// 65536 + 18928. The rows sit on both sides of the steps at 65536 and 131072, where an error of
// one would show.
void TstCodec::stageFrequencySplit_data() {
    QTest::addColumn<QString>("Text4");
    QTest::addColumn<int>("high");
    QTest::addColumn<int>("low");
    QTest::newRow("1 -> 0, 1") << "1" << 0 << 1;
    QTest::newRow("65535 -> 0, 65535") << "65535" << 0 << 65535;
    QTest::newRow("65536 -> 1, 0") << "65536" << 1 << 0;
    QTest::newRow("131071 -> 1, 65535") << "131071" << 1 << 65535;
    QTest::newRow("131072 -> 2, 0") << "131072" << 2 << 0;
    QTest::newRow("150000 -> 2, 18928") << "150000" << 2 << 18928;
}

// After staging 150000 the working value PwmFreq is 18928, so code that needs the full frequency
// has to put it together from the high and low words.
void TstCodec::stageFrequencySplit() {
    QFETCH(QString, Text4);
    QFETCH(int, high);
    QFETCH(int, low);
    const auto s = sgpanel::StageRegisters(With(StartFields(), Field::PwmFreq, Text4.toStdString()), {});
    QVERIFY(s.has_value());
    QCOMPARE(s->PwmFreqHigh, high);
    QCOMPARE(s->PwmFreqLow, low);
    QCOMPARE(s->PwmFreq, std::int64_t{low});  // the working value ends as the low word
}

// StageRegisters gets these texts without normalising first. Text13 would reach it unrounded in
// any case, so the whole-number rounding seen here is its own work.
void TstCodec::stageSineFreqAndWorkMode_data() {
    QTest::addColumn<QString>("Text13");
    QTest::addColumn<QString>("Text12");
    QTest::addColumn<int>("SineFreq");
    QTest::addColumn<int>("WorkMode");
    // Halves go away from zero. Rounding half to even, the default of many library calls, would
    // give 12 here and 1004 for the 1004.5 below.
    QTest::newRow("Text13 12.5 -> 13") << "12.5"
                                       << "1" << 13 << 1;
    QTest::newRow("Text13 0.4 -> 0") << "0.4"
                                     << "1" << 0 << 1;
    QTest::newRow("Text13 1004.5 -> 1005") << "1004.5"
                                           << "1" << 1005 << 1;
    QTest::newRow("Text13 007 -> 7") << "007"
                                     << "1" << 7 << 1;
    QTest::newRow("Text12 0 -> 0") << "50"
                                   << "0" << 50 << 0;
    QTest::newRow("Text12 4 -> 4") << "50"
                                   << "4" << 50 << 4;
}

void TstCodec::stageSineFreqAndWorkMode() {
    QFETCH(QString, Text13);
    QFETCH(QString, Text12);
    QFETCH(int, SineFreq);
    QFETCH(int, WorkMode);
    PanelFields f = With(StartFields(), Field::SineFreq, Text13.toStdString());
    f[Field::WorkMode] = Text12.toStdString();
    const auto s = sgpanel::StageRegisters(f, {});
    QVERIFY(s.has_value());
    QCOMPARE(s->SineFreq, SineFreq);
    QCOMPARE(s->WorkMode, WorkMode);
}

// The code is the rate's place in the list from 4800 to 115200, counted from 0. In the rows with a
// match, the previous code differs from the expected one, so a code merely carried over cannot
// pass for a match.
void TstCodec::stageBaudCode_data() {
    QTest::addColumn<QString>("Combo6");
    QTest::addColumn<int>("previous");
    QTest::addColumn<int>("expected");
    QTest::newRow("4800 -> 0") << "4800" << 3 << 0;
    QTest::newRow("9600 -> 1") << "9600" << 3 << 1;
    QTest::newRow("19200 -> 2") << "19200" << 0 << 2;
    QTest::newRow("38400 -> 3") << "38400" << 0 << 3;
    QTest::newRow("57600 -> 4") << "57600" << 0 << 4;
    QTest::newRow("115200 -> 5") << "115200" << 0 << 5;
    QTest::newRow("typed 2400 keeps the last match") << "2400" << 4 << 4;
    // Code 0 is also the one for 4800, so with no match yet an unlisted rate is staged exactly as
    // 4800 is.
    QTest::newRow("typed 2400 before any match: 0") << "2400" << 0 << 0;
    // The text is compared as a whole, without trimming, so a single leading blank is enough to
    // keep the previous code.
    QTest::newRow("' 9600' is no exact match") << " 9600" << 2 << 2;
    QTest::newRow("empty is no match") << "" << 5 << 5;
}

void TstCodec::stageBaudCode() {
    QFETCH(QString, Combo6);
    QFETCH(int, previous);
    QFETCH(int, expected);
    PanelFields f = StartFields();
    f.baud = Combo6.toStdString();
    StagedValues prev;
    prev.BaudCode = static_cast<std::int16_t>(previous);
    prev.PwmVolt = 123;  // every other staged value is replaced
    const auto s = sgpanel::StageRegisters(f, prev);
    QVERIFY(s.has_value());
    QCOMPARE(s->BaudCode, expected);
    QCOMPARE(s->PwmVolt, 100.0);
}

// Puts a bad text into one field at a time, the others being good. StageRegisters checks the texts
// itself, and a single bad one means no staged values at all, so a half-filled set cannot reach
// the registers.
void TstCodec::stageRefusesNoNumber() {
    for (const Field field : Fields) {
        QVERIFY2(!sgpanel::StageRegisters(With(StartFields(), field, "x"), {}).has_value(),
                 sgpanel::FieldName(field).data());
    }
}

// Read-back undoes the staging scales: register 0 is divided by 10, registers 4 to 6 by 1000, 8
// and 9 by 100, and the mask fixes the decimals. Registers 2 and 13 have tests of their own below,
// because the first needs register 1 before it and the second changes no field.
void TstCodec::readBackOneRegister_data() {
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("v");
    QTest::addColumn<PanelFields>("expected");  // from StartFields with Combo6 at "9600"

    const PanelFields f = StartFields();
    QTest::newRow("register 0 = 240 -> Text3 24.0") << 0 << 240 << With(f, Field::PwmVolt, "24.0");
    QTest::newRow("register 0 = 300 -> Text3 30.0, unclamped") << 0 << 300 << With(f, Field::PwmVolt, "30.0");
    QTest::newRow("register 0 = 5 -> Text3 0.5") << 0 << 5 << With(f, Field::PwmVolt, "0.5");
    // Register 1 is the high word of the frequency. It cannot be shown until the low word arrives,
    // so it is only kept in the staged PwmFreq.
    QTest::newRow("register 1 changes no field") << 1 << 7 << f;
    // Registers are unsigned here; taken as signed 16-bit, this would show as -1. Register 13 is
    // the one read as signed.
    QTest::newRow("register 3 = 65535 -> Text5") << 3 << 65535 << With(f, Field::PwmDuty, "65535");
    QTest::newRow("register 4 = 10 -> Text6 0.010") << 4 << 10 << With(f, Field::PulseDt, "0.010");
    // As a signed 16-bit value this would be -5536 and show as -5.536.
    QTest::newRow("register 5 = 60000 -> Text7 60.000") << 5 << 60000 << With(f, Field::PulseHt, "60.000");
    QTest::newRow("register 6 = 1235 -> Text8 1.235") << 6 << 1235 << With(f, Field::PulseLt, "1.235");
    QTest::newRow("register 7 = 0 -> Text9 0") << 7 << 0 << With(f, Field::PulseNum, "0");
    QTest::newRow("register 8 = 500 -> Text10 5.00") << 8 << 500 << With(f, Field::VoltSource, "5.00");
    QTest::newRow("register 9 = 2000 -> Text11 20.00") << 9 << 2000 << With(f, Field::CurrSource, "20.00");
    QTest::newRow("register 10 -> Text13, the sine field") << 10 << 1005 << With(f, Field::SineFreq, "1005");
    QTest::newRow("register 11 -> Text12, the work-mode field") << 11 << 3 << With(f, Field::WorkMode, "3");
    PanelFields baud = f;
    baud.baud = "38400";
    QTest::newRow("register 12 = 3 -> Combo6 38400") << 12 << 3 << baud;
    baud.baud = "115200";
    QTest::newRow("register 12 = 5 -> Combo6 115200") << 12 << 5 << baud;
    // The six rates have codes 0 to 5. For any other code there is no rate to show, so Combo6
    // keeps its text; 6 in the next row is the first code past the list.
    QTest::newRow("register 12 = 9 leaves Combo6") << 12 << 9 << f;
    QTest::newRow("register 12 = 6 leaves Combo6") << 12 << 6 << f;
    // The last register with a rule is 13, so 14 is the first number past the end. The state must
    // come back unchanged rather than the call failing.
    QTest::newRow("register 14: no rule") << 14 << 1 << f;
    QTest::newRow("register -1: no rule") << -1 << 1 << f;
}

void TstCodec::readBackOneRegister() {
    QFETCH(int, reg);
    QFETCH(int, v);
    QFETCH(PanelFields, expected);
    PanelState in;
    in.fields = StartFields();
    // These marker values differ from a fresh state, so a read-back that touched them would be
    // noticed. They also show that reading changes the shown text and not the staged value: after
    // register 0 = 240 Text3 says 24.0 and the staged PwmVolt is still 42, and after register 12 =
    // 3 Combo6 says 38400 and the staged code is still 4.
    in.staged.PwmVolt = 42;
    in.staged.BaudCode = 4;
    in.OutState = 1;
    PanelState want = in;
    want.fields = expected;
    if (reg == 1) {
        want.staged.PwmFreq = v;
    }
    // Only the register's own field changes; the other staged values and OutState stay.
    QCOMPARE(sgpanel::ApplyReadBack(in, reg, static_cast<std::uint16_t>(v)), want);
}

// The frequency is register 1 * 65536 + register 2. From 0x8000 in the high word on it no longer
// fits a signed 32-bit integer, hence the 64-bit column and working value.
void TstCodec::readBackFrequency_data() {
    QTest::addColumn<int>("reg1");
    QTest::addColumn<int>("reg2");
    QTest::addColumn<QString>("Text4");
    QTest::addColumn<qint64>("PwmFreq");
    QTest::newRow("2, 18928 -> 150000") << 2 << 18928 << "150000" << qint64(150000);
    QTest::newRow("0, 1 -> 1") << 0 << 1 << "1" << qint64(1);
    QTest::newRow("0x7FFF, 0xFFFF -> largest 32-bit")
        << 0x7FFF << 0xFFFF << "2147483647" << qint64(2147483647);
    QTest::newRow("0x8000, 0 -> past 32-bit, exact") << 0x8000 << 0 << "2147483648" << qint64(2147483648);
    QTest::newRow("0xFFFF, 0xFFFF -> 4294967295") << 0xFFFF << 0xFFFF << "4294967295" << qint64(4294967295);
}

// Register 1 must be applied before register 2: the first stores the high word in the staged
// PwmFreq, replacing the 999, and the second joins its own word to what it finds there. With 2 and
// 18928 the working value goes from 999 to 2 and then to 150000.
void TstCodec::readBackFrequency() {
    QFETCH(int, reg1);
    QFETCH(int, reg2);
    QFETCH(QString, Text4);
    QFETCH(qint64, PwmFreq);
    PanelState s;
    s.fields = StartFields();
    s.staged.PwmFreq = 999;  // a stale working value from the last set command plays no part
    s = sgpanel::ApplyReadBack(s, 1, static_cast<std::uint16_t>(reg1));
    s = sgpanel::ApplyReadBack(s, 2, static_cast<std::uint16_t>(reg2));
    QCOMPARE(QString::fromStdString(s.fields[Field::PwmFreq]), Text4);
    QCOMPARE(s.staged.PwmFreq, PwmFreq);
}

// The word is stored as signed 16-bit, so 32768 becomes 32768 - 65536 = -32768. Caption and lamp
// go by the stored value and are on for exactly 1; 257 is 0x0101, whose low byte alone would
// wrongly read as on.
void TstCodec::readBackOutput_data() {
    QTest::addColumn<int>("v");
    QTest::addColumn<int>("OutState");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("lamp");
    QTest::newRow("1 -> ON, green") << 1 << 1 << "ON" << true;
    QTest::newRow("0 -> OFF, white") << 0 << 0 << "OFF" << false;
    QTest::newRow("2 -> OFF, white") << 2 << 2 << "OFF" << false;
    QTest::newRow("32768 -> -32768 as 16-bit signed, OFF") << 32768 << -32768 << "OFF" << false;
    QTest::newRow("65535 -> -1 as 16-bit signed, OFF") << 65535 << -1 << "OFF" << false;
    QTest::newRow("257 -> OFF: the whole word counts, not its low byte") << 257 << 257 << "OFF" << false;
}

void TstCodec::readBackOutput() {
    QFETCH(int, v);
    QFETCH(int, OutState);
    QFETCH(QString, caption);
    QFETCH(bool, lamp);
    PanelState in;
    in.OutState = 1;
    // The state before must differ from the one expected after, or a call that did nothing would
    // pass the row for 1.
    if (v == 1) {
        in.OutState = 0;
    }
    const PanelState s = sgpanel::ApplyReadBack(in, 13, static_cast<std::uint16_t>(v));
    QCOMPARE(s.OutState, OutState);
    QCOMPARE(QString::fromLatin1(sgpanel::OutputCaption(s.OutState).data()), caption);
    QCOMPARE(sgpanel::OutputLampOn(s.OutState), lamp);
    // With OutState put back, the rest must equal the input, which shows that register 13 touches
    // neither the fields nor the staged values.
    PanelState rest = s;
    rest.OutState = in.OutState;
    QCOMPARE(rest, in);
}

// Read-back shows what the module holds, even beyond the panel's range: 300 / 10 gives 30.0. The
// limit of 24 takes effect only when the fields are normalised, so the value shown and the value
// next sent can differ.
void TstCodec::readBackShownUnclampedUntilNextSet() {
    PanelState s;
    s.fields = StartFields();
    s = sgpanel::ApplyReadBack(s, 0, 300);
    QCOMPARE(s.fields[Field::PwmVolt], std::string("30.0"));
    const auto r = sgpanel::NormaliseFields(s.fields);
    QVERIFY(!r.failed);
    QCOMPARE(r.fields[Field::PwmVolt], std::string("24.0"));
}

// The flip follows the face shown, not the number: 1 turns off and everything else turns on.
// Computing 1 - OutState would give -1 for 2 and 2 for -1, neither of which is a valid command.
void TstCodec::flipOutput_data() {
    QTest::addColumn<int>("OutState");
    QTest::addColumn<int>("expected");
    QTest::newRow("ON face (1) -> off") << 1 << 0;
    QTest::newRow("OFF face (0) -> on") << 0 << 1;
    QTest::newRow("OFF face (2) -> on") << 2 << 1;
    QTest::newRow("OFF face (-1) -> on") << -1 << 1;
}

void TstCodec::flipOutput() {
    QFETCH(int, OutState);
    QFETCH(int, expected);
    QCOMPARE(sgpanel::FlipOutput(static_cast<std::int16_t>(OutState)), expected);
}

// Supplies a main with a QCoreApplication only, so the tests run without a display. The moc
// include has to follow the class, since the class and its Q_OBJECT are in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TstCodec)
#include "tst_codec.moc"
