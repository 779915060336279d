// The number rules against an oracle written apart from the codec: codec_oracle.py works them out with
// Python's decimal module on generated texts, and every reading, mask, clamp and register value the
// codec gives is compared with it. The run is seeded from the clock; SGPANEL_ORACLE_SEED repeats one.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QProcess>
#include <QTest>

#include <string>

#include "protocol/codec.h"
#include "protocol/requests.h"

using sgpanel::Field;
using sgpanel::Mask;
using sgpanel::PanelFields;

namespace {

// Texts per run: each is read and put through the four masks; a fifth as many sets of eleven fields
// and a baud text go through normalisation and staging.
constexpr int Texts = 100000;
constexpr int FieldSets = 20000;
// Enough of the first disagreements to see the pattern without burying it.
constexpr int ShownDisagreements = 20;

// The seed is held in a static, so the clock is read once: both oracle runs and every printed
// message name the same number. A variable that is unset or not an integer leaves ok false, and
// the clock is used.
int Seed() {
    bool ok = false;
    const int fixed = qEnvironmentVariableIntValue("SGPANEL_ORACLE_SEED", &ok);
    // The remainder keeps the millisecond count, far too large for an int, below 1000000007 so
    // that the cast holds.
    static const int seed = ok ? fixed : static_cast<int>(QDateTime::currentMSecsSinceEpoch() % 1000000007);
    return seed;
}

// Runs the script as a process of its own and returns its output line by line. A run that fails
// gives an empty list, which the callers catch by comparing the number of lines.
QList<QByteArray> OracleLines(const char* mode, int count) {
    QProcess oracle;
    oracle.start(QStringLiteral(PYTHON3_EXECUTABLE),
                 {QStringLiteral(CODEC_ORACLE_SCRIPT), QString::fromLatin1(mode), QStringLiteral("--seed"),
                  QString::number(Seed()), QStringLiteral("--count"), QString::number(count)});
    // The wait ends after ten minutes, and also gives false if the process never started. The exit
    // status is tested before the exit code, which means nothing after a crash.
    if (!oracle.waitForFinished(600000) || oracle.exitStatus() != QProcess::NormalExit ||
        oracle.exitCode() != 0) {
        qWarning("oracle: %s", oracle.readAllStandardError().constData());
        return {};
    }
    // The newline that ends the output makes split() give one empty last element, which would
    // upset the line count.
    QList<QByteArray> lines = oracle.readAllStandardOutput().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The text as a C string literal would write it, so blanks, tabs and bytes past ASCII can be seen.
QByteArray Shown(const std::string& text) {
    QByteArray out = "\"";
    // Taken as unsigned, a byte such as 0xB2 stays 178; as a signed char it would be negative and
    // print as something else.
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
        }
    }
    return out + "\"";
}

// Hex keeps tabs, commas and newlines inside a generated text from being taken for the separators
// between columns, fields and lines.
std::string FromHex(const QByteArray& hex) {
    return QByteArray::fromHex(hex).toStdString();
}

// The value of a reading in its shortest plain form: no leading zeros, no trailing decimal zeros, no
// sign on zero.
std::string Canonical(const sgpanel::Decimal& x) {
    // The last scale digits stand after the point: digits 00120 with scale 2 split into 001 and
    // 20, and come out as 1.2. The scale must lie between 0 and the number of digits, or substr()
    // throws.
    const auto point = x.digits.size() - static_cast<std::size_t>(x.scale);
    std::string whole = x.digits.substr(0, point), frac = x.digits.substr(point);
    whole.erase(
        0, whole.find_first_not_of('0') == std::string::npos ? whole.size() : whole.find_first_not_of('0'));
    frac.erase(frac.find_last_not_of('0') == std::string::npos ? 0 : frac.find_last_not_of('0') + 1);
    // Zero returns before the sign is looked at, so -0.00 gives 0.
    if (whole.empty() && frac.empty())
        return "0";
    std::string text = x.negative ? "-" : "";
    text += whole.empty() ? std::string("0") : whole;
    if (!frac.empty())
        text.append(".").append(frac);
    return text;
}

// A dash stands for no value, as in the oracle's columns.
std::string Or(const std::optional<std::string>& v) {
    return v ? *v : "-";
}

class Disagreements {
public:
    void Compare(const std::string& input, const char* what, const std::string& ours,
                 const std::string& oracle) {
        ++compared_;
        if (ours == oracle)
            return;
        // The count rises before the limit is tested, so it goes on past the last one shown and
        // Count() gives the full total.
        if (++count_ <= ShownDisagreements) {
            qWarning("%s: %s: codec %s, oracle %s", Shown(input).constData(), what, Shown(ours).constData(),
                     Shown(oracle).constData());
        }
    }
    int Count() const { return count_; }
    long Compared() const { return compared_; }

private:
    int count_ = 0;
    long compared_ = 0;
};

}  // namespace

