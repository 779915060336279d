// What a bench operator meets beyond the verdict, offscreen over the scripted port: the refusals name the
// box and what it takes and stand clear of it, the fields a set pulled into range are named, the fields
// say they are not yet the module's until a good read, a slow module is heard with a wider reply window
// and a late reply is named in the record, and the record of the session's exchanges (its window made
// only when opened, copy as text, saved as JSON lines, the last 1000 kept).

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

#include "fake_port.h"
#include "frmmain/exchange_record.h"
#include "frmmain/frmmain.h"
#include "frmmain/look.h"
#include "quick_look.h"

using sgpanel::frmmain;
using namespace std::chrono_literals;

namespace {

QByteArray Bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

// The read-all request to address 1 and the module's reply holding the start registers
// (100,0,1000,50,0,10,10,50,500,400,50,1,1,0); the checksum by a CRC-16/MODBUS written in python from
// the Modbus rules.
const QByteArray ReadAll = Bytes("01 03 00 00 00 0E C4 0E");
const QByteArray ReadReply =
    Bytes("01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED");

const QString ParameterErrorText = QStringLiteral("参数设置错误！");

}  // namespace

class tst_operator : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refusalNamesTheBox_data();
    void refusalNamesTheBox();
    void boxLeavesTheFieldInView();
    void boxBeside_data();
    void boxBeside();
    void clampedFieldsNamed();
    void notYetTheModules();
    void slowModule_data();
    void slowModule();
    void recordOfTheSession();
    void recordKeepsTheLast1000();
    void addressChangeConfirmed_data();
    void addressChangeConfirmed();

private:
    void Start(bool sink = true);
    void OpenPort() {
        Click("Command1");
        QCOMPARE(W<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));
    }
    template <class T>
    T* W(const char* name) const {
        T* w = window_->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    void Click(const char* name) { QTest::mouseClick(W<QPushButton>(name), Qt::LeftButton); }
    QString Message() const { return W<QPlainTextEdit>("Message_Show")->toPlainText(); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString startDir_;
    std::unique_ptr<sgpanel::test::FakePort> port_;
    std::unique_ptr<frmmain> window_;
    QList<QPair<QString, QString>> boxes_;
};

void tst_operator::initTestCase() {
    startDir_ = QDir::currentPath();
    qputenv("SGPANEL_COM1", "/dev/sgpanel-test-com1");
}

void tst_operator::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir::setCurrent(dir_->path()));
    QFile settings(QStringLiteral("com.txt"));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("1\r\n9600\r\n");
}

void tst_operator::cleanup() {
    window_.reset();
    port_.reset();
    boxes_.clear();
    QDir::setCurrent(startDir_);
    dir_.reset();
}

void tst_operator::Start(bool sink) {
    port_ = std::make_unique<sgpanel::test::FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    if (sink)
        window_->SetMessageSink([this](const QString& text, const QString& detail) { boxes_ << qMakePair(text, detail); });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

// The design's message stays the message; the detail names the box by its caption and what it takes,
// and the box has the focus for the correction. Nothing is sent.
void tst_operator::refusalNamesTheBox_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("detail");
    QTest::newRow("PWM Volt holds no number") << "Text3" << "abc" << "Command2"
                                              << "PWM Volt(1.0-24.0V): 1.0 … 24.0";
    QTest::newRow("pulse HT holds no number") << "Text7" << "-" << "Command2"
                                              << "Pulse HT(0.001-60.000S): 0.000 … 60.000";
    QTest::newRow("修改波特率 holds no listed rate") << "Combo6" << "2400" << "Command2"
                                                << "修改波特率: 4800, 9600, 19200, 38400, 57600, 115200";
    QTest::newRow("Slave ID empty, read") << "Combo_Addr_2" << "" << "Command3" << "Slave ID: 0 … 255";
    QTest::newRow("Slave ID 256, output") << "Combo_Addr_2" << "256" << "Command5" << "Slave ID: 0 … 255";
    QTest::newRow("模块地址 letters, address change") << "Combo_Addr_0" << "a5" << "Command_OK1"
                                                   << "模块地址: 0 … 255";
}

