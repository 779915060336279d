// The window in both of its languages, offscreen, over the scripted port: Chinese without a word of
// English asked for, English with no Chinese character left anywhere an operator or an assistive tool
// reads (captions, lists, menu, tooltips, accessible names, boxes), and the commands, the lamp and the
// verdicts working the same in both.

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>

#include "fake_port.h"
#include "frmmain/exchange_record.h"
#include "frmmain/frmmain.h"
#include "frmmain/parameter_sets.h"
#include "frmmain/language.h"
#include "quick_look.h"

using sgpanel::frmmain;

namespace {

// A word of English: two Latin letters or more, once what stays as it is in every language is taken out:
// hex bytes, device paths, sgctl's keys and values, the environment's names, units, the file's own words,
// and the design's own Latin captions (PWM Volt, Slave ID, …), which the Chinese window shows as they are.
bool HasEnglish(QString text, const QStringList& latinCaptions, QString* word) {
    for (const QString& caption : latinCaptions) text.remove(caption);
    // What the file itself says, shown as it is: a quoted text, a key it misspelt.
    text.remove(QRegularExpression(QStringLiteral("“[^”]*”"))).remove(QStringLiteral("pulse-nmu"));
    static const QRegularExpression kept(QStringLiteral(
        "(\\S*/\\S*)|\\b[0-9A-F]{2}\\b|\\b(pwm-volt|pwm-freq|pwm-duty|pulse-dt|pulse-ht|pulse-lt|pulse-num|"
        "volt-source|curr-source|work-mode|sine-freq|baud|output|on|off|comment|part_number|revision|code:N|code:\\d+|SGPANEL_COM\\d|COM\\d+|ms|"
        "true|false|null)\\b|\\$schema"));
    text.remove(kept);
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    const QRegularExpressionMatch m = latinWord.match(text);
    if (m.hasMatch() && word)
        *word = m.captured();
    return m.hasMatch();
}

// CJK ideographs, their punctuation and the full-width forms ("！", "：").
const QRegularExpression Chinese(
    QStringLiteral("[\\x{3000}-\\x{303F}\\x{3400}-\\x{9FFF}\\x{FF00}-\\x{FFEF}]"));

// Registers 0 … 13: 240, 2, 18928, 75, 500, 200, 200, 100, 700, 800, 100, 2, 3, 1 (CRC by python).
const QByteArray ReadReply = QByteArray::fromHex(
    "01 03 1C 00 F0 00 02 49 F0 00 4B 01 F4 00 C8 00 C8 00 64 02 BC 03 20 00 64 00 02 00 03 00 01 38 95");

}  // namespace

class tst_language : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void everyText_data();
    void everyText();
    void commandsInEitherLanguage_data();
    void commandsInEitherLanguage();
    void unknownLanguageRefused();
    void boxesAndReasonsInOneLanguage_data();
    void boxesAndReasonsInOneLanguage();

private:
    void Start(const QString& language);
    // Every text of the window an operator or an assistive tool can read, with where it stands.
    QStringList Texts() const;

    // Declared before window_, which holds a raw pointer to it: members are destroyed in reverse
    // order, so the window goes first.
    std::unique_ptr<sgpanel::test::FakePort> port_;
    std::unique_ptr<frmmain> window_;
    // Two entries per box, the text and then its detail: the first box is at 0 and 1, a second at
    // 2 and 3.
    QStringList boxes_;
};

// The window goes before the port it points to, and before the language changes, so no live window
// sees the switch. The language outlasts the window, so it is put back to Chinese for the next
// test. After a test without a window the resets do nothing.
void tst_language::cleanup() {
    window_.reset();
    port_.reset();
    boxes_.clear();
    QVERIFY(sgpanel::UseLanguage(QStringLiteral("zh")));
}

void tst_language::Start(const QString& language) {
    // Chosen before the window is constructed, so that its captions are made in this language from
    // the start.
    QVERIFY(sgpanel::UseLanguage(language));
    port_ = std::make_unique<sgpanel::test::FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([this](const QString& text, const QString& detail) { boxes_ << text << detail; });
    window_->show();
}

