// The "文件" menu of the real window, offscreen, over the scripted port: where the menu stands, the files
// the window refuses (a box naming the file, the key and the line; the fields as they were), and a save
// that cannot be made. Opening, saving and comparing against a module on a real line: e2e.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "fake_port.h"
#include "frmmain/frmmain.h"
#include "frmmain/parameter_sets.h"
#include "quick_look.h"
#include "unprivileged_run.h"

using sgpanel::frmmain;
using sgpanel::ParameterSets;

namespace {

// Runs the open, save and compare actions of the file menu on a real window, with callbacks in
// place of the file dialog and the message box. A test supplies the path through Trigger and reads
// back in boxes_ what the operator would have been told, while Fields gives a snapshot of the
// panel to compare before and after. Each test starts with its own temporary working directory,
// scripted port and window, so nothing carries over from one to the next.
const QStringList FieldNames{"Text3", "Text4",  "Text5",  "Text6",  "Text7", "Text8",
                             "Text9", "Text10", "Text11", "Text12", "Text13"};

}  // namespace

class tst_parameter_sets : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void menuAboveTheDesignedArea();
    void refusedFile_data();
    void refusedFile();
    void plantedFileRefused_data();
    void plantedFileRefused();
    void saveThatCannotBeMade();
    void saveRefusesAFieldWithoutANumber();

private:
    // Returns the eleven edits in FieldNames order and then the combo's text, so one list
    // comparison covers all twelve values. Each name must exist in the window.
    QStringList Fields() const {
        QStringList texts;
        for (const QString& name : FieldNames) texts << window_->findChild<QLineEdit*>(name)->text();
        return texts << window_->findChild<QComboBox*>("Combo6")->currentText();
    }
    // Answers with the same path whichever choice is asked for, so no dialog opens. The chooser
    // stays installed after this returns, hence the copy of path. Callers check the result at
    // once, so they rely on the action being handled within trigger().
    void Trigger(const char* action, const QString& path) {
        window_->findChild<ParameterSets*>()->SetFileChooser([path](ParameterSets::Choice) { return path; });
        window_->findChild<QAction*>(QString::fromLatin1(action))->trigger();
    }

    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
    // Declared before window_, which is given a raw pointer to it: members are destroyed in
    // reverse order, so the port outlives the window.
    std::unique_ptr<sgpanel::test::FakePort> port_;
    std::unique_ptr<frmmain> window_;
    QList<QPair<QString, QString>> boxes_;
};

void tst_parameter_sets::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    previousDir_ = QDir::currentPath();
    // Done before the window is built, so that a relative path it uses resolves inside the
    // temporary directory.
    QDir::setCurrent(dir_->path());
    port_ = std::make_unique<sgpanel::test::FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink(
        [this](const QString& text, const QString& detail) { boxes_ << qMakePair(text, detail); });
    window_->show();
}

// The window goes before the port it points to, and the working directory is left before it is
// deleted, since some systems refuse to remove the current directory.
void tst_parameter_sets::cleanup() {
    window_.reset();
    port_.reset();
    QDir::setCurrent(previousDir_);
    dir_.reset();
    boxes_.clear();
}

void tst_parameter_sets::menuAboveTheDesignedArea() {
    auto* bar = window_->findChild<QMenuBar*>();
    auto* area = window_->findChild<QWidget*>("DesignedArea");
    QVERIFY(bar && area);
    QVERIFY(bar->geometry().bottom() < area->mapTo(window_.get(), QPoint(0, 0)).y());
    const QList<QAction*> menus = bar->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), QStringLiteral("文件"));
    QCOMPARE(menus[1]->text(), QStringLiteral("查看"));
    QCOMPARE(menus[1]->menu()->actions().size(), 1);
    QCOMPARE(menus[1]->menu()->actions()[0]->text() + " " + menus[1]->menu()->actions()[0]->shortcut().toString(),
             QStringLiteral("通讯记录… Ctrl+L"));
    QStringList items;
    for (QAction* a : menus[0]->menu()->actions()) items << a->text() + " " + a->shortcut().toString();
    QCOMPARE(items,
             (QStringList{QStringLiteral("打开参数文件… Ctrl+O"), QStringLiteral("保存参数文件… Ctrl+S"),
                          QStringLiteral("与模块比较… Ctrl+D")}));
}

