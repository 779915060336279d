// The real window, offscreen, against sgsim over a pseudo-terminal through the real QSerialPort: every
// command on a real line, the module's faults, and the module vanishing while the port is open. What the
// module holds afterwards is read from the simulator's own trace. Expected frames are the worked figures
// of the module's protocol or were computed with a separate CRC-16/MODBUS routine in Python.

#include <QAbstractItemView>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "frmmain/frmmain.h"
#include "quick_look.h"
#include "sim_process.h"
#include "tcp_bridge.h"

using sgpanel::frmmain;
using sgpanel::e2e::SimProcess;

namespace {

const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
const QString ReplyBadText = QStringLiteral("通讯数据错误！");
const QString PortLostText = QStringLiteral("串口已断开！");
const QString OpenCaption = QStringLiteral("关闭串口");
const QString ClosedCaption = QStringLiteral("打开串口");

// Well past the panel's quarter-second exchange, for a loaded test machine; the waits end as soon as their
// condition holds.
constexpr int Bound = 30000;

const QList<int> StartRegisters{100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
const QStringList FieldNames{"Text3", "Text4",  "Text5",  "Text6",  "Text7", "Text8",
                             "Text9", "Text10", "Text11", "Text12", "Text13"};

}  // namespace

class tst_e2e_panel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void set_data();
    void set();
    void read_data();
    void read();
    void outputOnOff();
    void closeAndReopen();
    void addressChange_data();
    void addressChange();
    void faults_data();
    void faults();
    void simulatorGone_data();
    void simulatorGone();
    void setAfterAWideReadBack();
    void portBoxNamesTheModule_data();
    void portBoxNamesTheModule();
    void serverTakingOneConnection();

private:
    // Starts the simulator with `args`, then the window in a working directory whose com.txt names COM1 at
    // 9600 baud, COM1 being the simulator's link (or what `through` makes of it: a server in front of
    // it); the port is opened with Command1.
    bool Start(const QStringList& args, const std::function<QString(const QString&)>& through = {});

    template <typename T>
    T* Child(const char* name) {
        T* child = window_->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr) {
            qFatal("no control %s", name);
        }
        return child;
    }
    void Click(const char* name) { QTest::mouseClick(Child<QPushButton>(name), Qt::LeftButton); }
    QString Message() { return Child<QPlainTextEdit>("Message_Show")->toPlainText(); }
    QString Text2() { return Child<QPlainTextEdit>("Text2")->toPlainText(); }
    QString Caption(const char* name) { return Child<QPushButton>(name)->text(); }
    // The registers of the simulator's last "regs" line once a write has been traced after line `from`.
    QList<int> RegistersAfter(int from) {
        return sim_->WaitForTrace("regs ", from, Bound) >= 0 ? sim_->LastRegisters() : QList<int>{};
    }

    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<SimProcess> sim5_;  // a second module, on COM5
    std::unique_ptr<frmmain> window_;
    std::unique_ptr<sgpanel::e2e::TcpBridge> server_;
    QStringList boxes_;
};

void tst_e2e_panel::init() {
    previousDir_ = QDir::currentPath();
    boxes_.clear();
}

void tst_e2e_panel::cleanup() {
    window_.reset();
    server_.reset();
    sim_.reset();
    sim5_.reset();
    QDir::setCurrent(previousDir_);
    dir_.reset();
    qunsetenv("SGPANEL_COM1");
    qunsetenv("SGPANEL_COM5");
}