class TstCodecOracle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readingAndMasks();
    void normaliseAndStage();
};

void TstCodecOracle::initTestCase() {
    qInfo("seed %d (SGPANEL_ORACLE_SEED=%d repeats this run)", Seed(), Seed());
}

void TstCodecOracle::readingAndMasks() {
    const QList<QByteArray> lines = OracleLines("texts", Texts);
    // QCOMPARE leaves the function when it fails. Without this check a failed oracle run would
    // give no lines, no disagreements and a passing test.
    QCOMPARE(lines.size(), Texts);
    // Names, masks and the columns from 2 on share one order, since the index m below picks from
    // all three.
    static constexpr const char* MaskNames[] = {"mask 0", "mask 0.0", "mask 0.00", "mask 0.000"};
    static constexpr Mask Masks[] = {Mask::Units, Mask::Tenths, Mask::Hundredths, Mask::Thousandths};
    Disagreements d;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> col = line.split('\t');
        QCOMPARE(col.size(), 6);
        const std::string text = FromHex(col[0]);
        const auto x = sgpanel::ReadNumber(text);
        // Readings are compared by value, through Canonical(), but masks by their exact text,
        // where each zero counts.
        d.Compare(text, "reading", x ? Canonical(*x) : "-", col[1].toStdString());
        for (int m = 0; m < 4; ++m)
            d.Compare(text, MaskNames[m], Or(sgpanel::FormatMask(text, Masks[m])), col[2 + m].toStdString());
    }
    qInfo("%d texts, %ld comparisons, %d disagreements", Texts, d.Compared(), d.Count());
    QVERIFY2(d.Count() == 0,
             qPrintable(QStringLiteral("%1 disagreements, seed %2").arg(d.Count()).arg(Seed())));
}

void TstCodecOracle::normaliseAndStage() {
    const QList<QByteArray> lines = OracleLines("fields", FieldSets);
    QCOMPARE(lines.size(), FieldSets);
    Disagreements d;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> col = line.split('\t');
        QCOMPARE(col.size(), 4);
        const QList<QByteArray> in = col[0].split(','), expected = col[2].split(',');
        // Eleven fields and the baud text go in, but only the eleven fields have an expected text.
        QCOMPARE(in.size(), 12);
        QCOMPARE(expected.size(), 11);
        PanelFields fields;
        std::string input;
        for (std::size_t i = 0; i < sgpanel::FieldCount; ++i) {
            fields.text[i] = FromHex(in[static_cast<qsizetype>(i)]);
            input += fields.text[i] + "|";
        }
        fields.baud = FromHex(in[11]);
        input += fields.baud;

        const sgpanel::NormaliseResult r = sgpanel::NormaliseFields(fields);
        d.Compare(input, "failed field", r.failed ? std::to_string(static_cast<std::size_t>(*r.failed)) : "-",
                  col[1].toStdString());
        // The field texts are compared even when normalisation failed, so what it leaves in them
        // then is checked too.
        for (std::size_t i = 0; i < sgpanel::FieldCount; ++i) {
            const std::string name(sgpanel::FieldName(static_cast<Field>(i)));
            d.Compare(input, name.c_str(), r.fields.text[i], FromHex(expected[static_cast<qsizetype>(i)]));
        }
        // The column tells four outcomes apart: a dash when normalisation failed, unstaged,
        // refused, or the thirteen values joined by commas.
        std::string registers = "-";
        if (!r.failed) {
            const auto staged = sgpanel::StageRegisters(r.fields, {});
            const auto body = staged ? sgpanel::BuildSetAllRequest("1", *staged) : std::nullopt;
            if (!staged) {
                registers = "unstaged";
            } else if (!body) {
                registers = "refused";
            } else {
                registers.clear();
                for (std::size_t k = 0; k < 13; ++k) {
                    // Seven bytes come before the values: unit, function, two each for start and
                    // count, and the byte count. Each value has its high byte first, so 03 E8
                    // gives 3 * 256 + 232 = 1000.
                    const int v = body->buffer[7 + 2 * k] * 256 + body->buffer[8 + 2 * k];
                    if (k)
                        registers += ',';
                    registers += std::to_string(v);
                }
            }
        }
        d.Compare(input, "registers 0 … 12", registers, col[3].toStdString());
    }
    qInfo("%d field sets (%d texts), %ld comparisons, %d disagreements", FieldSets,
          FieldSets * static_cast<int>(sgpanel::FieldCount + 1), d.Compared(), d.Count());
    QVERIFY2(d.Count() == 0,
             qPrintable(QStringLiteral("%1 disagreements, seed %2").arg(d.Count()).arg(Seed())));
}

QTEST_GUILESS_MAIN(TstCodecOracle)
#include "tst_codec_oracle.moc"