// Walks the whole object tree, so children nested in groups are found too. Entries carry the
// object's name or kind as a prefix, so a failed check tells where the text stands; empty texts
// stay in as a bare prefix.
QStringList tst_language::Texts() const {
    QStringList texts{QStringLiteral("title: ") + window_->windowTitle()};
    for (const QWidget* w : window_->findChildren<QWidget*>()) {
        const QString name = w->objectName() + QStringLiteral(": ");
        texts << name + w->toolTip() << name + w->accessibleName() << name + w->accessibleDescription();
        if (const auto* label = qobject_cast<const QLabel*>(w))
            texts << name + label->text();
        if (const auto* button = qobject_cast<const QPushButton*>(w))
            texts << name + button->text();
        if (const auto* frame = qobject_cast<const QGroupBox*>(w))
            texts << name + frame->title();
        // Goes through the whole list, not just the entry shown, since an untranslated entry could
        // hide further down.
        if (const auto* combo = qobject_cast<const QComboBox*>(w))
            for (int i = 0; i < combo->count(); ++i) texts << name + combo->itemText(i);
        if (const auto* edit = qobject_cast<const QLineEdit*>(w))
            texts << name + edit->text();
        if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w))
            texts << name + plain->toPlainText();
    }
    for (const QAction* a : window_->findChildren<QAction*>())
        texts << QStringLiteral("action: ") + a->text();
    for (const QMenu* m : window_->findChildren<QMenu*>()) texts << QStringLiteral("menu: ") + m->title();
    return texts;
}

void tst_language::everyText_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>(
        "captions");  // Label1, Frame1, Command1, Command2, Combo3's first entry, menu
    // The order must match the list everyText() builds, as the two are compared position by
    // position; blanks around a title count.
    QTest::newRow("zh") << "zh" << QStringList{"串口号", " 通讯设置 ", "打开串口", "设 置", "无校验", "文件"};
    QTest::newRow("en") << "en" << QStringList{"Port", " Communication ", "Open Port", "Set", "None", "File"};
}

void tst_language::everyText() {
    QFETCH(QString, language);
    QFETCH(QStringList, captions);
    Start(language);
    QCOMPARE((QStringList{window_->findChild<QLabel*>("Label1")->text(),
                          window_->findChild<QGroupBox*>("Frame1")->title(),
                          window_->findChild<QPushButton*>("Command1")->text(),
                          window_->findChild<QPushButton*>("Command2")->text(),
                          window_->findChild<QComboBox*>("Combo3")->itemText(0),
                          window_->findChild<QMenuBar*>()->actions().first()->text()}),
             captions);
    if (language == QLatin1String("en")) {
        QCOMPARE(window_->windowTitle(), QStringLiteral("Signal Generator"));
        // filter() keeps the entries with a match anywhere in them, so what remains is the
        // offenders, and the failure message prints them.
        const QStringList chinese = Texts().filter(Chinese);
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join(QStringLiteral(" | "))));
        // The English captions, sized to themselves, stay inside their group and clear of the controls
        // beside them (the output lamp lies behind its switch by design).
        for (const QLabel* label : window_->findChildren<QLabel*>()) {
            const QWidget* container = label->parentWidget();
            if (label->text().isEmpty() || label->objectName() == QLatin1String("Label8"))
                continue;
            QVERIFY2(label->width() >= label->sizeHint().width(), qPrintable(label->objectName()));
            // geometry() is in the parent's coordinates, and so is the parent's own rect(), so the
            // two compare without mapping.
            QVERIFY2(container->rect().contains(label->geometry()), qPrintable(label->objectName()));
            // Direct children only, as they share the label's coordinates; the label itself is let
            // through because it always intersects itself. Edges may touch: a label at x 10, 40
            // wide, ends at pixel 49 and is clear of a field starting at 50.
            for (const QWidget* other : container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
                QVERIFY2(
                    other == label || other->objectName() == QLatin1String("Label15_0") ||
                        !label->geometry().intersects(other->geometry()),
                    qPrintable(label->objectName() + QStringLiteral(" overlaps ") + other->objectName()));
        }
    } else {
        // The Chinese title ends in exactly 49 blanks, which the comparison includes; the English
        // one has none.
        QCOMPARE(window_->windowTitle(), QStringLiteral("信号发生器") + QString(49, QLatin1Char(' ')));
    }
}