bool tst_e2e_panel::Start(const QStringList& args, const std::function<QString(const QString&)>& through) {
    sim_ = std::make_unique<SimProcess>(args);
    if (!sim_->Ready()) {
        qWarning("sgsim did not start: %s", qPrintable(sim_->Errors()));
        return false;
    }
    dir_ = std::make_unique<QTemporaryDir>();
    QFile com(dir_->filePath("com.txt"));
    if (!com.open(QIODevice::WriteOnly) || com.write("1\r\n9600\r\n") != 9) {
        return false;
    }
    com.close();
    QDir::setCurrent(dir_->path());
    const QString device = through ? through(sim_->Link()) : sim_->Link();
    if (device.isEmpty())
        return false;
    qputenv("SGPANEL_COM1", QFile::encodeName(device));
    window_ = std::make_unique<frmmain>(nullptr, nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([this](const QString& text, const QString&) { boxes_ << text; });
    window_->show();
    if (!QTest::qWaitForWindowExposed(window_.get())) {
        return false;
    }
    Click("Command1");
    if (Caption("Command1") != OpenCaption) {
        qWarning("COM1 did not open: %s", qPrintable(boxes_.join(" / ")));
        return false;
    }
    return true;
}

void tst_e2e_panel::set_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("texts");  // Text3 ... Text13; a null entry keeps the field as it is
    QTest::addColumn<QString>("combo6");
    QTest::addColumn<QList<int>>("registers");

    QTest::newRow("start defaults -> the staged registers")
        << QStringList{} << QStringList(11) << "9600" << StartRegisters;
    QTest::newRow("all fields emptied -> empty-field defaults, Text10 2.00")
        << QStringList{} << QStringList(11, QStringLiteral("")) << "9600"
        << QList<int>{100, 0, 1000, 50, 0, 10, 10, 50, 200, 400, 50, 1, 1, 0};
    QTest::newRow("24.0 V, 150000 Hz, 115200 baud, 4.35 mA")
        << QStringList{} << QStringList{"24", "150000", {}, {}, "1.001", {}, {}, {}, "4.35", {}, {}}
        << "115200" << QList<int>{240, 2, 18928, 50, 0, 1001, 10, 50, 500, 435, 50, 1, 5, 0};
    // Every field beyond its range: the panel's clamps must land inside what a careful module accepts.
    QTest::newRow("--strict accepts fields clamped at their upper bounds")
        << QStringList{"--strict"}
        << QStringList{"30", "200000", "150", "61", "61", "61", "70000", "12", "25", "7", "2000"} << "4800"
        << QList<int>{240, 2, 18928, 100, 60000, 60000, 60000, 60000, 1000, 2000, 1005, 4, 0, 0};
    QTest::newRow("--strict accepts fields clamped at their lower bounds")
        << QStringList{"--strict"} << QStringList{"0.5", "0", "0", "-1", "-1", "0", "0", "1", "3", "0", "-3"}
        << "57600" << QList<int>{10, 0, 1, 0, 0, 10, 0, 1, 200, 400, 1, 0, 4, 0};
}

void tst_e2e_panel::set() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, texts);
    QFETCH(QString, combo6);
    QFETCH(QList<int>, registers);

    QVERIFY(Start(args));
    for (qsizetype i = 0; i < FieldNames.size(); ++i) {
        if (!texts[i].isNull()) {
            Child<QLineEdit>(qPrintable(FieldNames[i]))->setText(texts[i]);
        }
    }
    auto* baud = Child<QComboBox>("Combo6");
    baud->setCurrentIndex(baud->findText(combo6));
    const int from = static_cast<int>(sim_->Trace().size());
    Click("Command2");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QCOMPARE(Text2(), QStringLiteral("01 10 00 00 00 0D 01 CC "));
    QCOMPARE(RegistersAfter(from), registers);
}

void tst_e2e_panel::read_data() {
    QTest::addColumn<QString>("regs");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("combo6");
    QTest::addColumn<QString>("output");

    QTest::newRow("upper bounds, 38400 baud, output on")
        << "240,2,18928,100,60000,1,2,60000,1000,2000,1005,4,3,1"
        << QStringList{"24.0",  "150000", "100",   "60.000", "0.001", "0.002",
                       "60000", "10.00",  "20.00", "4",      "1005"}
        << "38400"
        << "ON";
    // Wider than the typing limits of Text3 (4), Text4 (6), Text5 (3) and Text12 (1): shown whole.
    QTest::newRow("100.0 V, 1049576 Hz, 1000 %, work mode 10: shown whole")
        << "1000,16,1000,1000,65535,65535,65535,65535,65535,65535,65535,10,1,0"
        << QStringList{"100.0", "1049576", "1000",   "65.535", "65.535", "65.535",
                       "65535", "655.35",  "655.35", "10",     "65535"}
        << "9600"
        << "OFF";
    QTest::newRow("30.0 V unclamped, baud code 9 ignored, output 2 is off")
        << "300,0,1,0,0,0,0,1,200,400,0,0,9,2"
        << QStringList{"30.0", "1", "0", "0.000", "0.000", "0.000", "1", "2.00", "4.00", "0", "0"} << "9600"
        << "OFF";
}

