// The real window, offscreen, on the lines operators really have, each played by sgsim over a
// pseudo-terminal: the traffic log written as the operator works, and COM1 pinned to a USB adapter by its
// serial number in a device tree the test builds, renumbered between two opens. Log lines are read with
// Qt's own JSON parser.

#include <fcntl.h>
#include <unistd.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <memory>

#include "device_tree.h"
#include "frmmain/frmmain.h"
#include "quick_look.h"
#include "serial/device_port_io.h"
#include "sim_process.h"

using sgpanel::frmmain;
using sgpanel::e2e::SimProcess;
using sgpanel::test::DeviceTree;

namespace {

const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
const QString ReplyBadText = QStringLiteral("通讯数据错误！");
const QString OpenCaption = QStringLiteral("关闭串口");

// Well past the panel's quarter-second exchange, for a loaded test machine.
constexpr int Bound = 5000;

QList<QJsonObject> LogLines(const QString& path) {
    QFile file(path);
    QList<QJsonObject> lines;
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    }
    return lines;
}

// Standard error into a file while the object lives.
class CapturedStderr {
public:
    CapturedStderr() {
        saved_ = ::dup(STDERR_FILENO);
        if (file_.open())
            ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~CapturedStderr() { Restore(); }
    QString Text() {
        Restore();
        file_.seek(0);
        return QString::fromLocal8Bit(file_.readAll());
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    QTemporaryFile file_;
    int saved_ = -1;
};

}  // namespace

class tst_e2e_panel_line : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void echoingAdapter_data();
    void echoingAdapter();
    void trafficLog_data();
    void trafficLog();
    void unwritableLog();
    void adapterBySerialNumber();

private:
    // Starts the window in a fresh working directory with COM1 (at 9600 baud) the device `com1`; the port
    // is not opened.
    // With `deviceRoot`, the window's port looks USB adapters up there (a device tree of the test's).
    bool StartWindow(const QString& com1, const QString& deviceRoot = {});
    bool Open() {
        Click("Command1");
        return Child<QPushButton>("Command1")->text() == OpenCaption;
    }

    template <typename T>
    T* Child(const char* name) {
        T* child = window_->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr)
            qFatal("no control %s", name);
        return child;
    }
    void Click(const char* name) { QTest::mouseClick(Child<QPushButton>(name), Qt::LeftButton); }
    QString Message() { return Child<QPlainTextEdit>("Message_Show")->toPlainText(); }
    QString Text(const char* name) { return Child<QLineEdit>(name)->text(); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
    std::unique_ptr<sgpanel::DevicePortIo> port_;
    std::unique_ptr<frmmain> window_;
    QStringList boxes_;
};

void tst_e2e_panel_line::cleanup() {
    window_.reset();
    port_.reset();
    if (!previousDir_.isEmpty())
        QDir::setCurrent(previousDir_);
    dir_.reset();
    boxes_.clear();
    qunsetenv("SGPANEL_COM1");
}

bool tst_e2e_panel_line::StartWindow(const QString& com1, const QString& deviceRoot) {
    dir_ = std::make_unique<QTemporaryDir>();
    QFile com(dir_->filePath("com.txt"));
    if (!com.open(QIODevice::WriteOnly) || com.write("1\r\n9600\r\n") != 9)
        return false;
    com.close();
    previousDir_ = QDir::currentPath();
    QDir::setCurrent(dir_->path());
    qputenv("SGPANEL_COM1", QFile::encodeName(com1));
    if (!deviceRoot.isEmpty())
        port_ = std::make_unique<sgpanel::DevicePortIo>(deviceRoot);
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([this](const QString& text, const QString&) { boxes_ << text; });
    window_->show();
    return QTest::qWaitForWindowExposed(window_.get());
}