void tst_language::commandsInEitherLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QStringList>("words");  // closed port box, open caption, good verdict, bad verdict
    QTest::newRow("zh") << "zh"
                        << QStringList{"请先打开串口！", "关闭串口", "通讯数据正常！", "通讯数据错误！"};
    QTest::newRow("en") << "en"
                        << QStringList{"Please open the port first!", "Close Port", "Reply OK!",
                                       "Reply error!"};
}

void tst_language::commandsInEitherLanguage() {
    QFETCH(QString, language);
    QFETCH(QStringList, words);
    Start(language);
    auto* message = window_->findChild<QPlainTextEdit*>("Message_Show");
    QTest::mouseClick(window_->findChild<QPushButton*>("Command3"), Qt::LeftButton);
    // The port is still closed, so the read ends in a box. value(0) gives an empty string if none
    // came, so the test fails here instead of indexing an empty list.
    QCOMPARE(boxes_.value(0), words[0]);
    // Opened at 8N1 from the parity box whatever it shows.
    QTest::mouseClick(window_->findChild<QPushButton*>("Command1"), Qt::LeftButton);
    QCOMPARE(window_->findChild<QPushButton*>("Command1")->text(), words[1]);
    QCOMPARE(window_->findChild<QLabel*>("Shape1")->accessibleDescription(), QStringLiteral("open"));
    // Checked before the dereferences below: a failed QVERIFY leaves the test function.
    QVERIFY(port_->configured);
    // "None" happens to begin with N but "无校验" does not, so the Chinese row shows that the parity
    // is not taken from the caption's first letter.
    QCOMPARE(port_->configured->parity, 'N');
    QCOMPARE(port_->configured->dataBits, 8);
    port_->onWrite = [this](const QByteArray&) { port_->Deliver(ReadReply); };
    QTest::mouseClick(window_->findChild<QPushButton*>("Command3"), Qt::LeftButton);
    // Polls while events run, as the verdict may come only after the click has returned.
    QTRY_COMPARE(message->toPlainText(), words[2]);
    // Register 0 of the reply is 00 F0, that is 240, shown as 24.0; register 13 is 1, which turns
    // the switch and the lamp on. These three texts are the same in both languages.
    QCOMPARE(window_->findChild<QLineEdit*>("Text3")->text(), QStringLiteral("24.0"));
    QCOMPARE(window_->findChild<QPushButton*>("Command5")->text(), QStringLiteral("ON"));
    QCOMPARE(window_->findChild<QLabel*>("Label15_0")->accessibleDescription(), QStringLiteral("on"));
    // With the handler emptied nothing answers the set. The box still holds the good verdict, so
    // the comparison below passes only once the bad one has replaced it.
    port_->onWrite = {};
    QTest::mouseClick(window_->findChild<QPushButton*>("Command2"), Qt::LeftButton);
    QTRY_COMPARE(message->toPlainText(), words[3]);
}

void tst_language::unknownLanguageRefused() {
    QVERIFY(!sgpanel::UseLanguage(QStringLiteral("fr")));
    QVERIFY(sgpanel::UseLanguage(QStringLiteral("en")));
    QVERIFY(sgpanel::UseLanguage(QStringLiteral("zh")));
    // The source texts are themselves Chinese, so in Chinese a lookup gives back its own key.
    // Coming after the switch to English, this also shows that no English text is left in force.
    QCOMPARE(QCoreApplication::translate("sgpanel::frmmain", "通讯数据正常！"),
             QStringLiteral("通讯数据正常！"));
}