void tst_e2e_panel::read() {
    QFETCH(QString, regs);
    QFETCH(QStringList, texts);
    QFETCH(QString, combo6);
    QFETCH(QString, output);

    QVERIFY(Start({"--regs", regs}));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QVERIFY(Text2().startsWith("01 03 1C "));
    QCOMPARE(Text2().size(), 99);
    QStringList shown;
    for (const QString& name : FieldNames) {
        shown << Child<QLineEdit>(qPrintable(name))->text();
    }
    QCOMPARE(shown, texts);
    QCOMPARE(Child<QComboBox>("Combo6")->currentText(), combo6);
    QCOMPARE(Caption("Command5"), output);
}

void tst_e2e_panel::outputOnOff() {
    QVERIFY(Start({"--strict"}));
    for (const auto& [caption, echo, state] : {std::tuple{"ON", "01 06 00 0D 00 01 D9 C9 ", 1},
                                               std::tuple{"OFF", "01 06 00 0D 00 00 18 09 ", 0}}) {
        const int from = static_cast<int>(sim_->Trace().size());
        Click("Command5");
        QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
        // The switch turns once the module has answered.
        QCOMPARE(Caption("Command5"), QString::fromLatin1(caption));
        QCOMPARE(Text2(), QString::fromLatin1(echo));
        const QList<int> registers = RegistersAfter(from);
        QCOMPARE(registers.value(13, -1), state);
        QCOMPARE(registers.mid(0, 13), StartRegisters.mid(0, 13));
    }
}

void tst_e2e_panel::closeAndReopen() {
    // The simulator's line stays usable while the panel has it closed.
    QVERIFY(Start({}));
    for (int round = 0; round < 3; ++round) {
        Click("Command3");
        QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
        Click("Command1");
        QCOMPARE(Caption("Command1"), ClosedCaption);
        Click("Command1");
        QCOMPARE(Caption("Command1"), OpenCaption);
    }
    QCOMPARE(boxes_, QStringList());
}

void tst_e2e_panel::addressChange_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("text2");

    // A module that carries the broadcast out without a word is confirmed by the read of register 13 at
    // the new address (its reply 07 03 02 00 00 30 44, CRC by python from the Modbus rules); one that
    // echoes the broadcast is settled by the same read.
    QTest::newRow("no reply to the broadcast, the read at 7 confirms -> 通讯数据正常！")
        << QStringList{} << ReplyGoodText << "07 03 02 00 00 30 44 ";
    QTest::newRow("--echo-broadcast -> 通讯数据正常！")
        << QStringList{"--echo-broadcast"} << ReplyGoodText << "00 06 00 00 00 07 C9 D9 ";
}

void tst_e2e_panel::addressChange() {
    QFETCH(QStringList, args);
    QFETCH(QString, verdict);
    QFETCH(QString, text2);

    QVERIFY(Start(args));
    Child<QComboBox>("Combo_Addr_0")->setCurrentText("7");
    Click("Command_OK1");
    QCOMPARE(Child<QPlainTextEdit>("Text1_0")->toPlainText(), QStringLiteral("00 06 00 00 00 07 C9 D9 "));
    QVERIFY(sim_->WaitForTrace("address 1 -> 7", 0, Bound) >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(Message(), verdict, Bound);
    QCOMPARE(Text2(), text2);

    // "Slave ID" follows the module: the next read goes to 7, with register 0 still the PWM voltage; the
    // old address is silent now.
    QCOMPARE(Child<QComboBox>("Combo_Addr_2")->currentText(), QStringLiteral("7"));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QVERIFY(Text2().startsWith("07 03 1C 00 64 "));
    Child<QComboBox>("Combo_Addr_2")->setCurrentText("1");
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyBadText, Bound);
    QCOMPARE(Text2(), QString());
    QCOMPARE(Child<QLineEdit>("Text3")->text(), QStringLiteral("10.0"));
}