void tst_e2e_panel_line::echoingAdapter_data() {
    // Commands clicked in turn on one open port, each with the verdict it must show and what "Rece:" then
    // holds. The replies are the module's worked frames; the set reply's checksum is from a separate
    // CRC-16/MODBUS routine in Python.
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("verdicts");
    QTest::addColumn<QStringList>("text2");

    const QString fullReply =
        "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 00 00 73 ED ";
    const QString setReply = "01 10 00 00 00 0D 01 CC ";
    const QString outputReply = "01 06 00 0D 00 01 D9 C9 ";
    const QStringList echo{"--line-echo"};
    QTest::newRow("echo before each reply: read, set, output all good, Rece: the reply alone")
        << echo << QStringList{"Command3", "Command2", "Command5"}
        << QStringList{ReplyGoodText, ReplyGoodText, ReplyGoodText}
        << QStringList{fullReply, setReply, outputReply};
    // The broadcast's echo alone is no reply; the read at the new address 2 after it, answered behind its
    // own echo (reply 02 03 02 00 00 FC 44, CRC by python), confirms the change.
    QTest::newRow("echo of the broadcast address change, after a read: confirmed by the read at 2")
        << echo << QStringList{"Command3", "Command_OK1"} << QStringList{ReplyGoodText, ReplyGoodText}
        << QStringList{fullReply, "02 03 02 00 00 FC 44 "};
    QTest::newRow("module echoing the address change behind the line's echo: good")
        << QStringList{"--line-echo", "--echo-broadcast"} << QStringList{"Command3", "Command_OK1"}
        << QStringList{ReplyGoodText, ReplyGoodText} << QStringList{fullReply, "00 06 00 00 00 02 09 DA "};
    const QStringList silent{"--line-echo", "--silent"};
    QTest::newRow("module silent: a read's echo is no reply, and shows the line echoes")
        << silent << QStringList{"Command3"} << QStringList{ReplyBadText} << QStringList{""};
    QTest::newRow("module silent: once the line has shown its echo, an output's echo is no reply either")
        << silent << QStringList{"Command3", "Command5"} << QStringList{ReplyBadText, ReplyBadText}
        << QStringList{"", ""};
    QTest::newRow("module silent: the set's echo is no reply")
        << silent << QStringList{"Command2"} << QStringList{ReplyBadText} << QStringList{""};
}

void tst_e2e_panel_line::echoingAdapter() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, verdicts);
    QFETCH(QStringList, text2);

    SimProcess sim(simArgs);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QVERIFY(StartWindow(sim.Link()));
    const QString log = dir_->filePath("echo.jsonl");
    window_->LogTrafficTo(log);
    QVERIFY(Open());
    // The address change's new address, so that it has something to send.
    Child<QComboBox>("Combo_Addr_0")->setCurrentText("2");
    for (qsizetype i = 0; i < commands.size(); ++i) {
        // An address change logs its broadcast and the read that confirms it: the command's own request
        // is the first new line.
        const qsizetype logged = LogLines(log).size();
        QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);
        Click(qPrintable(commands[i]));
        QVERIFY(judged.wait(Bound));
        QVERIFY(LogLines(log).size() > logged);
        QCOMPARE(Message(), verdicts[i]);
        QCOMPARE(Child<QPlainTextEdit>("Text2")->toPlainText(), text2[i]);
        // The log keeps the echo apart: the request itself, at the start of what came.
        const QJsonObject line = LogLines(log).at(logged);
        QCOMPARE(line["echo"].toString() + ' ', line["sent"].toString() + ' ');
        QVERIFY(line["received"].toString().startsWith(line["sent"].toString()));
    }
    QCOMPARE(boxes_, QStringList());
}

void tst_e2e_panel_line::trafficLog_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("good replies -> good") << QStringList{} << ReplyGoodText << "good";
    QTest::newRow("damaged replies -> bad-checksum")
        << QStringList{"--corrupt"} << ReplyBadText << "bad-checksum";
    QTest::newRow("silence -> silence, no first byte")
        << QStringList{"--silent"} << ReplyBadText << "silence";
}