void tst_parameter_sets::refusedFile_data() {
    QTest::addColumn<QByteArray>("contents");
    // The fault as the box names it: its line, the field's caption with sgctl's key, and what it takes.
    QTest::addColumn<QString>("fault");
    QTest::newRow("damaged: a missing comma on line 3")
        << QByteArray("{\n \"pwm-volt\": 12\n \"pwm-duty\": 10}")
        << QStringLiteral("第 3 行 文件已损坏：第 3 行第 2 列处应为逗号或对象的结尾 }");
    QTest::newRow("an unknown key on line 2")
        << QByteArray("{\"pwm-volt\": 12,\n\"pwm-vlot\": 3}") << QStringLiteral("第 2 行 pwm-vlot：未知参数“pwm-vlot”");
    QTest::newRow("PWM volt 24.5, past 24.0, on line 3")
        << QByteArray("{\n\"pwm-freq\": 10,\n\"pwm-volt\": 24.5}")
        << QStringLiteral("第 3 行 PWM Volt(1.0-24.0V)（pwm-volt）：24.5 超出此项的范围 1.0 … 24.0");
    QTest::newRow("pulse count 0, below 1")
        << QByteArray("{\"pulse-num\": \"0\"}")
        << QStringLiteral("第 1 行 Pulse NUM(1-60000)（pulse-num）：0 超出此项的范围 1 … 60000");
    QTest::newRow("duty -1, below 0")
        << QByteArray("{\"pwm-freq\": 10,\n\n\"pwm-duty\": -1}")
        << QStringLiteral("第 3 行 PWM Duty(0-100%)（pwm-duty）：-1 超出此项的范围 0 … 100");
    QTest::newRow("a baud code the list does not hold")
        << QByteArray("{\"baud\": \"code:9\"}")
        << QStringLiteral("第 1 行 修改波特率（baud）：code:9 不是模块的波特率之一：4800, 9600, 19200, 38400, 57600, 115200");
    // Every fault, not the first alone: the reader's and the ranges', each on its own line.
    QTest::newRow("four faults, each named")
        << QByteArray("{\n\"pwm-volt\": 30,\n\"pulse-nmu\": 3,\n\"pwm-duty\": \"x\",\n\"sine-freq\": 2000}")
        << QStringLiteral("第 3 行 pulse-nmu：未知参数“pulse-nmu”");
    QTest::newRow("four faults: the second of them")
        << QByteArray("{\n\"pwm-volt\": 30,\n\"pulse-nmu\": 3,\n\"pwm-duty\": \"x\",\n\"sine-freq\": 2000}")
        << QStringLiteral("第 4 行 PWM Duty(0-100%)（pwm-duty）：pwm-duty：“x”不是数字");
    QTest::newRow("four faults: a range beside the reader's faults")
        << QByteArray("{\n\"pwm-volt\": 30,\n\"pulse-nmu\": 3,\n\"pwm-duty\": \"x\",\n\"sine-freq\": 2000}")
        << QStringLiteral("第 2 行 PWM Volt(1.0-24.0V)（pwm-volt）：30 超出此项的范围 1.0 … 24.0");
    QTest::newRow("four faults: the last of them")
        << QByteArray("{\n\"pwm-volt\": 30,\n\"pulse-nmu\": 3,\n\"pwm-duty\": \"x\",\n\"sine-freq\": 2000}")
        << QStringLiteral("第 5 行 正弦波频率(1-1005HZ)（sine-freq）：2000 超出此项的范围 0 … 1005");
}