void tst_e2e_panel::faults_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("--silent read -> error") << QStringList{"--silent"} << "Command3" << ReplyBadText;
    QTest::newRow("--corrupt read -> error") << QStringList{"--corrupt"} << "Command3" << ReplyBadText;
    QTest::newRow("--corrupt set -> error") << QStringList{"--corrupt"} << "Command2" << ReplyBadText;
    QTest::newRow("--exception 4 read -> error")
        << QStringList{"--exception", "4"} << "Command3" << ReplyBadText;
    QTest::newRow("--exception 3 set -> error")
        << QStringList{"--exception", "3"} << "Command2" << ReplyBadText;
    // Far past the quarter-second window: a tick that a loaded machine runs late still comes before it.
    QTest::newRow("--delay 1000, past the window -> error")
        << QStringList{"--delay", "1000"} << "Command3" << ReplyBadText;
    // A late reply and one in two parts, each complete 20 ms after the request: 240 ms of the quarter-second
    // window stay as slack for a loaded machine (and the sanitizer build). Where the parts fall against the
    // pause and the tick is shown on the scripted port, without the clock (frmmain's tick rows).
    QTest::newRow("--delay 20, inside the window -> good")
        << QStringList{"--delay", "20"} << "Command3" << ReplyGoodText;
    QTest::newRow("--split 20 read -> good") << QStringList{"--split", "20"} << "Command3" << ReplyGoodText;
    QTest::newRow("--split 20 set -> good") << QStringList{"--split", "20"} << "Command2" << ReplyGoodText;
}

void tst_e2e_panel::faults() {
    QFETCH(QStringList, args);
    QFETCH(QString, command);
    QFETCH(QString, verdict);

    QVERIFY(Start(args));
    Click(qPrintable(command));
    QTRY_COMPARE_WITH_TIMEOUT(Message(), verdict, Bound);
    if (verdict == ReplyBadText) {
        QCOMPARE(Text2(), QString());
    } else {
        QVERIFY(!Text2().isEmpty());
    }
}

void tst_e2e_panel::simulatorGone_data() {
    QTest::addColumn<bool>("kill");
    QTest::newRow("SIGTERM") << false;
    QTest::newRow("SIGKILL") << true;
}

