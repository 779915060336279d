// The program's language as its command line and the desktop choose it: Chinese whatever the locale,
// English with --lang en (no Chinese character left in what the window shows), and a language it does not
// speak refused as a usage error. What the window shows is read inside the process by reader_plugin.

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The ranges take in CJK punctuation, ideographs and full-width forms, so a leftover full-width
// colon counts as Chinese even where the words around it are translated.
const QRegularExpression Chinese(
    QStringLiteral("[\\x{3000}-\\x{303F}\\x{3400}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));

}  // namespace

class TstAppLanguage : public QObject {
    Q_OBJECT
private slots:
    void windowLanguage_data();
    void windowLanguage();
    void unknownLanguageIsAUsageError();
};

// The zh and en rows set a locale of the other language, so a panel that followed its locale would
// fail them.
void TstAppLanguage::windowLanguage_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("english");
    QTest::newRow("no option, English locale: Chinese") << QStringList{} << "en_US.UTF-8" << false;
    QTest::newRow("--lang zh, English locale: Chinese")
        << QStringList{"--lang", "zh"} << "en_US.UTF-8" << false;
    QTest::newRow("--lang en, Chinese locale: English")
        << QStringList{"--lang", "en"} << "zh_CN.UTF-8" << true;
    QTest::newRow("--lang=en as the desktop action gives it")
        << QStringList{"--lang=en"} << "C.UTF-8" << true;
}

// The test sends no signal: the panel has to end by itself with code 0 before its output is
// judged.
void TstAppLanguage::windowLanguage() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, locale);
    QFETCH(bool, english);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The first variable tells Qt where to look for plugins, the second names the one to load at
    // start-up.
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SGPANEL_TEST_PLUGINS));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sgpanel-reader"));
    env.insert(QStringLiteral("LANG"), locale);
    // LC_ALL overrides LANG and the other LC_ variables, so no inherited setting decides the
    // locale.
    env.insert(QStringLiteral("LC_ALL"), locale);
    env.insert(QStringLiteral("LANGUAGE"), locale.left(2));
    QProcess panel;
    panel.setWorkingDirectory(dir.path());
    panel.setProcessEnvironment(env);
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), arguments);
    QVERIFY(panel.waitForFinished(120000));
    QCOMPARE(panel.exitCode(), 0);
    QStringList shown;
    for (const QString& line : QString::fromUtf8(panel.readAllStandardError()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("reader: ")))
            shown << line.mid(8);
    // Without enough lines the search for Chinese below would pass on nothing, and first() needs a
    // list that is not empty.
    QVERIFY2(shown.size() > 40, qPrintable(shown.join(QLatin1Char('|'))));
    if (english) {
        QCOMPARE(shown.first(), QStringLiteral("Signal Generator"));
        QVERIFY(shown.contains(QStringLiteral("Open Port")));
        QVERIFY2(shown.filter(Chinese).isEmpty(), qPrintable(shown.filter(Chinese).join(QLatin1Char('|'))));
    } else {
        // Only the beginning is compared, so text or padding after the name is accepted.
        QVERIFY(shown.first().startsWith(QStringLiteral("信号发生器")));
        QVERIFY(shown.contains(QStringLiteral("打开串口")));
        QVERIFY(shown.contains(QStringLiteral("文件")));
        // On a list, contains() matches whole entries, not parts of longer ones.
        QVERIFY(!shown.contains(QStringLiteral("Open Port")));
    }
}

void TstAppLanguage::unknownLanguageIsAUsageError() {
    QProcess panel;
    panel.start(QStringLiteral(SGPANEL_EXECUTABLE), {QStringLiteral("--lang"), QStringLiteral("de")});
    QVERIFY(panel.waitForFinished(60000));
    QCOMPARE(panel.exitCode(), 2);
    QVERIFY(panel.readAllStandardError().contains("--lang de: give zh or en."));
}

// The windows belong to the child process, so this one needs no GUI application object.
QTEST_GUILESS_MAIN(TstAppLanguage)
#include "tst_app_language.moc"
