// Parameter sets in the real window, offscreen, against sgsim over a pseudo-terminal: a file opened
// into the fields sends nothing; the fields saved and changed are taken back by sgctl set --from and
// pass the shipped schema (python3-jsonschema); a compare with a module that differs in three fields
// shows exactly those three, and after the one write none. Register values are the design's scales
// (tenths of a volt, whole hertz and counts), written out here by hand.

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "frmmain/compare_dialog.h"
#include "frmmain/frmmain.h"
#include "frmmain/parameter_sets.h"
#include "quick_look.h"
#include "sim_process.h"

using sgpanel::frmmain;
using sgpanel::ParameterSets;
using sgpanel::e2e::SimProcess;

namespace {

constexpr int Bound = 30000;
const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
// Start defaults: 10.0 V, 1000 Hz, 50 %, 0 / 0.010 / 0.010 s, 50 pulses, 5.00 V, 4.00 mA, sine 50 Hz,
// mode 1, 9600 baud, output off.
const QString DefaultRegs = QStringLiteral("100,0,1000,50,0,10,10,50,500,400,50,1,1,0");

}  // namespace

class tst_e2e_parameter_sets : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void openSendsNothingSavedFileTakenBySgctl();
    void compareShowsTheDifferingFieldsAndWrites();
    void compareAllAgree();
    void writeThatChangesTheModulesRate();
    void compareJudgesNumbersAndNamesTheOutput();

private:
    bool Start(const QString& regs);
    QString Write(const char* name, const QByteArray& contents);
    template <typename T>
    T* Child(const char* name) {
        T* child = window_->findChild<T*>(QString::fromLatin1(name));
        if (!child)
            qFatal("no control %s", name);
        return child;
    }
    ParameterSets* Sets() { return window_->findChild<ParameterSets*>(); }
    void Trigger(const char* action, const QString& path) {
        Sets()->SetFileChooser([path](ParameterSets::Choice) { return path; });
        Child<QAction>(action)->trigger();
    }
    QString Field(const char* name) { return Child<QLineEdit>(name)->text(); }
    QList<int> RegistersAfter(int from) {
        return sim_->WaitForTrace("regs ", from, Bound) >= 0 ? sim_->LastRegisters() : QList<int>{};
    }
    QStringList DifferenceRows() {
        auto* table = Sets()->Dialog()->findChild<QTableWidget*>("Differences");
        QStringList rows;
        for (int r = 0; table->isVisibleTo(Sets()->Dialog()) && r < table->rowCount(); ++r)
            rows << table->item(r, 0)->text() + " " + table->item(r, 1)->text() + " " +
                        table->item(r, 2)->text();
        return rows;
    }
    QString DialogText(const char* name) { return Sets()->Dialog()->findChild<QLabel*>(name)->text(); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<frmmain> window_;
    QList<QPair<QString, QString>> boxes_;
};

void tst_e2e_parameter_sets::cleanup() {
    window_.reset();
    sim_.reset();
    if (!previousDir_.isEmpty())
        QDir::setCurrent(previousDir_);
    dir_.reset();
    boxes_.clear();
    qunsetenv("SGPANEL_COM1");
}

bool tst_e2e_parameter_sets::Start(const QString& regs) {
    sim_ = std::make_unique<SimProcess>(QStringList{"--regs", regs});
    if (!sim_->Ready())
        return false;
    dir_ = std::make_unique<QTemporaryDir>();
    previousDir_ = QDir::currentPath();
    QDir::setCurrent(dir_->path());
    Write("com.txt", "1\r\n9600\r\n");
    qputenv("SGPANEL_COM1", QFile::encodeName(sim_->Link()));
    window_ = std::make_unique<frmmain>(nullptr, nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink(
        [this](const QString& text, const QString& detail) { boxes_ << qMakePair(text, detail); });
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_.get()))
        return false;
    QTest::mouseClick(Child<QPushButton>("Command1"), Qt::LeftButton);
    return Child<QPushButton>("Command1")->text() == QStringLiteral("关闭串口");
}