void tst_e2e_panel::simulatorGone() {
    QFETCH(bool, kill);
    QVERIFY(Start({}));
    if (kill) {
        sim_->Kill();
    } else {
        QCOMPARE(sim_->Stop(), 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(boxes_.contains(PortLostText), Bound);
    QCOMPARE(Caption("Command1"), ClosedCaption);
    boxes_.clear();
    Click("Command3");
    QCOMPARE(boxes_, QStringList{QStringLiteral("请先打开串口！")});
}

void tst_e2e_panel::setAfterAWideReadBack() {
    // What the module reports is shown whole, so the set that follows clamps the module's real values
    // (1049576 Hz to 150000, work mode 10 to 4) instead of writing texts cut to the typing limits.
    QVERIFY(Start({"--regs", "1000,16,1000,1000,65535,65535,65535,65535,65535,65535,65535,10,1,0"}));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    const int from = static_cast<int>(sim_->Trace().size());
    Click("Command2");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QCOMPARE(RegistersAfter(from),
             (QList<int>{240, 2, 18928, 100, 60000, 60000, 60000, 60000, 1000, 2000, 1005, 4, 1, 0}));
}

void tst_e2e_panel::portBoxNamesTheModule_data() {
    // Steps: "type X" (typed, then Enter), "leave X" (typed, then the focus leaves the box), "list X"
    // (chosen from the opened list), "code X" (selected by the program).
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("typed COM5 and Enter, then COM1 from the list") << QStringList{"type COM5", "list COM1"};
    QTest::newRow("typed COM5 and left, typed COM1 and Enter, COM5 by code")
        << QStringList{"leave COM5", "type COM1", "code COM5"};
    QTest::newRow("typed COM12 names none, typed COM5, COM5 again from the list, typed COM1 and left")
        << QStringList{"type COM12", "type COM5", "list COM5", "leave COM1"};
}

void tst_e2e_panel::portBoxNamesTheModule() {
    // Two modules told apart by register 0: COM1 answers with 11.1 V, COM5 with 22.2 V.
    QFETCH(QStringList, steps);
    sim_ = std::make_unique<SimProcess>(QStringList{"--regs", "111"});
    sim5_ = std::make_unique<SimProcess>(QStringList{"--regs", "222"});
    QVERIFY2(sim_->Ready(), qPrintable(sim_->Errors()));
    QVERIFY2(sim5_->Ready(), qPrintable(sim5_->Errors()));
    dir_ = std::make_unique<QTemporaryDir>();
    QFile com(dir_->filePath("com.txt"));
    QVERIFY(com.open(QIODevice::WriteOnly));
    QCOMPARE(com.write("1\r\n9600\r\n"), 9);
    com.close();
    QDir::setCurrent(dir_->path());
    qputenv("SGPANEL_COM1", QFile::encodeName(sim_->Link()));
    qputenv("SGPANEL_COM5", QFile::encodeName(sim5_->Link()));
    window_ = std::make_unique<frmmain>(nullptr, nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([this](const QString& text, const QString&) { boxes_ << text; });
    window_->show();
    // Focus changes, which commit typed text, reach the widgets only in the active window.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    auto* box = Child<QComboBox>("Combo1");

    // After every step: the port that is open, or opened now, is the one the box names.
    const auto check = [&](const QString& after) {
        const QString named = box->currentText();
        const bool wasOpen = Caption("Command1") == OpenCaption;
        if (!wasOpen) {
            boxes_.clear();
            Click("Command1");
        }
        if (named != QLatin1String("COM1") && named != QLatin1String("COM5")) {
            QVERIFY2(!wasOpen, qPrintable(after + ": open while the box names " + named));
            QCOMPARE(boxes_, QStringList{QStringLiteral("串口不存在！")});
            QCOMPARE(Caption("Command1"), ClosedCaption);
            return;
        }
        QVERIFY2(Caption("Command1") == OpenCaption, qPrintable(after + ": " + boxes_.join(" / ")));
        Click("Command3");
        QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
        QVERIFY2(Child<QLineEdit>("Text3")->text() ==
                     (named == QLatin1String("COM1") ? QStringLiteral("11.1") : QStringLiteral("22.2")),
                 qPrintable(after + ": the box names " + named + ", the module answered with " +
                            Child<QLineEdit>("Text3")->text()));
    };

    check(QStringLiteral("start"));
    for (const QString& step : steps) {
        const QString how = step.section(' ', 0, 0);
        const QString entry = step.section(' ', 1);
        if (how == QLatin1String("type") || how == QLatin1String("leave")) {
            box->setFocus();
            box->lineEdit()->selectAll();
            QTest::keyClicks(box, entry);
            if (how == QLatin1String("type")) {
                QTest::keyClick(box, Qt::Key_Return);
            } else {
                Child<QLineEdit>("Text3")->setFocus();
                QTRY_VERIFY(!box->hasFocus());
            }
        } else if (how == QLatin1String("list")) {
            box->showPopup();
            QTRY_VERIFY(box->view()->isVisible());
            box->view()->setCurrentIndex(box->model()->index(box->findText(entry), 0));
            QTest::keyClick(box->view(), Qt::Key_Return);
            QTRY_VERIFY(!box->view()->isVisible());
            // The offscreen platform leaves no window active after a popup; a desktop gives the window back.
            window_->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        } else {
            box->setCurrentIndex(box->findText(entry));
        }
        QCOMPARE(box->currentText(), entry);
        check(step);
        if (QTest::currentTestFailed())
            return;
    }
}

// A serial-device server that takes one connection (socat with no fork): the panel's open is its only
// connection, and the module answers through it.
void tst_e2e_panel::serverTakingOneConnection() {
    QVERIFY(Start({}, [this](const QString& link) {
        server_ = std::make_unique<sgpanel::e2e::TcpBridge>(link, sgpanel::e2e::TcpBridge::Connections::One);
        return server_->Ready() ? server_->Address() : QString();
    }));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QVERIFY(Text2().startsWith("01 03 1C "));
    QCOMPARE(boxes_, QStringList());
}

QTEST_MAIN(tst_e2e_panel)
#include "tst_e2e_panel.moc"
