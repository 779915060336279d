// sgctl's help and command list: every command named wherever the commands are listed, and every text
// wrapped by the one rule, at the one width the help has.

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "cli/command_table.h"
#include "cli_support.h"

using namespace sgpanel::cli_test;

namespace {

// Every command sgctl has, written here rather than taken from the table the help is made from.
const QStringList Commands{"read", "set",   "verify",    "output",  "address",
                           "scan", "ports", "provision", "records", "batch"};

// The house's line width: under 100 columns.
constexpr qsizetype Width = 99;

}  // namespace

class TstSgctlHelp : public QObject {
    Q_OBJECT
private slots:
    void everyCommandListed();
    void wrappedByOneRule_data();
    void wrappedByOneRule();
    void wrapText_data();
    void wrapText();

private:
    QTemporaryDir work_;
};

// sgctl without a command names them all in its refusal, and --help gives each its synopsis line.
void TstSgctlHelp::everyCommandListed() {
    const Run none = Sgctl({}, work_.path());
    QCOMPARE(none.exitCode, 2);
    const Run help = Sgctl({"--help"}, work_.path());
    QCOMPARE(help.exitCode, 0);
    const QStringList lines = help.out.split(QLatin1Char('\n'));
    for (const QString& name : Commands) {
        QVERIFY2(none.err.contains(QRegularExpression("[(, ]" + name + "[,)]")),
                 qPrintable(name + ": " + none.err));
        QVERIFY2(
            lines.contains("  " + name) || !lines.filter(QRegularExpression("^  " + name + " ")).isEmpty(),
            qPrintable(name + ":\n" + help.out));
    }
}

void TstSgctlHelp::wrappedByOneRule_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("--help") << QStringList{"--help"};
    for (const QString& name : Commands)
        QTest::newRow(qPrintable(name + " --help")) << QStringList{name, "--help"};
}

// No line is wider than the width, and no line is cut short: a line that the next one continues (in a
// paragraph, an option's description or a synopsis) could not have taken that line's first word.
void TstSgctlHelp::wrappedByOneRule() {
    QFETCH(QStringList, args);
    const Run run = Sgctl(args, work_.path());
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith("Usage: "), qPrintable(run.out));
    const QStringList lines = run.out.split(QLatin1Char('\n'));
    // A new entry of a list (an option, a command) begins two blanks in; a blank line ends a paragraph.
    static const QRegularExpression entry("^  \\S");
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QVERIFY2(lines[i].size() <= Width, qPrintable(QString::number(lines[i].size()) + ": " + lines[i]));
        if (i + 1 == lines.size() || lines[i].isEmpty() || lines[i + 1].trimmed().isEmpty() ||
            entry.match(lines[i + 1]).hasMatch())
            continue;
        // A synopsis's "[--count N]" is one word.
        static const QRegularExpression firstWord("^(\\[[^\\]]*\\]\\S*|\\S+)");
        const QString next = firstWord.match(lines[i + 1].trimmed()).captured(1);
        QVERIFY2(lines[i].size() + 1 + next.size() > Width,
                 qPrintable(QStringLiteral("\"%1\" had room for \"%2\"").arg(lines[i], next)));
    }
}

void TstSgctlHelp::wrapText_data() {
    QTest::addColumn<QString>("lead");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("hang");
    QTest::addColumn<QString>("wrapped");
    // Ten nine-letter words and their nine blanks are 99 columns.
    const QString word = QStringLiteral("abcdefghi");
    const QString ten = QStringList(10, word).join(' ');
    QTest::newRow("ten words fill 99 columns, the eleventh goes on")
        << QString() << ten + " " + word << 0 << ten + "\n" + word;
    QTest::newRow("the next line hangs") << QString() << ten + " " + word << 4 << ten + "\n    " + word;
    QTest::newRow("a lead's width counts, its blanks kept")
        << QStringLiteral("  -x   ") << QStringList(10, word).join(' ') << 7
        << "  -x   " + QStringList(9, word).join(' ') + "\n       " + word;
    QTest::newRow("a lead of words is followed by a blank")
        << QStringLiteral("Usage:") << QStringLiteral("sgctl read") << 7
        << QStringLiteral("Usage: sgctl read");
    QTest::newRow("blanks inside brackets do not split")
        << QString() << QStringList(9, word).join(' ') + " [--count N]" << 2
        << QStringList(9, word).join(' ') + "\n  [--count N]";
    QTest::newRow("a new paragraph after a blank line")
        << QString() << QStringLiteral("one two\nthree") << 0 << QStringLiteral("one two\n\nthree");
    QTest::newRow("a word wider than a line stands alone")
        << QString() << "a " + QString(120, 'x') + " b" << 0 << "a\n" + QString(120, 'x') + "\nb";
    QTest::newRow("runs of blanks are one")
        << QString() << QStringLiteral("a   b ") << 0 << QStringLiteral("a b");
}

void TstSgctlHelp::wrapText() {
    QFETCH(QString, lead);
    QFETCH(QString, text);
    QFETCH(int, hang);
    QFETCH(QString, wrapped);
    QCOMPARE(sgctl::WrapText(lead, text, hang), wrapped);
}

QTEST_GUILESS_MAIN(TstSgctlHelp)
#include "tst_sgctl_help.moc"