void tst_e2e_panel_line::trafficLog() {
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    QFETCH(QString, verdict);

    SimProcess sim(args);
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QVERIFY(StartWindow(sim.Link()));
    const QString log = dir_->filePath("traffic.jsonl");
    window_->LogTrafficTo(log);
    QVERIFY(Open());

    const QStringList commands{"read", "output"};
    const QStringList sent{"01 03 00 00 00 0E C4 0E", "01 06 00 0D 00 01 D9 C9"};
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), message, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(log).size(), 1, Bound);
    Click("Command5");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), message, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(LogLines(log).size(), 2, Bound);

    const QList<QJsonObject> lines = LogLines(log);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(lines[i]["port"].toString(), sim.Link());
        QCOMPARE(lines[i]["command"].toString(), commands[i]);
        QCOMPARE(lines[i]["sent"].toString(), sent[i]);
        QCOMPARE(lines[i]["verdict"].toString(), verdict);
        QCOMPARE(lines[i]["first_byte_ms"].isNull(), args.contains("--silent"));
        QCOMPARE(lines[i]["received"].toString().isEmpty(), args.contains("--silent"));
    }
    if (verdict == "good")
        QCOMPARE(lines[1]["received"].toString(), sent[1]);
    QCOMPARE(boxes_, QStringList());
}

void tst_e2e_panel_line::unwritableLog() {
    SimProcess sim;
    QVERIFY2(sim.Ready(), qPrintable(sim.Errors()));
    QVERIFY(StartWindow(sim.Link()));
    CapturedStderr err;
    window_->LogTrafficTo(QStringLiteral("/nonexistent-folder/traffic.jsonl"));
    QVERIFY(Open());
    for (int i = 0; i < 2; ++i) {
        Click("Command3");
        QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    }
    const QString text = err.Text();
    QCOMPARE(text.count("the traffic log /nonexistent-folder/traffic.jsonl cannot be written"), 1);
    QCOMPARE(boxes_, QStringList());
}

void tst_e2e_panel_line::adapterBySerialNumber() {
    // Two modules told apart by their PWM voltage, each behind an adapter of its own.
    SimProcess ours({"--regs", "125"});
    SimProcess other({"--regs", "240"});
    QVERIFY2(ours.Ready() && other.Ready(), qPrintable(ours.Errors() + other.Errors()));
    DeviceTree tree;
    QVERIFY(tree.Ok());
    QVERIFY(tree.Plug("ttyUSB0", "A50285BI", ours.Link()));
    QVERIFY(StartWindow(QStringLiteral("usb:A50285BI"), tree.Root()));

    QVERIFY2(Open(), qPrintable(boxes_.join(" / ")));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QCOMPARE(Text("Text3"), QStringLiteral("12.5"));
    Click("Command1");

    // Replugged after the other adapter, which now has ttyUSB0.
    tree.Unplug("ttyUSB0");
    QVERIFY(tree.Plug("ttyUSB0", "FT9XK2LQ", other.Link()));
    QVERIFY(tree.Plug("ttyUSB1", "A50285BI", ours.Link()));
    Child<QLineEdit>("Text3")->clear();
    QVERIFY2(Open(), qPrintable(boxes_.join(" / ")));
    Click("Command3");
    QTRY_COMPARE_WITH_TIMEOUT(Message(), ReplyGoodText, Bound);
    QCOMPARE(Text("Text3"), QStringLiteral("12.5"));
    Click("Command1");

    // Unplugged: the open is refused as for a port that is not there.
    tree.Unplug("ttyUSB1");
    QVERIFY(!Open());
    QCOMPARE(boxes_, QStringList{QStringLiteral("串口不存在！")});
}

QTEST_MAIN(tst_e2e_panel_line)
#include "tst_e2e_panel_line.moc"