void tst_parameter_sets::refusedFile() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, fault);
    // Not the start state, so that a partial fill would show.
    window_->findChild<QLineEdit*>("Text4")->setText(QStringLiteral("777"));
    const QStringList before = Fields();
    const QString path = dir_->filePath(QStringLiteral("bad.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    Trigger("OpenParameterFile", path);
    QCOMPARE(boxes_.size(), 1);
    const QString detail = boxes_[0].second;
    QVERIFY2(detail.contains(QStringLiteral("文件：") + QFileInfo(path).absoluteFilePath()),
             qPrintable(detail));
    QVERIFY2(detail.contains(fault), qPrintable(detail));
    QCOMPARE(Fields(), before);
    // The compare refuses it the same way, before any read.
    Trigger("CompareWithModule", path);
    QCOMPARE(boxes_.size(), 2);
    QCOMPARE(boxes_[1], boxes_[0]);
    QVERIFY(port_->written.isEmpty());
}

// 打开参数文件 as root in a shared sticky folder, where the user nobody was there first: a FIFO at the
// name is refused at once (a window waiting for a writer would hang), a link nobody planted (at the file
// or at a folder on the way) is not followed to root's own file, and a device is no parameter file.
void tst_parameter_sets::plantedFileRefused_data() {
    QTest::addColumn<QString>("planted");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("nobody's FIFO -> refused at once") << "fifo"
                                                      << "it is a FIFO, not a plain file";
    QTest::newRow("nobody's link to root's file -> not followed")
        << "link"
        << "it is a symbolic link made by another user in a folder anyone may write to";
    QTest::newRow("nobody's folder link to root's folder -> not followed")
        << "folder link"
        << "the folder dir on its way is a symbolic link made by another user in a folder anyone may write "
           "to";
    QTest::newRow("a device -> refused") << "device"
                                         << "it is a device, not a plain file";
}

void tst_parameter_sets::plantedFileRefused() {
    QFETCH(QString, planted);
    QFETCH(QString, refusal);
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0711), 0);
    const QString shared = dir_->filePath(QStringLiteral("shared"));
    const QString mine = dir_->filePath(QStringLiteral("private"));
    QVERIFY(QDir().mkdir(shared) && QDir().mkdir(mine));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    QCOMPARE(::chmod(QFile::encodeName(mine).constData(), 0700), 0);
    QFile secret(mine + QStringLiteral("/secret.json"));
    QVERIFY(secret.open(QIODevice::WriteOnly) && secret.write(R"({"pwm-volt": 12.5})") > 0);
    secret.close();
    QString path = shared + QStringLiteral("/set.json");
    QStringList plant;
    if (planted == QLatin1String("fifo")) {
        plant = {QStringLiteral("mkfifo"), path};
    } else if (planted == QLatin1String("link")) {
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), mine + QStringLiteral("/secret.json"), path};
    } else if (planted == QLatin1String("folder link")) {
        path = shared + QStringLiteral("/dir/secret.json");
        plant = {QStringLiteral("ln"), QStringLiteral("-s"), mine, shared + QStringLiteral("/dir")};
    } else {
        if (::geteuid() != 0)
            QSKIP("only root makes a device");
        QCOMPARE(::mknod(QFile::encodeName(path).constData(), S_IFCHR | 0666, makedev(1, 3)), 0);
    }
    if (!plant.isEmpty()) {
        const auto run = sgpanel::test::RunAsNobody(QStandardPaths::findExecutable(plant.takeFirst()), plant);
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
    }
    // A writer for the FIFO, so that a window that does wait on it is let go (and shows what it read)
    // instead of hanging the run; when the window never opens the FIFO, the writer is let go at the end.
    std::thread writer;
    if (planted == QLatin1String("fifo"))
        writer = std::thread([path] {
            const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
    window_->findChild<QLineEdit*>("Text3")->setText(QStringLiteral("3.0"));
    const QStringList before = Fields();

    Trigger("OpenParameterFile", path);

    if (writer.joinable()) {
        const int reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        ::close(reader);
    }
    QCOMPARE(boxes_.size(), 1);
    QVERIFY2(boxes_[0].second.contains(refusal), qPrintable(boxes_[0].second));
    QCOMPARE(Fields(), before);
}

void tst_parameter_sets::saveThatCannotBeMade() {
    const QString path = dir_->filePath(QStringLiteral("no-such-folder/set.json"));
    Trigger("SaveParameterFile", path);
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].first, QStringLiteral("参数文件未保存。"));
    QVERIFY(boxes_[0].second.contains(QFileInfo(path).absoluteFilePath()));
    QVERIFY(!QFile::exists(path));
}

void tst_parameter_sets::saveRefusesAFieldWithoutANumber() {
    // As "设 置" does: the fields before it clamped (the masks come once every field holds a number), the
    // box, the focus on the field; no file.
    window_->findChild<QLineEdit*>("Text3")->setText(QStringLiteral("30"));
    window_->findChild<QLineEdit*>("Text6")->setText(QStringLiteral("1,5"));
    const QString path = dir_->filePath(QStringLiteral("set.json"));
    Trigger("SaveParameterFile", path);
    QCOMPARE(boxes_.size(), 1);
    QCOMPARE(boxes_[0].first, QStringLiteral("参数设置错误！"));
    QCOMPARE(window_->findChild<QLineEdit*>("Text3")->text(), QStringLiteral("24"));
    // Focus may arrive only once events are processed, so this waits for it.
    QTRY_COMPARE(QApplication::focusWidget(), window_->findChild<QLineEdit*>("Text6"));
    QVERIFY(!QFile::exists(path));
}

QTEST_MAIN(tst_parameter_sets)
#include "tst_parameter_sets.moc"