void tst_operator::refusalNamesTheBox() {
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(QString, detail);
    Start();
    OpenPort();
    QWidget* target = W<QWidget>(control.toLatin1().constData());
    if (auto* combo = qobject_cast<QComboBox*>(target))
        combo->setEditText(text);
    else
        static_cast<QLineEdit*>(target)->setText(text);
    Click(button.toLatin1().constData());
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].first, ParameterErrorText);
    QCOMPARE(boxes_[0].second, detail);
    QVERIFY(port_->written.isEmpty());
    QWidget* focus = QApplication::focusWidget();
    QVERIFY2(focus == target || target->isAncestorOf(focus), qPrintable(focus ? focus->objectName() : "none"));
}

// The real box, not the sink: it opens clear of the field it is about, on the screen.
void tst_operator::boxLeavesTheFieldInView() {
    Start(false);
    OpenPort();
    W<QLineEdit>("Text4")->setText(QStringLiteral("1x"));
    QRect box, field;
    QString text, detail;
    QTimer::singleShot(0, this, [&] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!shown)
            return;
        box = shown->frameGeometry();
        text = shown->text();
        detail = shown->informativeText();
        field = QRect(W<QLineEdit>("Text4")->mapToGlobal(QPoint(0, 0)), W<QLineEdit>("Text4")->size());
        shown->accept();
    });
    Click("Command2");
    QCOMPARE(text, ParameterErrorText);
    QCOMPARE(detail, QStringLiteral("PWM Freq(1-150000HZ): 1 … 150000"));
    QVERIFY(!box.isEmpty());
    QVERIFY2(!box.intersects(field), qPrintable(QStringLiteral("box %1,%2 %3x%4 over the field %5,%6")
                                                    .arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())
                                                    .arg(field.x()).arg(field.y())));
    QVERIFY(window_->screen()->availableGeometry().contains(box.topLeft()));
}

void tst_operator::boxBeside_data() {
    QTest::addColumn<QRect>("control");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QRect>("available");
    const QRect screen(0, 0, 1280, 800);
    QTest::newRow("room below") << QRect(200, 100, 80, 25) << QSize(300, 120) << screen;
    QTest::newRow("at the bottom: above") << QRect(200, 740, 80, 25) << QSize(300, 120) << screen;
    QTest::newRow("a tall box beside a mid field: right") << QRect(200, 380, 80, 25) << QSize(300, 500) << screen;
    QTest::newRow("at the right edge, tall box: left") << QRect(1180, 380, 80, 25) << QSize(300, 500) << screen;
    QTest::newRow("second screen") << QRect(1500, 100, 80, 25) << QSize(300, 120) << QRect(1280, 0, 1024, 768);
}