QString tst_e2e_parameter_sets::Write(const char* name, const QByteArray& contents) {
    const QString path = dir_->filePath(QString::fromLatin1(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        qFatal("cannot write %s", name);
    return path;
}

void tst_e2e_parameter_sets::openSendsNothingSavedFileTakenBySgctl() {
    QVERIFY(Start(DefaultRegs));
    const QString recipe = Write("recipe.json",
                                 "{\"$schema\": \"x\", \"comment\": \"bench 3\",\n"
                                 " \"pwm-volt\": 12.5, \"pwm-freq\": \"2000\", \"pulse-ht\": 0.5,\n"
                                 " \"baud\": \"19200\", \"output\": \"on\"}\n");
    const int before = static_cast<int>(sim_->Trace().size());
    Trigger("OpenParameterFile", recipe);
    QVERIFY2(boxes_.isEmpty(), qPrintable(boxes_.value(0).second));
    // As typed: the texts as the file gives them, the others as they were.
    QCOMPARE(Field("Text3"), QStringLiteral("12.5"));
    QCOMPARE(Field("Text4"), QStringLiteral("2000"));
    QCOMPARE(Field("Text7"), QStringLiteral("0.5"));
    QCOMPARE(Field("Text9"), QStringLiteral("50"));
    QCOMPARE(Child<QComboBox>("Combo6")->currentText(), QStringLiteral("19200"));
    QVERIFY(Child<QPlainTextEdit>("Text1_0")->toPlainText().isEmpty());

    // Changed by the operator (beyond its range: saved tidied, as the set command would send it) and saved.
    Child<QLineEdit>("Text9")->setText(QStringLiteral("70000"));
    const QString saved = dir_->filePath("saved.json");
    Trigger("SaveParameterFile", saved);
    QVERIFY2(boxes_.isEmpty(), qPrintable(boxes_.value(0).second));
    QCOMPARE(Field("Text9"), QStringLiteral("60000"));
    QCOMPARE(Field("Text7"), QStringLiteral("0.500"));
    QCOMPARE(sim_->Trace().size(), before);  // neither open nor save sent a byte

    // The shipped schema takes the file (one document per line for the checker).
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray document = file.readAll().replace('\n', ' ') + '\n';
    QProcess schema;
    schema.start(QStringLiteral(PYTHON3_EXECUTABLE),
                 {QStringLiteral(SCHEMA_CHECK_SCRIPT), QStringLiteral(PARAMETER_SCHEMA)});
    QVERIFY(schema.waitForStarted());
    schema.write(document);
    schema.closeWriteChannel();
    QVERIFY(schema.waitForFinished(Bound));
    QCOMPARE(schema.readAllStandardOutput().trimmed(), QByteArray("valid"));

    // sgctl takes the saved file: the panel lets go of the line first.
    QTest::mouseClick(Child<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Child<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    const int from = static_cast<int>(sim_->Trace().size());
    QProcess sgctl;
    sgctl.start(QStringLiteral(SGCTL_PATH), {"--port", sim_->Link(), "set", "--from", saved});
    QVERIFY(sgctl.waitForFinished(Bound));
    QVERIFY2(sgctl.exitCode() == 0, sgctl.readAllStandardError().constData());
    // 12.5 V, 2000 Hz, 50 %, 0 / 0.500 / 0.010 s, 60000 pulses, 5.00 V, 4.00 mA, sine 50, mode 1, 19200.
    QCOMPARE(RegistersAfter(from), (QList<int>{125, 0, 2000, 50, 0, 500, 10, 60000, 500, 400, 50, 1, 2, 0}));
}

void tst_e2e_parameter_sets::compareShowsTheDifferingFieldsAndWrites() {
    QVERIFY(Start(DefaultRegs));
    // Three values differ; pwm-freq and pwm-duty are the module's own (one in another spelling).
    const QString recipe =
        Write("recipe.json",
              "{\n  \"pwm-volt\": \"12.5\",\n  \"pwm-freq\": 1000,\n  \"pwm-duty\": \"50.0\",\n"
              "  \"pulse-num\": 200,\n  \"sine-freq\": \"60\"\n}\n");
    Trigger("CompareWithModule", recipe);
    QTRY_VERIFY_WITH_TIMEOUT(Sets()->Dialog() && Sets()->Dialog()->isVisible(), Bound);
    // One read, shown in the trace as any read.
    QCOMPARE(Child<QPlainTextEdit>("Text1_0")->toPlainText(), QStringLiteral("01 03 00 00 00 0E C4 0E "));
    QCOMPARE(Child<QPlainTextEdit>("Message_Show")->toPlainText(), ReplyGoodText);
    // By the window's own captions, sgctl's key beside them.
    QCOMPARE(DifferenceRows(), (QStringList{"PWM Volt(1.0-24.0V)（pwm-volt） 10.0 12.5",
                                            "Pulse NUM(1-60000)（pulse-num） 50 200",
                                            "正弦波频率(1-1005HZ)（sine-freq） 50 60"}));
    QVERIFY(DialogText("LeftOut").contains("pulse-dt"));
    QVERIFY(DialogText("LeftOut").contains("Pulse DT(0-60.000S)"));
    QVERIFY(!DialogText("LeftOut").contains("pwm-volt"));

    const int from = static_cast<int>(sim_->Trace().size());
    auto* write = Sets()->Dialog()->findChild<QPushButton*>("WriteFile");
    QVERIFY(write->isEnabled());
    QTest::mouseClick(write, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(DialogText("Result").contains(QStringLiteral("全部一致")), Bound);
    QVERIFY(DialogText("Result").contains("pwm-volt"));
    QVERIFY(DialogText("Result").contains("sine-freq"));
    QCOMPARE(DifferenceRows(), QStringList());
    QCOMPARE(DialogText("Summary"), QStringLiteral("全部一致"));
    // The values the file does not name went as the module held them.
    QCOMPARE(RegistersAfter(from), (QList<int>{125, 0, 1000, 50, 0, 10, 10, 200, 500, 400, 60, 1, 1, 0}));
    // The last exchange was the confirming read.
    QCOMPARE(Child<QPlainTextEdit>("Text1_0")->toPlainText(), QStringLiteral("01 03 00 00 00 0E C4 0E "));
    QVERIFY(boxes_.isEmpty());
}

void tst_e2e_parameter_sets::compareAllAgree() {
    QVERIFY(Start(QStringLiteral("240,2,18928,100,60000,60000,60000,60000,1000,2000,1005,4,5,0")));
    const QString recipe =
        Write("max.json",
              "{\"pwm-volt\": 24, \"pwm-freq\": 150000, \"pulse-dt\": \"60\", \"baud\": 115200,"
              " \"sine-freq\": 1005}");
    Trigger("CompareWithModule", recipe);
    QTRY_VERIFY_WITH_TIMEOUT(Sets()->Dialog() && Sets()->Dialog()->isVisible(), Bound);
    QCOMPARE(DialogText("Summary"), QStringLiteral("全部一致"));
    QCOMPARE(DifferenceRows(), QStringList());
    QVERIFY(!Sets()->Dialog()->findChild<QPushButton*>("WriteFile")->isEnabled());
}

void tst_e2e_parameter_sets::writeThatChangesTheModulesRate() {
    QVERIFY(Start(DefaultRegs));
    const QString recipe = Write("fast.json", "{\"baud\": \"19200\", \"pulse-dt\": 1.5}");
    Trigger("CompareWithModule", recipe);
    QTRY_VERIFY_WITH_TIMEOUT(Sets()->Dialog() && Sets()->Dialog()->isVisible(), Bound);
    QCOMPARE(DifferenceRows(),
             (QStringList{"Pulse DT(0-60.000S)（pulse-dt） 0.000 1.500", "修改波特率（baud） 9600 19200"}));
    const int from = static_cast<int>(sim_->Trace().size());
    QTest::mouseClick(Sets()->Dialog()->findChild<QPushButton*>("WriteFile"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(DialogText("Result").contains("19200"), Bound);
    // No read at the old rate after it: the last request is the set (1.5 s = 1500 ms, code 2).
    QVERIFY(
        Child<QPlainTextEdit>("Text1_0")->toPlainText().startsWith(QStringLiteral("01 10 00 00 00 0D 1A ")));
    QCOMPARE(RegistersAfter(from), (QList<int>{100, 0, 1000, 50, 1500, 10, 10, 50, 500, 400, 50, 1, 2, 0}));
    // A second press would go out at 9600, which the module no longer hears.
    QVERIFY(!Sets()->Dialog()->findChild<QPushButton*>("WriteFile")->isEnabled());
}

// A file's text "50.0" and a module holding 50 agree (the compare judges numbers, not texts, also in the
// sine frequency, which has no display mask); the file's output is said to be passed over, not dropped.
void tst_e2e_parameter_sets::compareJudgesNumbersAndNamesTheOutput() {
    QVERIFY(Start(DefaultRegs));
    const QString recipe =
        Write("same.json", "{\"sine-freq\": \"50.0\", \"pwm-volt\": \"10\", \"pulse-ht\": 0.01, \"output\": \"on\"}");
    Trigger("CompareWithModule", recipe);
    QTRY_VERIFY_WITH_TIMEOUT(Sets()->Dialog() && Sets()->Dialog()->isVisible(), Bound);
    QCOMPARE(DialogText("Summary"), QStringLiteral("全部一致"));
    QCOMPARE(DifferenceRows(), QStringList());
    QVERIFY2(DialogText("Note").contains(QStringLiteral("output: on")), qPrintable(DialogText("Note")));
    QVERIFY(Sets()->Dialog()->findChild<QLabel*>("Note")->isVisible());
}

QTEST_MAIN(tst_e2e_parameter_sets)
#include "tst_e2e_parameter_sets.moc"
