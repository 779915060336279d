// What the window says happened on the line is what happened: on an echoing line with no module no
// command reads "通讯数据正常！"; a stray byte decides nothing of the line; the output lamp follows only a
// module's answer; a rate text that is no entry of its list is refused; and each verdict of "通讯数据错误！"
// carries what came in its tooltip and in the traffic log. The real window over the scripted port;
// checksums from an independent CRC-16/MODBUS in python3.

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "fake_port.h"
#include "files/port_settings_file.h"
#include "frmmain/frmmain.h"
#include "quick_look.h"

using sgpanel::frmmain;
using sgpanel::test::FakePort;

namespace {

const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
const QString ReplyBadText = QStringLiteral("通讯数据错误！");
const QString PortClosedText = QStringLiteral("请先打开串口！");
const QString ParameterErrorText = QStringLiteral("参数设置错误！");

QByteArray Bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

const QByteArray ReadAll = Bytes("01 03 00 00 00 0E C4 0E");
const QByteArray ReadOutput = Bytes("01 03 00 0D 00 01 15 C9");
const QByteArray OutputOn = Bytes("01 06 00 0D 00 01 D9 C9");
const QByteArray OutputOff = Bytes("01 06 00 0D 00 00 18 09");
// Registers 100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0 (the worked full reply), and the same
// with register 13 = 1 (the output on).
const QByteArray FullReply = Bytes(
    "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED");
const QByteArray FullReplyOutputOn = Bytes(
    "01 03 1C 00 F0 00 02 49 F0 00 4B 01 F4 00 C8 00 C8 00 64 02 BC 03 20 00 64 00 02 00 03 00 01 38 95");

}  // namespace

// Waits for the exchange's verdict: the tick, and the tick of a confirming read when one went out.
#define JUDGED() QTRY_VERIFY_WITH_TIMEOUT(!Message().isEmpty(), 5000)

class tst_frmmain_verdicts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void echoingLineNoModule_data();
    void echoingLineNoModule();
    void strayByteDecidesNothing();
    void lampFollowsOnlyAnAnswer();
    void unlistedBaudRefused_data();
    void unlistedBaudRefused();
    void reasonShown_data();
    void reasonShown();
    void confirmingReadLogged();