void tst_operator::boxBeside() {
    QFETCH(QRect, control);
    QFETCH(QSize, box);
    QFETCH(QRect, available);
    const QPoint at = sgpanel::BoxBeside(control, box, available);
    const QRect placed(at, box);
    QVERIFY2(!placed.intersects(control), qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
    QVERIFY2(available.contains(placed), qPrintable(QStringLiteral("%1,%2").arg(at.x()).arg(at.y())));
}

// 30 in PWM Volt becomes 24.0 and 200000 Hz becomes 150000 (the fields' ranges): said beside the buttons
// and on the fields, old and new text; a field only tidied by its mask (10 → 10.0) is no clamp. The next
// command clears the note.
void tst_operator::clampedFieldsNamed() {
    Start();
    OpenPort();
    W<QLineEdit>("Text3")->setText(QStringLiteral("30"));
    W<QLineEdit>("Text4")->setText(QStringLiteral("200000"));
    W<QLineEdit>("Text10")->setText(QStringLiteral("5"));
    W<QLineEdit>("Text12")->setText(QStringLiteral("9"));
    Click("Command2");
    QCOMPARE(W<QLineEdit>("Text3")->text(), QStringLiteral("24.0"));
    const QString note = W<QLabel>("Label_Clamped")->text();
    QVERIFY2(note.contains(QStringLiteral("PWM Volt(1.0-24.0V): 30 → 24.0")), qPrintable(note));
    QVERIFY2(note.contains(QStringLiteral("PWM Freq(1-150000HZ): 200000 → 150000")), qPrintable(note));
    QVERIFY2(note.contains(QStringLiteral("工作模式: 9 → 4")), qPrintable(note));
    QVERIFY2(!note.contains(QStringLiteral("电压源")), qPrintable(note));
    QVERIFY(W<QLabel>("Label_Clamped")->isVisible());
    QVERIFY(W<QLineEdit>("Text3")->toolTip().contains(QStringLiteral("30 → 24.0")));
    QVERIFY(W<QLineEdit>("Text10")->toolTip().isEmpty());
    QVERIFY(boxes_.isEmpty());
    Click("Command3");
    QVERIFY(W<QLabel>("Label_Clamped")->text().isEmpty());
    QVERIFY(W<QLineEdit>("Text3")->toolTip().isEmpty());
}

// Until a good read the fields hold the start values, and the hint says so; opening the port sends
// nothing, a failed read leaves the hint, a good one takes it away.
void tst_operator::notYetTheModules() {
    Start();
    auto* hint = W<QLabel>("Label_NotRead");
    QVERIFY(hint->isVisible());
    QVERIFY(!hint->text().isEmpty());
    OpenPort();
    QVERIFY(port_->written.isEmpty());
    Click("Command3");
    QTRY_COMPARE(Message(), QStringLiteral("通讯数据错误！"));
    QVERIFY(hint->isVisible());
    port_->onWrite = [this](const QByteArray& frame) {
        if (frame == ReadAll)
            port_->Deliver(ReadReply);
    };
    Click("Command3");
    QTRY_COMPARE(Message(), QStringLiteral("通讯数据正常！"));
    QVERIFY(!hint->isVisible());
}

// A module that answers 280 ms after the write: "nothing came" with the design's window, the reply named
// in the record as late; heard with a 400 ms window.
void tst_operator::slowModule_data() {
    QTest::addColumn<int>("window");
    QTest::addColumn<bool>("good");
    QTest::newRow("the design's 160 ms") << 0 << false;
    QTest::newRow("--reply-window 400") << 400 << true;
}

void tst_operator::slowModule() {
    QFETCH(int, window);
    QFETCH(bool, good);
    Start();
    if (window > 0)
        window_->SetReplyWindow(std::chrono::milliseconds(window));
    OpenPort();
    port_->onWrite = [this](const QByteArray& frame) {
        if (frame == ReadAll)
            QTimer::singleShot(280ms, Qt::PreciseTimer, port_.get(), [this] { port_->Deliver(ReadReply); });
    };
    QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);
    Click("Command3");
    QVERIFY(judged.wait(5000));
    QCOMPARE(judged.first().first().toBool(), good);
    const auto& entries = window_->Record().Entries();
    QCOMPARE(entries.size(), std::size_t(1));
    if (good) {
        QCOMPARE(Message(), QStringLiteral("通讯数据正常！"));
        QVERIFY(!entries.back().lateAfterWrite);
        return;
    }
    QCOMPARE(Message(), QStringLiteral("通讯数据错误！"));
    QTRY_VERIFY(entries.back().lateAfterWrite.has_value());
    const auto late = entries.back().lateAfterWrite->count();
    QVERIFY2(late >= 270 && late < 1000, qPrintable(QString::number(late)));
    QVERIFY(entries.back().lateAfterVerdict->count() >= 0);
    window_->ShowRecord();
    auto* table = window_->RecordShown()->findChild<QTableWidget*>("RecordTable");
    const QString reason = table->item(0, table->columnCount() - 1)->text();
    QVERIFY2(reason.contains(QStringLiteral("判定之后才收到字节：写入后 %1 ms").arg(late)), qPrintable(reason));
}