// Every box, detail and reason an operator meets on a bad day, in one language only: the port closed, no
// device, the port lost, a refused field, a refused file (too large, damaged, out of range), a read that
// got nothing and one from the wrong unit, and the record of it all.
void tst_language::boxesAndReasonsInOneLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::newRow("zh") << "zh";
    QTest::newRow("en") << "en";
}

void tst_language::boxesAndReasonsInOneLanguage() {
    QFETCH(QString, language);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("SGPANEL_COM1", "/dev/sgpanel-test-com1");
    Start(language);
    QStringList shown;
    const auto click = [&](const char* name) {
        QTest::mouseClick(window_->findChild<QPushButton*>(name), Qt::LeftButton);
    };
    auto* message = window_->findChild<QPlainTextEdit*>("Message_Show");
    QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);

    click("Command3");  // the port is closed
    port_->openScript = {sgpanel::OpenOutcome{sgpanel::OpenFailure::NoSuchPort, QStringLiteral("no device")}};
    click("Command1");
    click("Command1");
    QCOMPARE(window_->findChild<QLabel*>("Shape1")->accessibleDescription(), QStringLiteral("open"));
    window_->findChild<QLineEdit*>("Text3")->setText(QStringLiteral("x"));
    click("Command2");
    window_->findChild<QLineEdit*>("Text3")->setText(QStringLiteral("30"));
    click("Command2");  // pulled into range, nothing came
    QVERIFY(judged.wait(5000));
    shown << message->toolTip() << window_->findChild<QLabel*>("Label_Clamped")->text();
    port_->onWrite = [this](const QByteArray&) {
        port_->Deliver(QByteArray::fromHex(
            "02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 C3 EC"));
    };
    click("Command3");  // another unit answers
    QVERIFY(judged.wait(5000));
    shown << message->toolTip();
    port_->onWrite = {};

    auto* sets = window_->findChild<sgpanel::ParameterSets*>();
    const auto open = [&](const QByteArray& contents) {
        const QString path = dir.filePath(QStringLiteral("set.json"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(contents);
        file.close();
        sets->SetFileChooser([path](sgpanel::ParameterSets::Choice) { return path; });
        sets->Open();
    };
    open(QByteArray(sgpanel::MaxParameterFileBytes + 1, ' '));
    open("{\n \"pwm-volt\": 12\n \"pwm-duty\": 10}");
    open("{\"pwm-volt\": 30,\n\"baud\": \"code:9\",\n\"pulse-nmu\": 3,\n\"pulse-num\": \"x\"}");

    port_->Lose(QStringLiteral("the device stopped delivering data (unplugged or hung up)"));

    window_->ShowRecord();
    auto* table = window_->RecordShown()->findChild<QTableWidget*>("RecordTable");
    for (int c = 0; c < table->columnCount(); ++c) shown << table->horizontalHeaderItem(c)->text();
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 0; c < table->columnCount(); ++c) shown << table->item(r, c)->text();
    for (const QPushButton* b : window_->RecordShown()->findChildren<QPushButton*>()) shown << b->text();
    shown << window_->RecordShown()->windowTitle();
    shown << boxes_;
    QVERIFY2(boxes_.size() >= 14, qPrintable(boxes_.join(QStringLiteral(" | "))));

    if (language == QLatin1String("en")) {
        const QStringList chinese = shown.filter(Chinese);
        QVERIFY2(chinese.isEmpty(), qPrintable(chinese.join(QStringLiteral(" | "))));
        return;
    }
    QStringList latinCaptions;
    for (const QLabel* label : window_->findChildren<QLabel*>())
        if (!label->text().contains(Chinese))
            latinCaptions << label->text().section(QLatin1Char(':'), 0, 0);
    latinCaptions << QStringLiteral("PWM Volt(1.0-24.0V)") << QStringLiteral("Pulse NUM(1-60000)");
    for (const QString& text : shown) {
        QString word;
        QVERIFY2(!HasEnglish(text, latinCaptions, &word), qPrintable(word + QStringLiteral(" in: ") + text));
    }
}

QTEST_MAIN(tst_language)
#include "tst_language.moc"