private:
    void Start();
    void Click(const char* name) { QTest::mouseClick(W<QPushButton>(name), Qt::LeftButton); }
    template <typename T>
    T* W(const char* name) const {
        T* w = window_->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    QString Message() const { return W<QPlainTextEdit>("Message_Show")->toPlainText(); }
    QString Tooltip() const { return W<QPlainTextEdit>("Message_Show")->toolTip(); }
    QString Text2() const { return W<QPlainTextEdit>("Text2")->toPlainText(); }
    QString Switch() const { return W<QPushButton>("Command5")->text(); }
    void Reopen() {
        Click("Command1");
        Click("Command1");
        QCOMPARE(W<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    }

    QString startDir_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<FakePort> port_;
    std::unique_ptr<frmmain> window_;
    QStringList boxes_;
};

void tst_frmmain_verdicts::initTestCase() {
    startDir_ = QDir::currentPath();
    qputenv("SGPANEL_COM1", "/dev/sgpanel-test-com1");
}

void tst_frmmain_verdicts::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir::setCurrent(dir_->path()));
    QFile file(QStringLiteral("com.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("1\r\n9600\r\n");
    file.close();
    boxes_.clear();
    Start();
}

void tst_frmmain_verdicts::cleanup() {
    window_.reset();
    port_.reset();
    QDir::setCurrent(startDir_);
    dir_.reset();
}

void tst_frmmain_verdicts::Start() {
    port_ = std::make_unique<FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([this](const QString& text, const QString&) { boxes_ << text; });
    window_->show();
    Click("Command1");
    QCOMPARE(W<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
}

// An adapter that hands every request back, and no module behind it: the output, the address change and
// the set's and read's copies are the echo, never "通讯数据正常！", after the open, again, and after a
// reopen.
void tst_frmmain_verdicts::echoingLineNoModule_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("output") << "Command5";
    QTest::newRow("address change") << "Command_OK1";
    QTest::newRow("set") << "Command2";
    QTest::newRow("read") << "Command3";
}

void tst_frmmain_verdicts::echoingLineNoModule() {
    QFETCH(QString, button);
    port_->onWrite = [&](const QByteArray& frame) { port_->Deliver(frame); };
    W<QComboBox>("Combo_Addr_0")->setEditText(QStringLiteral("5"));
    for (int round = 0; round < 3; ++round) {
        if (round == 2)
            Reopen();
        Click(button.toLatin1().constData());
        JUDGED();
        QCOMPARE(Message(), ReplyBadText);
        QVERIFY2(Tooltip().contains(QStringLiteral("线路回送的请求")), qPrintable(Tooltip()));
        QVERIFY(Text2().isEmpty());
        QCOMPARE(Switch(), QStringLiteral("OFF"));
    }
    QVERIFY(boxes_.isEmpty());
    // The output's copy is settled by a read of register 13 after it, which its own echo answers.
    if (button == "Command5")
        QVERIFY(port_->written.contains(ReadOutput));
}

// A single byte of noise before the first echo shows nothing of the line: an unanswered output still
// reads "通讯数据错误！", and an answered one behind its echo "通讯数据正常！".
void tst_frmmain_verdicts::strayByteDecidesNothing() {
    port_->onWrite = [&](const QByteArray&) { port_->Deliver(Bytes("00")); };
    Click("Command3");
    JUDGED();
    QCOMPARE(Message(), ReplyBadText);

    // Only the echo comes back: the output went unanswered.
    port_->onWrite = [&](const QByteArray& frame) { port_->Deliver(frame); };
    Click("Command5");
    JUDGED();
    QCOMPARE(Message(), ReplyBadText);
    QCOMPARE(Switch(), QStringLiteral("OFF"));

    // The echo and then the module's reply, a second copy.
    port_->onWrite = [&](const QByteArray& frame) { port_->Deliver(frame + frame); };
    Click("Command5");
    JUDGED();
    QCOMPARE(Message(), ReplyGoodText);
    QCOMPARE(Text2(), QString::fromLatin1(OutputOn.toHex(' ').toUpper()) + QLatin1Char(' '));
    QCOMPARE(Switch(), QStringLiteral("ON"));
}

// With a source on the bench the lamp must never show off over a module whose output is on: after an
// unplug, and when nothing answers, a click leaves the switch as the module last said.
void tst_frmmain_verdicts::lampFollowsOnlyAnAnswer() {
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == ReadAll)
            port_->Deliver(FullReplyOutputOn);
    };
    Click("Command3");
    JUDGED();
    QCOMPARE(Message(), ReplyGoodText);
    QCOMPARE(Switch(), QStringLiteral("ON"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(0, 255, 0));

    // The module does not answer the OFF: the switch stays ON.
    Click("Command5");
    QCOMPARE(port_->written.last(), OutputOff);
    QCOMPARE(Switch(), QStringLiteral("ON"));
    JUDGED();
    QCOMPARE(Message(), ReplyBadText);
    QCOMPARE(Switch(), QStringLiteral("ON"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(0, 255, 0));

    // Unplugged, then OFF: refused, and the lamp still green.
    port_->Lose(QStringLiteral("No such device"));
    QTRY_COMPARE(W<QPushButton>("Command1")->text(), QStringLiteral("打开串口"));
    Click("Command5");
    QCOMPARE(boxes_.last(), PortClosedText);
    QCOMPARE(Switch(), QStringLiteral("ON"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(0, 255, 0));
    QCOMPARE(W<QLabel>("Label15_0")->accessibleDescription(), QStringLiteral("on"));

    // Plugged in again, the module answers the OFF, and the read of register 13 that settles its copy
    // on the fresh line: now the switch turns.
    Click("Command1");
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == OutputOff)
            port_->Deliver(frame);
        if (frame == ReadOutput)
            port_->Deliver(Bytes("01 03 02 00 00 B8 44"));
    };
    Click("Command5");
    JUDGED();
    QCOMPARE(Message(), ReplyGoodText);
    QCOMPARE(Switch(), QStringLiteral("OFF"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(255, 255, 255));
}

// "修改波特率" holding a text that is no entry of its list: refused before anything is sent, the focus on
// the box, as sgctl refuses it.
void tst_frmmain_verdicts::unlistedBaudRefused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("sent");
    QTest::newRow("2400, a rate the module lacks") << "2400" << false;
    QTest::newRow("9600 with a trailing blank") << "9600 " << false;
    QTest::newRow("1920, half typed") << "1920" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("19200, an entry: sent") << "19200" << true;
}

void tst_frmmain_verdicts::unlistedBaudRefused() {
    QFETCH(QString, text);
    QFETCH(bool, sent);
    W<QComboBox>("Combo6")->setEditText(text);
    Click("Command2");
    if (!sent) {
        QCOMPARE(boxes_, QStringList{ParameterErrorText});
        QVERIFY(port_->written.isEmpty());
        QWidget* focus = window_->focusWidget();
        QVERIFY(focus == W<QComboBox>("Combo6") || focus == W<QComboBox>("Combo6")->lineEdit());
        QVERIFY(!W<QTimer>("Timer1")->isActive());
        return;
    }
    QVERIFY(boxes_.isEmpty());
    QCOMPARE(port_->written.size(), 1);
    // Register 12, the baud code, at bytes 31 and 32 of the set-all request: code 2 for 19200.
    QCOMPARE(port_->written.last().mid(31, 2), Bytes("00 02"));
}