// Twenty exchanges, good and bad by turns: the window made only when opened, one row each with time,
// command, request, what came, verdict and reason; copied as text; saved as the traffic log's lines.
void tst_operator::recordOfTheSession() {
    Start();
    OpenPort();
    QVERIFY(!window_->RecordShown());
    QVERIFY(!window_->findChild<sgpanel::RecordWindow*>());
    int sent = 0;
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == ReadAll && sent++ % 2 == 0)
            port_->Deliver(ReadReply);
    };
    QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);
    for (int i = 0; i < 20; ++i) {
        Click("Command3");
        QVERIFY(judged.wait(5000));
    }
    QCOMPARE(window_->Record().Entries().size(), std::size_t(20));
    QVERIFY(!window_->findChild<sgpanel::RecordWindow*>());

    window_->findChild<QAction*>("ShowRecord")->trigger();
    sgpanel::RecordWindow* record = window_->RecordShown();
    QVERIFY(record && record->isVisible());
    auto* table = record->findChild<QTableWidget*>("RecordTable");
    QCOMPARE(table->rowCount(), 20);
    for (int row = 0; row < 20; ++row) {
        const bool good = row % 2 == 0;
        QCOMPARE(table->item(row, 1)->text(), QStringLiteral("读取"));
        QCOMPARE(table->item(row, 2)->text(), QStringLiteral("01 03 00 00 00 0E C4 0E"));
        QCOMPARE(table->item(row, 3)->text(), good ? QString::fromLatin1(ReadReply.toHex(' ').toUpper())
                                                   : QStringLiteral("（无）"));
        QCOMPARE(table->item(row, 5)->text(), good ? QStringLiteral("正常") : QStringLiteral("错误"));
        QCOMPARE(table->item(row, 6)->text(), good ? QString() : QStringLiteral("什么也没有收到"));
        QVERIFY(QTime::fromString(table->item(row, 0)->text(), QStringLiteral("HH:mm:ss.zzz")).isValid());
    }
    // The chart beside it: a green dot for each good reply, a red cross for each bad verdict.
    const QImage chart = record->findChild<sgpanel::ReplyChart*>("ReplyChart")->grab().toImage();
    int red = 0, green = 0;
    for (int y = 0; y < chart.height(); ++y)
        for (int x = 0; x < chart.width(); ++x) {
            const QColor c = chart.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 80 && c.blue() < 80;
            green += c.green() > 110 && c.red() < 60 && c.blue() < 60;
        }
    QVERIFY2(red > 10 * 8 && green > 10 * 8, qPrintable(QStringLiteral("red %1 green %2").arg(red).arg(green)));
    // A new exchange shows at once in the open window.
    Click("Command3");
    QVERIFY(judged.wait(5000));
    QCOMPARE(table->rowCount(), 21);

    record->findChild<QPushButton*>("RecordCopy")->click();
    const QStringList copied = QApplication::clipboard()->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(copied.size(), 22);
    QCOMPARE(copied[0], QStringLiteral("时间\t命令\t请求\t收到\t应答时间\t判定\t原因"));
    QVERIFY2(copied[2].endsWith(QStringLiteral("\t读取\t01 03 00 00 00 0E C4 0E\t（无）\t\t错误\t什么也没有收到")),
             qPrintable(copied[2]));
    QVERIFY2(copied[1].contains(QStringLiteral("\t读取\t01 03 00 00 00 0E C4 0E\t") +
                                QString::fromLatin1(ReadReply.toHex(' ').toUpper()) + QStringLiteral("\t")),
             qPrintable(copied[1]));

    const QString path = dir_->filePath(QStringLiteral("exchanges.jsonl"));
    record->SetFileChooser([path] { return path; });
    record->findChild<QPushButton*>("RecordSave")->click();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = saved.readAll().split('\n');
    QCOMPARE(lines.size(), 22);  // 21 lines and the empty rest after the last newline
    QVERIFY(lines.last().isEmpty());
    for (int i = 0; i < 21; ++i) {
        QJsonParseError error;
        const QJsonObject o = QJsonDocument::fromJson(lines[i], &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, lines[i].constData());
        QCOMPARE(o.value("command").toString(), QStringLiteral("read"));
        QCOMPARE(o.value("sent").toString(), QStringLiteral("01 03 00 00 00 0E C4 0E"));
        QCOMPARE(o.value("verdict").toString(), i % 2 == 0 ? QStringLiteral("good") : QStringLiteral("silence"));
        QCOMPARE(o.value("why").toString(), i % 2 == 0 ? QString() : QStringLiteral("nothing came"));
    }
    QVERIFY(boxes_.isEmpty());
}

void tst_operator::recordKeepsTheLast1000() {
    sgpanel::SessionRecord record;
    QSignalSpy appended(&record, &sgpanel::SessionRecord::Appended);
    for (int i = 0; i < 1005; ++i) {
        sgpanel::RecordEntry e;
        e.record.command = QStringLiteral("read");
        e.record.sent = {std::uint8_t(i >> 8), std::uint8_t(i)};
        record.Append(e);
    }
    QCOMPARE(record.Entries().size(), std::size_t(1000));
    // The oldest five went; the first kept is the sixth.
    QCOMPARE(record.Entries().front().record.sent, (sgpanel::Frame{0, 5}));
    QCOMPARE(record.Entries().back().record.sent, (sgpanel::Frame{0x03, 0xEC}));
    QCOMPARE(appended.size(), 1005);
    QCOMPARE(appended.last().first().toInt(), 1);
    QCOMPARE(record.JsonLines().count('\n'), 1000);
}

// 修 改 with 模块地址 5 to a module that, as a standard one, carries the broadcast out without a word: after
// the broadcast's whole pause and window a read of register 13 at address 5 confirms it; "Slave ID" then
// reads 5 and the record holds the broadcast and the read. Frames by a CRC-16/MODBUS written in python from
// the Modbus rules: 00 06 00 00 00 05 48 18, 05 03 00 0D 00 01 14 4D, reply 05 03 02 00 00 49 84.
void tst_operator::addressChangeConfirmed_data() {
    QTest::addColumn<bool>("moduleThere");
    QTest::newRow("the module answers at 5") << true;
    QTest::newRow("nobody answers at 5") << false;
}

void tst_operator::addressChangeConfirmed() {
    QFETCH(bool, moduleThere);
    Start();
    OpenPort();
    W<QComboBox>("Combo_Addr_0")->setEditText(QStringLiteral("5"));
    QElapsedTimer sinceBroadcast;
    qint64 readAfter = -1;
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == Bytes("00 06 00 00 00 05 48 18"))
            sinceBroadcast.start();
        if (frame == Bytes("05 03 00 0D 00 01 14 4D")) {
            readAfter = sinceBroadcast.elapsed();
            if (moduleThere)
                port_->Deliver(Bytes("05 03 02 00 00 49 84"));
        }
    };
    QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);
    Click("Command_OK1");
    QVERIFY(judged.wait(5000));
    QCOMPARE(judged.size(), 1);
    QCOMPARE(port_->written.size(), 2);
    QCOMPARE(port_->written[0], Bytes("00 06 00 00 00 05 48 18"));
    QCOMPARE(port_->written[1], Bytes("05 03 00 0D 00 01 14 4D"));
    // The broadcast's pause and window (100 + 160 ms) are never cut short.
    QVERIFY2(readAfter >= 255, qPrintable(QString::number(readAfter)));
    const auto& entries = window_->Record().Entries();
    QCOMPARE(entries.size(), std::size_t(2));
    QCOMPARE(entries[0].record.sent, (sgpanel::Frame{0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x48, 0x18}));
    QCOMPARE(entries[1].record.sent, (sgpanel::Frame{0x05, 0x03, 0x00, 0x0D, 0x00, 0x01, 0x14, 0x4D}));
    QCOMPARE(entries[1].record.command, QStringLiteral("address"));
    const QString tip = W<QPlainTextEdit>("Message_Show")->toolTip();
    if (moduleThere) {
        QCOMPARE(judged.first().first().toBool(), true);
        QCOMPARE(Message(), QStringLiteral("通讯数据正常！"));
        QVERIFY2(tip.contains(QStringLiteral("模块已在新地址 5 上应答")), qPrintable(tip));
        QCOMPARE(W<QComboBox>("Combo_Addr_2")->currentText(), QStringLiteral("5"));
        QVERIFY(entries[1].good);
        return;
    }
    QCOMPARE(judged.first().first().toBool(), false);
    QCOMPARE(Message(), QStringLiteral("通讯数据错误！"));
    QVERIFY2(tip.startsWith(QStringLiteral("新地址 5 上没有模块应答：什么也没有收到")), qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("请检查地址、波特率")), qPrintable(tip));
    QCOMPARE(W<QComboBox>("Combo_Addr_2")->currentText(), QStringLiteral("1"));
    QVERIFY(!entries[1].good);
}

QTEST_MAIN(tst_operator)
#include "tst_operator.moc"