// Each way a read can go wrong keeps the one text "通讯数据错误！" and says beside it what came, in the
// verdict's tooltip in the panel's words with what to check, and in the log's why in the shared English.
void tst_frmmain_verdicts::reasonShown_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("advice");
    QByteArray damaged = FullReply;
    damaged[31] = char(0xEC);
    QTest::newRow("damaged checksum") << damaged << "bad-checksum"
                                      << "33 bytes with a damaged checksum came" << "收到 33 字节，校验和已损坏"
                                      << "请重试，并检查电缆及其终端电阻";
    QTest::newRow("exception") << Bytes("01 83 02 C0 F1") << "exception"
                               << "the module refused the request: exception code 2 (illegal data address)"
                               << "模块拒绝了请求：异常码 2 （非法数据地址）" << "";
    QTest::newRow("silence") << QByteArray() << "silence"
                             << "nothing came" << "什么也没有收到" << "请检查地址、波特率（模块自己的波特率）和接线";
    // Another unit's whole frame is set aside and named; no reply of this unit's came.
    QTest::newRow("another unit") << Bytes(
                                         "02 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 "
                                         "90 00 32 00 01 00 01 00 00 C3 EC")
                                  << "silence"
                                  << "no reply came; 1 frame from unit 2 was set aside"
                                  << "没有收到应答；单元 2 的 1 帧已略过" << "请检查地址、波特率";
    QTest::newRow("the echo alone") << ReadAll << "echo-only"
                                    << "only the line's echo of the request came" << "只收到线路回送的请求"
                                    << "请检查地址、波特率";
}

void tst_frmmain_verdicts::reasonShown() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, verdict);
    QFETCH(QString, why);
    QFETCH(QString, shown);
    QFETCH(QString, advice);
    const QString log = dir_->filePath(QStringLiteral("traffic.jsonl"));
    window_->LogTrafficTo(log);
    port_->onWrite = [&](const QByteArray&) {
        if (!reply.isEmpty())
            port_->Deliver(reply);
    };
    Click("Command3");
    JUDGED();
    QCOMPARE(Message(), ReplyBadText);
    QVERIFY(Text2().isEmpty());
    QVERIFY2(Tooltip().startsWith(shown), qPrintable(Tooltip()));
    const QString came =
        reply.isEmpty() ? QStringLiteral("（无）") : QString::fromLatin1(reply.toHex(' ').toUpper());
    QVERIFY2(Tooltip().contains(QStringLiteral("收到：") + came), qPrintable(Tooltip()));
    QVERIFY2(Tooltip().contains(advice), qPrintable(Tooltip()));

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    const QJsonObject record = QJsonDocument::fromJson(lines.front()).object();
    QCOMPARE(record.value("verdict").toString(), verdict);
    QCOMPARE(record.value("why").toString(), why);
}

// On a line not known yet the output's copy is settled by a read of register 13: the log holds both
// exchanges, each with its own write time, and the read's reply alone shows a clean line.
void tst_frmmain_verdicts::confirmingReadLogged() {
    const QString log = dir_->filePath(QStringLiteral("traffic.jsonl"));
    window_->LogTrafficTo(log);
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == OutputOn)
            port_->Deliver(frame);
        if (frame == ReadOutput)
            port_->Deliver(Bytes("01 03 02 00 01 79 84"));
    };
    Click("Command5");
    JUDGED();
    QCOMPARE(Message(), ReplyGoodText);
    QCOMPARE(Switch(), QStringLiteral("ON"));
    QCOMPARE(port_->written, (QList<QByteArray>{OutputOn, ReadOutput}));

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QJsonObject output = QJsonDocument::fromJson(lines[0]).object();
    const QJsonObject read = QJsonDocument::fromJson(lines[1]).object();
    QCOMPARE(output.value("sent").toString(), QStringLiteral("01 06 00 0D 00 01 D9 C9"));
    QCOMPARE(output.value("verdict").toString(), QStringLiteral("good"));
    QCOMPARE(read.value("sent").toString(), QStringLiteral("01 03 00 0D 00 01 15 C9"));
    QCOMPARE(read.value("received").toString(), QStringLiteral("01 03 02 00 01 79 84"));
    QCOMPARE(read.value("verdict").toString(), QStringLiteral("good"));
    QVERIFY(read.value("echo").isNull());
    QVERIFY(output.value("time").toString() < read.value("time").toString());
}

QTEST_MAIN(tst_frmmain_verdicts)
#include "tst_frmmain_verdicts.moc"
