// The real window over the scripted port: start-up, the command cycle on the wire, the reply tick, the
// guards and refusals, the key filter, the combo choices, the web-shop link and the settings file at close.
// Expected frames are the worked figures of the module's protocol; checksums not given there were
// computed with an independent CRC-16/MODBUS (python) and agree with libmodbus on the given ones.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QGlyphRun>
#include <QGroupBox>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

#include "fake_port.h"
#include "frmmain/frmmain.h"
#include "frmmain/look.h"
#include "quick_look.h"
#include "unprivileged_run.h"

using sgpanel::frmmain;
using sgpanel::test::FakePort;

namespace {

const QString PortClosedText = QStringLiteral("请先打开串口！");
const QString ParameterErrorText = QStringLiteral("参数设置错误！");
const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
const QString ReplyBadText = QStringLiteral("通讯数据错误！");

// The look at the ports runs niced: on a machine whose cores are all busy it gets a small share of the CPU
// and may take seconds. The waits for it end as soon as its result is in.
constexpr int PortLookBoundMs = 120000;

QByteArray Bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}
// Trace text of a frame written as "01 03 …": every byte is followed by one space.
QString Trace(const char* hex) {
    return QString::fromLatin1(hex) + QLatin1Char(' ');
}
QString Trace(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ').toUpper()) + QLatin1Char(' ');
}

// The faces that really draw `text` in `font`, from left to right, as Qt's per-character fallback picks
// them (Qt hands the runs over in no particular order).
QStringList DrawingFaces(const QFont& font, const QString& text) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QList<QGlyphRun> runs = layout.glyphRuns();
    std::sort(runs.begin(), runs.end(), [](const QGlyphRun& a, const QGlyphRun& b) {
        return a.positions().value(0).x() < b.positions().value(0).x();
    });
    QStringList faces;
    for (const QGlyphRun& run : runs) faces << run.rawFont().familyName();
    return faces;
}

// Draws `text` as the style draws a caption into `box` of `w`, but unclipped and on a canvas with room all
// round, and tells whether all its ink falls inside the box and the widget: a line taller than its box is
// clipped to the box, and every drawing to its widget.
bool InkInside(const QWidget* w, const QRect& box, Qt::Alignment alignment, const QString& text) {
    const int pad = 24;
    QImage canvas(w->size() + QSize(2 * pad, 2 * pad), QImage::Format_RGB32);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        painter.translate(pad, pad);
        painter.setFont(w->font());
        QPalette palette;
        palette.setColor(QPalette::WindowText, Qt::black);
        w->style()->drawItemText(&painter, box, int(alignment) | Qt::TextDontClip, palette, true, text,
                                 QPalette::WindowText);
    }
    const QRect inside = (box & w->rect()).translated(pad, pad);
    int inked = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            // An edge pixel less than an eighth covered is not counted as ink.
            if (qGray(canvas.pixel(x, y)) >= 224)
                continue;
            if (!inside.contains(x, y))
                return false;
            ++inked;
        }
    }
    return inked > 0;
}

const QStringList FieldNames{"Text3", "Text4",  "Text5",  "Text6",  "Text7", "Text8",
                             "Text9", "Text10", "Text11", "Text12", "Text13"};
const QStringList StartTexts{"10.0", "1000", "50",   "0.000", "0.010", "0.010",
                             "50",   "5.00", "4.00", "1",     "50"};

// What this process writes on stderr while the object lives, taken off the real stderr into a file.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        if (file_.open() && saved_ >= 0)
            ::dup2(file_.handle(), STDERR_FILENO);
    }
    ~StderrCapture() { Take(); }
    // Gives stderr back; what was written meanwhile.
    QByteArray Take() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            file_.seek(0);
            taken_ = file_.readAll();
        }
        return taken_;
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
    QByteArray taken_;
};

// What a held look at the ports and its test share. Held by the look too: a look asked for near the end of
// a case runs on the pool after the case has returned (a stack-use-after-return under the sanitizers on
// a loaded machine).
struct HeldLook {
    QSemaphore release;
    std::atomic<int> looks{0};
    std::atomic<bool> finished{false};
};

// Records the URLs the desktop would open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened << url; }
};

// Notes whether `watched` has been painted, as seen from any thread.
class PaintWatch : public QObject {
public:
    std::atomic<bool> painted{false};

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

}  // namespace

class tst_frmmain : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startUp_data();
    void startUp();
    void windowFrame();
    void opensOnScreen();
    void startPosition_data();
    void startPosition();
    void layout_data();
    void layout();
    void captionsFit();
    void longestRequestOnOneLine();
    void lists_data();
    void lists();
    void faces_data();
    void faces();
    void commandBytes_data();
    void commandBytes();
    void readReplyFillsFieldsAndSwitch();
    void tick_data();
    void tick();
    void twoCommandsWithinAwaitingTime();
    void replyWindowNeverCutShort();
    void replyWindowNeverStretched_data();
    void replyWindowNeverStretched();
    void commandRefusedWhileAwaiting();
    void guards_data();
    void guards();
    void preparationStaysDone();
    void refusals_data();
    void refusals();
    void writeRefused();
    void keyFilter_data();
    void keyFilter();
    void typingLimits_data();
    void typingLimits();
    void typingLimitOnEveryPath_data();
    void typingLimitOnEveryPath();
    void readBackWiderThanTheLimit_data();
    void readBackWiderThanTheLimit();
    void editingAWideReadBack_data();
    void editingAWideReadBack();
    void limitCutsTheInsertedText_data();
    void limitCutsTheInsertedText();
    void pastedValueIsWhatIsSet_data();
    void pastedValueIsWhatIsSet();
    void contextMenuPasteIsCutAndUndone();
    void enterLeavesAWideText();
    void comboChoices_data();
    void comboChoices();
    void closeWithATypedPortName_data();
    void closeWithATypedPortName();
    void portTooltipsFollowTheDevices();
    void portLookNeverHoldsTheWindow();
    void firstLookWaitsForTheFirstPaint_data();
    void firstLookWaitsForTheFirstPaint();
    void portLookLeavesTheTypedPort();
    void permissionCommandOnOneLine();
    void shopAddress_data();
    void shopAddress();
    void shopLink();
    void closingWritesSettings_data();
    void closingWritesSettings();
    void closingWithUnwritableSettings_data();
    void closingWithUnwritableSettings();
    void messageBoxFace();
    void accessibility_data();
    void accessibility();

private:
    void WriteSettings(const QByteArray& content);
    void Start(bool withSink = true, sgpanel::ComDescriber describePorts = sgpanel::test::QuickPortLook);
    QColor LampColour(const char* name) const {
        const QImage image = W<QLabel>(name)->pixmap().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }
    void OpenPort();
    template <typename T>
    T* W(const char* name) const {
        T* w = window_->findChild<T*>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    QString Text(const char* name) const {
        const QString n = QString::fromLatin1(name);
        if (auto* edit = window_->findChild<QLineEdit*>(n))
            return edit->text();
        if (auto* plain = window_->findChild<QPlainTextEdit*>(n))
            return plain->toPlainText();
        if (auto* combo = window_->findChild<QComboBox*>(n))
            return combo->currentText();
        if (auto* button = window_->findChild<QPushButton*>(n))
            return button->text();
        qFatal("no text control %s", name);
    }
    QStringList FieldTexts() const {
        QStringList texts;
        for (const QString& name : FieldNames) texts << Text(name.toLatin1().constData());
        return texts;
    }
    QStringList BoxTexts() const {
        QStringList texts;
        for (const auto& box : boxes_) texts << box.first;
        return texts;
    }
    void Click(const char* name) { QTest::mouseClick(W<QPushButton>(name), Qt::LeftButton); }
    QTimer* Timer1() const { return W<QTimer>("Timer1"); }

    QString startDir_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<FakePort> port_;
    std::unique_ptr<frmmain> window_;
    QList<QPair<QString, QString>> boxes_;
};

void tst_frmmain::initTestCase() {
    startDir_ = QDir::currentPath();
    // Every COM number names a device of the scripted port, so the link's probe finds one.
    for (int n = 1; n <= 9; ++n) {
        qputenv(QStringLiteral("SGPANEL_COM%1").arg(n).toLatin1().constData(),
                QStringLiteral("/dev/sgpanel-test-com%1").arg(n).toLatin1());
    }
}

void tst_frmmain::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir::setCurrent(dir_->path()));
    WriteSettings("1\r\n9600\r\n");
    boxes_.clear();
}

void tst_frmmain::cleanup() {
    window_.reset();
    port_.reset();
    QDir::setCurrent(startDir_);
    dir_.reset();
}

void tst_frmmain::WriteSettings(const QByteArray& content) {
    QFile file(QStringLiteral("com.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

void tst_frmmain::Start(bool withSink, sgpanel::ComDescriber describePorts) {
    port_ = std::make_unique<FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        std::move(describePorts));
    if (withSink)
        window_->SetMessageSink([this](const QString& text, const QString& informative) {
            boxes_ << qMakePair(text, informative);
        });
    window_->show();
}

void tst_frmmain::OpenPort() {
    const auto boxesBefore = boxes_.size();
    Click("Command1");
    QCOMPARE(Text("Command1"), QStringLiteral("关闭串口"));
    QCOMPARE(W<QLabel>("Shape1")->accessibleDescription(), QStringLiteral("open"));
    QCOMPARE(LampColour("Shape1"), QColor(0, 255, 0));
    QVERIFY(port_->IsOpen());
    QCOMPARE(boxes_.size(), boxesBefore);
}

void tst_frmmain::startUp_data() {
    QTest::addColumn<bool>("haveFile");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("combo1");
    QTest::addColumn<int>("combo1Index");
    QTest::addColumn<QString>("combo2");
    QTest::addColumn<int>("combo2Index");  // the entry the list opens on, so Enter there keeps the rate

    QTest::newRow("file 1 and 9600 -> COM1 entry 0, 9600")
        << true << QByteArray("1\r\n9600\r\n") << "COM1" << 0 << "9600" << 1;
    QTest::newRow("no file -> COM1 entry 0, 9600") << false << QByteArray() << "COM1" << 0 << "9600" << 1;
    QTest::newRow("file 3 and 19200 -> COM3 entry 2, 19200")
        << true << QByteArray("3\r\n19200\r\n") << "COM3" << 2 << "19200" << 2;
    QTest::newRow("file 0 -> no entry, text COM0")
        << true << QByteArray("0\r\n4800\r\n") << "COM0" << -1 << "4800" << 0;
    QTest::newRow("file 2 and 1200 -> COM2, typed rate 1200, no entry")
        << true << QByteArray("2\r\n1200\r\n") << "COM2" << 1 << "1200" << -1;
}

void tst_frmmain::startUp() {
    QFETCH(bool, haveFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, combo1);
    QFETCH(int, combo1Index);
    QFETCH(QString, combo2);
    QFETCH(int, combo2Index);
    if (haveFile)
        WriteSettings(content);
    else
        QVERIFY(QFile::remove(QStringLiteral("com.txt")));
    Start();

    QCOMPARE(Text("Combo1"), combo1);
    QCOMPARE(W<QComboBox>("Combo1")->currentIndex(), combo1Index);
    QCOMPARE(Text("Combo2"), combo2);
    QCOMPARE(W<QComboBox>("Combo2")->currentIndex(), combo2Index);
    QCOMPARE(Text("Combo3"), QStringLiteral("无校验"));
    QCOMPARE(Text("Combo4"), QStringLiteral("8"));
    QCOMPARE(Text("Combo5"), QStringLiteral("1"));
    QCOMPARE(Text("Combo6"), QStringLiteral("9600"));
    QCOMPARE(Text("Combo_Addr_0"), QStringLiteral("1"));
    QCOMPARE(Text("Combo_Addr_2"), QStringLiteral("1"));
    QCOMPARE(W<QComboBox>("Combo_Addr_0")->count(), 254);
    QCOMPARE(W<QComboBox>("Combo_Addr_0")->itemText(253), QStringLiteral("254"));
    QCOMPARE(W<QComboBox>("Combo_Addr_2")->count(), 255);
    QCOMPARE(W<QComboBox>("Combo_Addr_2")->itemText(254), QStringLiteral("255"));
    QVERIFY(W<QComboBox>("Combo_Addr_0")->isEditable());
    QVERIFY(W<QComboBox>("Combo_Addr_2")->isEditable());
    QCOMPARE(FieldTexts(), StartTexts);

    // The typing limits are the panel's own (typingLimits); Qt's maxLength would also cut what the panel
    // writes.
    for (const QString& name : FieldNames)
        QCOMPARE(W<QLineEdit>(name.toLatin1().constData())->maxLength(), 32767);

    // The port stays closed: the link never touched it.
    QCOMPARE(Text("Command1"), QStringLiteral("打开串口"));
    QCOMPARE(W<QLabel>("Shape1")->accessibleDescription(), QStringLiteral("closed"));
    QCOMPARE(LampColour("Shape1"), QColor(0, 0, 0));
    QCOMPARE(port_->openCalls, 0);
    QVERIFY(!Timer1()->isActive());
    QCOMPARE(Timer1()->interval(), 160);
    QCOMPARE(Text("Command5"), QStringLiteral("OFF"));
    QCOMPARE(W<QLabel>("Label15_0")->accessibleDescription(), QStringLiteral("off"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(255, 255, 255));
    QVERIFY(Text("Text1_0").isEmpty());
    QVERIFY(Text("Text2").isEmpty());
    QVERIFY(Text("Message_Show").isEmpty());
    QVERIFY(boxes_.isEmpty());
}

void tst_frmmain::windowFrame() {
    Start();
    QCOMPARE(window_->windowTitle(), QStringLiteral("信号发生器") + QString(49, QLatin1Char(' ')));
    // The designed area keeps the design's size under the menu bar; the window cannot be resized.
    QCOMPARE(W<QWidget>("DesignedArea")->size(), QSize(954, 466));
    QCOMPARE(W<QWidget>("DesignedArea")->minimumSize(), W<QWidget>("DesignedArea")->maximumSize());
    QCOMPARE(window_->minimumSize(), window_->maximumSize());
    QVERIFY(!(window_->windowFlags() & Qt::WindowMaximizeButtonHint));
    // "宋体" draws its Latin with a face where l, 1 and I differ and its Chinese with the installed Song
    // face, never with boxes.
    const QFontInfo face(W<QLabel>("Label1")->font());
    QCOMPARE(face.family(), QStringLiteral("Liberation Serif"));
    QCOMPARE(DrawingFaces(W<QLabel>("Label1")->font(), QStringLiteral("串口号 Slave ID")),
             QStringList({QStringLiteral("AR PL UMing CN"), QStringLiteral("Liberation Serif")}));
    QCOMPARE(W<QLabel>("Label1")->font().pointSizeF(), 10.5);
    QVERIFY(W<QWidget>("Frame1")->font().bold());
    QVERIFY(!W<QLabel>("Label1")->font().bold());
    QCOMPARE(W<QLineEdit>("Text3")->font().pointSizeF(), 14.25);
    QCOMPARE(W<QLineEdit>("Text3")->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
    QCOMPARE(W<QPushButton>("Command2")->font().pointSizeF(), 15.0);
    QCOMPARE(W<QPushButton>("Command2")->geometry(), QRect(664, 176, 81, 25));
    // The output lamp lies behind the output switch.
    const QObjectList& siblings = W<QWidget>("Frame3")->children();
    QVERIFY(siblings.indexOf(W<QLabel>("Label15_0")) < siblings.indexOf(W<QPushButton>("Command5")));
}

// Run here on the default screen, where the window is wider than the screen but not as tall, and by
// frmmain.on_screen_scale2 at scale factor 2 on a 1280 × 800 screen, where it is larger both ways.
void tst_frmmain::opensOnScreen() {
    Start();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    const QRect free = window_->screen()->availableGeometry();
    // Centred where it fits; where it does not, its top-left corner (and so the title bar) stays on the
    // screen, so the window can still be moved and closed.
    const auto placed = [&](int start, int size, int freeStart, int freeSize) {
        if (size <= freeSize)
            return qAbs(2 * (start - freeStart) + size - freeSize) <= 1;
        return start == freeStart;
    };
    QTRY_VERIFY2(
        placed(window_->frameGeometry().x(), window_->frameGeometry().width(), free.x(), free.width()) &&
            placed(window_->frameGeometry().y(), window_->frameGeometry().height(), free.y(), free.height()),
        qPrintable(QStringLiteral("frame %1,%2 %3x%4 on %5,%6 %7x%8")
                       .arg(window_->frameGeometry().x())
                       .arg(window_->frameGeometry().y())
                       .arg(window_->frameGeometry().width())
                       .arg(window_->frameGeometry().height())
                       .arg(free.x())
                       .arg(free.y())
                       .arg(free.width())
                       .arg(free.height())));
}

void tst_frmmain::startPosition_data() {
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("fits: centred") << QSize(958, 492) << QRect(0, 0, 1280, 800) << QPoint(161, 154);
    QTest::newRow("fits beside a top panel: centred in the free area")
        << QSize(958, 492) << QRect(0, 32, 1280, 768) << QPoint(161, 170);
    QTest::newRow("scale 2 on 1280 x 800: top-left of the free area")
        << QSize(958, 492) << QRect(0, 0, 640, 400) << QPoint(0, 0);
    QTest::newRow("scale 2 beside a left panel: top-left of the free area")
        << QSize(958, 492) << QRect(48, 0, 592, 400) << QPoint(48, 0);
    QTest::newRow("wider only: left edge, centred top to bottom")
        << QSize(958, 492) << QRect(0, 0, 800, 800) << QPoint(0, 154);
    QTest::newRow("taller only: centred left to right, top edge")
        << QSize(958, 492) << QRect(0, 0, 1280, 400) << QPoint(161, 0);
    QTest::newRow("second screen to the right")
        << QSize(958, 492) << QRect(1280, 0, 640, 400) << QPoint(1280, 0);
}

void tst_frmmain::startPosition() {
    QFETCH(QSize, frame);
    QFETCH(QRect, available);
    QFETCH(QPoint, position);
    QCOMPARE(sgpanel::StartPosition(frame, available), position);
}

void tst_frmmain::layout_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>(
        "twips");  // left, top, width × height in its container; no size: sized to caption
    QTest::addColumn<QString>("caption");  // null: none to check

    QTest::newRow("Frame1 120, 120, 2415 x 5655")
        << "Frame1" << QRect(120, 120, 2415, 5655) << QStringLiteral(" 通讯设置 ");
    QTest::newRow("Label1 480, 550, sized to caption")
        << "Label1" << QRect(480, 550, 0, 0) << QStringLiteral("串口号");
    QTest::newRow("Combo1 1200, 480, 975 x 300") << "Combo1" << QRect(1200, 480, 975, 300) << QString();
    QTest::newRow("Label2 480, 1250, sized to caption")
        << "Label2" << QRect(480, 1250, 0, 0) << QStringLiteral("波特率");
    QTest::newRow("Combo2 1200, 1200, 975 x 300") << "Combo2" << QRect(1200, 1200, 975, 300) << QString();
    QTest::newRow("Label3 480, 1950, sized to caption")
        << "Label3" << QRect(480, 1950, 0, 0) << QStringLiteral("校验位");
    QTest::newRow("Combo3 1200, 1920, 975 x 300") << "Combo3" << QRect(1200, 1920, 975, 300) << QString();
    QTest::newRow("Label4 480, 2650, sized to caption")
        << "Label4" << QRect(480, 2650, 0, 0) << QStringLiteral("数据位");
    QTest::newRow("Combo4 1200, 2640, 975 x 300") << "Combo4" << QRect(1200, 2640, 975, 300) << QString();
    QTest::newRow("Label5 480, 3435, sized to caption")
        << "Label5" << QRect(480, 3435, 0, 0) << QStringLiteral("停止位");
    QTest::newRow("Combo5 1200, 3360, 975 x 300") << "Combo5" << QRect(1200, 3360, 975, 300) << QString();
    QTest::newRow("Label12 240, 4125, sized to caption")
        << "Label12" << QRect(240, 4125, 0, 0) << QStringLiteral("Slave ID");
    QTest::newRow("Combo_Addr_2 1200, 4080, 975 x 300")
        << "Combo_Addr_2" << QRect(1200, 4080, 975, 300) << QString();
    QTest::newRow("Shape1 840, 5040, 255 x 375") << "Shape1" << QRect(840, 5040, 255, 375) << QString();
    QTest::newRow("Command1 1200, 5040, 975 x 375")
        << "Command1" << QRect(1200, 5040, 975, 375) << QStringLiteral("打开串口");
    QTest::newRow("Frame3 2760, 120, 11415 x 4575")
        << "Frame3" << QRect(2760, 120, 11415, 4575) << QStringLiteral(" 预设值 ");
    QTest::newRow("Label11 240, 555, sized to caption")
        << "Label11" << QRect(240, 555, 0, 0) << QStringLiteral("PWM Volt(1.0-24.0V):");
    QTest::newRow("Text3 2520, 480, 1215 x 375") << "Text3" << QRect(2520, 480, 1215, 375) << QString();
    QTest::newRow("Label10_0 240, 1245, sized to caption")
        << "Label10_0" << QRect(240, 1245, 0, 0) << QStringLiteral("PWM Freq(1-150000HZ):");
    QTest::newRow("Text4 2520, 1200, 1215 x 375") << "Text4" << QRect(2520, 1200, 1215, 375) << QString();
    QTest::newRow("Label19 240, 1950, sized to caption")
        << "Label19" << QRect(240, 1950, 0, 0) << QStringLiteral("PWM Duty(0-100%):");
    QTest::newRow("Text5 2520, 1920, 1215 x 375") << "Text5" << QRect(2520, 1920, 1215, 375) << QString();
    QTest::newRow("Line2 240, 2450, 3480 x 15") << "Line2" << QRect(240, 2450, 3480, 15) << QString();
    QTest::newRow("Label22 240, 2655, sized to caption")
        << "Label22" << QRect(240, 2655, 0, 0) << QStringLiteral("电压源(2.00-10.00V):");
    QTest::newRow("Text10 2520, 2640, 1215 x 375") << "Text10" << QRect(2520, 2640, 1215, 375) << QString();
    QTest::newRow("Label10_2 240, 3400, sized to caption")
        << "Label10_2" << QRect(240, 3400, 0, 0) << QStringLiteral("电流源(4.00-20.00mA):");
    QTest::newRow("Text11 2520, 3360, 1215 x 375") << "Text11" << QRect(2520, 3360, 1215, 375) << QString();
    QTest::newRow("Label23 240, 4130, sized to caption")
        << "Label23" << QRect(240, 4130, 0, 0) << QStringLiteral("正弦波频率(1-1005HZ):");
    QTest::newRow("Text13 2520, 4080, 1215 x 405") << "Text13" << QRect(2520, 4080, 1215, 405) << QString();
    QTest::newRow("Line1 3960, 480, 15 x 3840") << "Line1" << QRect(3960, 480, 15, 3840) << QString();
    QTest::newRow("Label20_1 4200, 555, sized to caption")
        << "Label20_1" << QRect(4200, 555, 0, 0) << QStringLiteral("Pulse DT(0-60.000S):");
    QTest::newRow("Text6 6840, 480, 1215 x 375") << "Text6" << QRect(6840, 480, 1215, 375) << QString();
    QTest::newRow("Label10_1 4200, 1245, sized to caption")
        << "Label10_1" << QRect(4200, 1245, 0, 0) << QStringLiteral("Pulse HT(0.001-60.000S):");
    QTest::newRow("Text7 6840, 1200, 1215 x 375") << "Text7" << QRect(6840, 1200, 1215, 375) << QString();
    QTest::newRow("Label17 4200, 1950, sized to caption")
        << "Label17" << QRect(4200, 1950, 0, 0) << QStringLiteral("Pulse LT(0.001-60.000S):");
    QTest::newRow("Text8 6840, 1920, 1215 x 375") << "Text8" << QRect(6840, 1920, 1215, 375) << QString();
    QTest::newRow("Label21 4200, 2655, sized to caption")
        << "Label21" << QRect(4200, 2655, 0, 0) << QStringLiteral("Pulse NUM(1-60000):");
    QTest::newRow("Text9 6840, 2640, 1215 x 375") << "Text9" << QRect(6840, 2640, 1215, 375) << QString();
    QTest::newRow("Picture1_0 4080, 3360, 1095 x 855")
        << "Picture1_0" << QRect(4080, 3360, 1095, 855) << QString();
    QTest::newRow("Line3 8280, 480, 15 x 3840") << "Line3" << QRect(8280, 480, 15, 3840) << QString();
    QTest::newRow("Label9 8520, 555, sized to caption")
        << "Label9" << QRect(8520, 555, 0, 0) << QStringLiteral("工作模式:");
    QTest::newRow("Text12 9960, 480, 1215 x 375") << "Text12" << QRect(9960, 480, 1215, 375) << QString();
    QTest::newRow("Label16 8520, 1245, sized to caption")
        << "Label16" << QRect(8520, 1245, 0, 0) << QStringLiteral("修改波特率:");
    QTest::newRow("Combo6 9960, 1200, 1215 x 300") << "Combo6" << QRect(9960, 1200, 1215, 300) << QString();
    QTest::newRow("Label18_3 8520, 1950, sized to caption")
        << "Label18_3" << QRect(8520, 1950, 0, 0) << QStringLiteral("输出状态:");
    QTest::newRow("Label15_0 9900, 1875, 1335 x 460")
        << "Label15_0" << QRect(9900, 1875, 1335, 460) << QString();
    QTest::newRow("Command5 9960, 1920, 1215 x 375")
        << "Command5" << QRect(9960, 1920, 1215, 375) << QStringLiteral("OFF");
    QTest::newRow("Command2 9960, 2640, 1215 x 375")
        << "Command2" << QRect(9960, 2640, 1215, 375) << QStringLiteral("设 置");
    QTest::newRow("Command3 9960, 3960, 1215 x 375")
        << "Command3" << QRect(9960, 3960, 1215, 375) << QStringLiteral("读 取");
    QTest::newRow("Frame2 2760, 4800, 11415 x 975")
        << "Frame2" << QRect(2760, 4800, 11415, 975) << QStringLiteral(" 模块地址更改 ");
    QTest::newRow("Label6 240, 480, sized to caption")
        << "Label6" << QRect(240, 480, 0, 0) << QStringLiteral("模块地址:");
    QTest::newRow("Combo_Addr_0 1680, 400, 1215 x 300")
        << "Combo_Addr_0" << QRect(1680, 400, 1215, 300) << QString();
    QTest::newRow("Label30 3480, 400, 5895 x 255") << "Label30" << QRect(3480, 400, 5895, 255) << QString();
    QTest::newRow("Command_OK1 9960, 360, 1215 x 375")
        << "Command_OK1" << QRect(9960, 360, 1215, 375) << QStringLiteral("修 改");
    QTest::newRow("Label13_0 135, 6120, sized to caption")
        << "Label13_0" << QRect(135, 6120, 0, 0) << QStringLiteral("Send:");
    QTest::newRow("Text1_0 720, 6000, 9975 x 375") << "Text1_0" << QRect(720, 6000, 9975, 375) << QString();
    QTest::newRow("Label14 120, 6600, sized to caption")
        << "Label14" << QRect(120, 6600, 0, 0) << QStringLiteral("Rece:");
    QTest::newRow("Text2 720, 6480, 13455 x 375") << "Text2" << QRect(720, 6480, 13455, 375) << QString();
    QTest::newRow("Label7 11040, 6120, sized to caption")
        << "Label7" << QRect(11040, 6120, 0, 0) << QStringLiteral("Mess:");
    QTest::newRow("Message_Show 11640, 6000, 2535 x 375")
        << "Message_Show" << QRect(11640, 6000, 2535, 375) << QString();
}

void tst_frmmain::layout() {
    QFETCH(QString, control);
    QFETCH(QRect, twips);
    QFETCH(QString, caption);
    Start();
    const auto* w = W<QWidget>(control.toLatin1().constData());
    // 15 twips are one pixel at 96 dots per inch.
    const auto px = [](int t) { return qRound(t / 15.0); };
    QCOMPARE(w->pos(), QPoint(px(twips.x()), px(twips.y())));
    if (twips.width() > 0)
        QCOMPARE(w->size(), QSize(px(twips.width()), px(twips.height())));
    if (caption.isNull())
        return;
    QString shown;
    if (const auto* label = qobject_cast<const QLabel*>(w))
        shown = label->text();
    else if (const auto* button = qobject_cast<const QPushButton*>(w))
        shown = button->text();
    else if (const auto* frame = qobject_cast<const QGroupBox*>(w))
        shown = frame->title();
    QCOMPARE(shown, caption);
    // A label sized to its caption shows all of it.
    if (twips.width() == 0)
        QVERIFY(w->width() >= w->sizeHint().width());
}

void tst_frmmain::captionsFit() {
    Start();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    const auto name = [](const QWidget* w) { return qPrintable(w->objectName()); };
    // Captions: whole, inside their container, and clear of every control beside them (the output lamp
    // lies behind its switch by design).
    QList<QWidget*> containers{W<QWidget>("DesignedArea")};
    for (const char* frame : {"Frame1", "Frame2", "Frame3", "Picture1_0"}) containers << W<QWidget>(frame);
    int captions = 0;
    for (QWidget* container : containers) {
        const QList<QWidget*> siblings = container->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (QLabel* label : container->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
            if (label->text().isEmpty())
                continue;
            ++captions;
            QVERIFY2(InkInside(label, label->contentsRect(), label->alignment(), label->text()), name(label));
            QVERIFY2(container->rect().contains(label->geometry()), name(label));
            for (const QWidget* other : siblings) {
                if (other == label || other->objectName() == QLatin1String("Label15_0"))
                    continue;
                QVERIFY2(
                    !label->geometry().intersects(other->geometry()),
                    qPrintable(label->objectName() + QStringLiteral(" overlaps ") + other->objectName()));
            }
        }
    }
    // The design's 25 and the quiet hint that the fields are not yet the module's.
    QCOMPARE(captions, 26);

    for (QPushButton* button : window_->findChildren<QPushButton*>()) {
        for (const QString& caption : {button->text(), QStringLiteral("关闭串口"), QStringLiteral("ON")}) {
            if (button->objectName() != QLatin1String("Command1") && caption == QStringLiteral("关闭串口"))
                continue;
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = caption;
            const QRect box = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            QVERIFY2(InkInside(button, box, Qt::AlignCenter, caption), name(button));
        }
    }

    // The widest value each field takes, and each box's longest entry, without scrolling.
    const auto editFits = [](const QLineEdit* edit, const QString& text) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
        const QRect box = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
        // QLineEdit keeps 2 pixels clear on either side of the text.
        return QFontMetricsF(edit->font()).horizontalAdvance(text) <= box.width() - 4;
    };
    const QStringList widest{"24.0",  "150000", "100",   "60.000", "60.000", "60.000",
                             "60000", "10.00",  "20.00", "9",      "1005"};
    for (qsizetype i = 0; i < FieldNames.size(); ++i) {
        const auto* field = W<QLineEdit>(FieldNames[i].toLatin1().constData());
        QVERIFY2(editFits(field, widest[i]), name(field));
    }
    for (QComboBox* combo : window_->findChildren<QComboBox*>()) {
        QString longest;
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->fontMetrics().horizontalAdvance(combo->itemText(i)) >
                combo->fontMetrics().horizontalAdvance(longest))
                longest = combo->itemText(i);
        }
        if (combo->isEditable()) {
            QVERIFY2(editFits(combo->lineEdit(), longest), name(combo));
        } else {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            const QRect box = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                             QStyle::SC_ComboBoxEditField, combo);
            QVERIFY2(InkInside(combo, box, Qt::AlignLeft | Qt::AlignVCenter, longest), name(combo));
        }
    }
    const auto* message = W<QPlainTextEdit>("Message_Show");
    for (const QString& outcome : {ReplyGoodText, ReplyBadText}) {
        QVERIFY(QFontMetricsF(message->font()).horizontalAdvance(outcome) <=
                message->viewport()->width() - 2 * message->document()->documentMargin());
    }
}

// The send line neither wraps nor scrolls: the set request with every field at its widest and the highest
// slave address shows whole.
void tst_frmmain::longestRequestOnOneLine() {
    Start();
    OpenPort();
    const QStringList widest{"24.0",  "150000", "100",   "60.000", "60.000", "60.000",
                             "60000", "10.00",  "20.00", "9",      "1005"};
    for (qsizetype i = 0; i < FieldNames.size(); ++i)
        W<QLineEdit>(FieldNames[i].toLatin1().constData())->setText(widest[i]);
    W<QComboBox>("Combo6")->setCurrentIndex(W<QComboBox>("Combo6")->count() - 1);
    W<QComboBox>("Combo_Addr_2")->setCurrentIndex(W<QComboBox>("Combo_Addr_2")->count() - 1);
    Click("Command2");
    const auto* send = W<QPlainTextEdit>("Text1_0");
    QCOMPARE(send->toPlainText().size(), 35 * 3);
    QVERIFY2(QFontMetricsF(send->font()).horizontalAdvance(send->toPlainText()) <=
                 send->viewport()->width() - 2 * send->document()->documentMargin(),
             qPrintable(send->toPlainText()));
}

void tst_frmmain::lists_data() {
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<bool>("enabled");

    QStringList ports;
    for (int n = 1; n <= 9; ++n) ports << QStringLiteral("COM%1").arg(n);
    const QStringList rates{"4800", "9600", "19200", "38400", "57600", "115200"};
    QTest::newRow("Combo1 COM1 ... COM9, editable") << "Combo1" << ports << true << true;
    QTest::newRow("Combo2 4800 ... 115200, editable") << "Combo2" << rates << true << true;
    QTest::newRow("Combo3 parity, fixed, disabled")
        << "Combo3" << QStringList{"无校验", "奇校验", "偶校验"} << false << false;
    QTest::newRow("Combo4 data bits, fixed, disabled")
        << "Combo4" << QStringList{"8", "7", "6"} << false << false;
    QTest::newRow("Combo5 stop bits, fixed, disabled") << "Combo5" << QStringList{"1", "2"} << false << false;
    QTest::newRow("Combo6 4800 ... 115200, editable") << "Combo6" << rates << true << true;
}

void tst_frmmain::lists() {
    QFETCH(QString, combo);
    QFETCH(QStringList, entries);
    QFETCH(bool, editable);
    QFETCH(bool, enabled);
    Start();
    const auto* box = W<QComboBox>(combo.toLatin1().constData());
    QStringList shown;
    for (int i = 0; i < box->count(); ++i) shown << box->itemText(i);
    QCOMPARE(shown, entries);
    QCOMPARE(box->isEditable(), editable);
    QCOMPARE(box->isEnabled(), enabled);
}

void tst_frmmain::faces_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<double>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<QColor>("text");        // invalid: the default
    QTest::addColumn<QColor>("background");  // invalid: not checked

    const QColor none;
    const QColor black(0, 0, 0), white(255, 255, 255), cyan(0, 255, 255);
    QTest::newRow("window white") << "frmmain" << 9.0 << false << none << white;
    QTest::newRow("Frame1 12 pt bold, white") << "Frame1" << 12.0 << true << none << white;
    QTest::newRow("Frame3 12 pt bold, white") << "Frame3" << 12.0 << true << none << white;
    QTest::newRow("Frame2 12 pt bold, white") << "Frame2" << 12.0 << true << none << white;
    QTest::newRow("Label11 10.5 pt, black on white") << "Label11" << 10.5 << false << black << white;
    for (const char* field : {"Text3", "Text4", "Text5", "Text6", "Text7", "Text8", "Text9", "Text10",
                              "Text11", "Text12", "Text13"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1 14.25 pt, cyan on black").arg(QLatin1String(field))))
            << field << 14.25 << false << cyan << black;
    }
    QTest::newRow("Command1 9 pt") << "Command1" << 9.0 << false << none << none;
    QTest::newRow("Command2 15 pt") << "Command2" << 15.0 << false << none << none;
    QTest::newRow("Command_OK1 15 pt") << "Command_OK1" << 15.0 << false << none << none;
    QTest::newRow("Label30 14.25 pt, 128 128 255")
        << "Label30" << 14.25 << false << QColor(128, 128, 255) << none;
    QTest::newRow("Message_Show 10.5 pt") << "Message_Show" << 10.5 << false << none << none;
    QTest::newRow("Picture1_0 white") << "Picture1_0" << 10.5 << false << none << white;
}

void tst_frmmain::faces() {
    QFETCH(QString, control);
    QFETCH(double, pointSize);
    QFETCH(bool, bold);
    QFETCH(QColor, text);
    QFETCH(QColor, background);
    Start();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // The design's window is the designed area below the menu bar.
    auto* w =
        W<QWidget>(control == QLatin1String("frmmain") ? "DesignedArea" : control.toLatin1().constData());
    if (control != QLatin1String("Picture1_0")) {
        QCOMPARE(w->font().pointSizeF(), pointSize);
        QCOMPARE(w->font().bold(), bold);
        QCOMPARE(QFontInfo(w->font()).family(), QStringLiteral("Liberation Serif"));
        QCOMPARE(DrawingFaces(w->font(), QStringLiteral("l1I 设置")),
                 QStringList({QStringLiteral("Liberation Serif"), QStringLiteral("AR PL UMing CN")}));
    }
    const bool edit = qobject_cast<QLineEdit*>(w) != nullptr;
    if (text.isValid())
        QCOMPARE(w->palette().color(edit ? QPalette::Text : QPalette::WindowText), text);
    if (background.isValid()) {
        // What is really drawn, a pixel inside the border.
        const QImage image = w->grab().toImage();
        QCOMPARE(image.pixelColor(3, image.height() - 3), background);
    }
}

void tst_frmmain::commandBytes_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QString>("slaveAddress");
    QTest::addColumn<QString>("newAddress");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("set-all from the start defaults -> ... BB 9D")
        << "Command2" << 1 << "1"
        << "1"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 01 F4 01 90 00 32 00 01 "
               "00 01 "
               "BB 9D");
    QTest::newRow("read-all 01 03 00 00 00 0E C4 0E") << "Command3" << 1 << "1"
                                                      << "1" << Bytes("01 03 00 00 00 0E C4 0E");
    QTest::newRow("read-all to slave address 0") << "Command3" << 1 << "0"
                                                 << "1" << Bytes("00 03 00 00 00 0E C5 DF");
    QTest::newRow("output on from OFF 01 06 00 0D 00 01 D9 C9") << "Command5" << 1 << "1"
                                                                << "1" << Bytes("01 06 00 0D 00 01 D9 C9");
    // Nothing answered the first: the switch still shows what the module holds, so the second click asks
    // for the same.
    QTest::newRow("output on again, second click unanswered 01 06 00 0D 00 01 D9 C9")
        << "Command5" << 2 << "1"
        << "1" << Bytes("01 06 00 0D 00 01 D9 C9");
    QTest::newRow("address change to 1, sent to address 0") << "Command_OK1" << 1 << "1"
                                                            << "1" << Bytes("00 06 00 00 00 01 49 DB");
    QTest::newRow("address change to 5 with no slave address 00 06 00 00 00 05 48 18")
        << "Command_OK1" << 1 << ""
        << "5" << Bytes("00 06 00 00 00 05 48 18");
}

void tst_frmmain::commandBytes() {
    QFETCH(QString, button);
    QFETCH(int, clicks);
    QFETCH(QString, slaveAddress);
    QFETCH(QString, newAddress);
    QFETCH(QByteArray, expected);
    Start();
    OpenPort();
    W<QComboBox>("Combo_Addr_2")->setEditText(slaveAddress);
    W<QComboBox>("Combo_Addr_0")->setEditText(newAddress);

    for (int i = 0; i < clicks; ++i) Click(button.toLatin1().constData());

    QCOMPARE(port_->written.size(), clicks);
    QCOMPARE(port_->written.last(), expected);
    QCOMPARE(Text("Text1_0"), Trace(expected));
    QVERIFY(Timer1()->isActive());
    QVERIFY(boxes_.isEmpty());
    // Nothing answers: the tick judges silence.
    QTRY_COMPARE(Text("Message_Show"), ReplyBadText);
    QVERIFY(!Timer1()->isActive());
    QVERIFY(Text("Text2").isEmpty());
}

void tst_frmmain::readReplyFillsFieldsAndSwitch() {
    Start();
    OpenPort();
    // Registers 0 … 13: 240, 2, 18928, 75, 500, 200, 200, 100, 700, 800, 100, 2, 3, 1.
    const QByteArray reply = Bytes(
        "01 03 1C 00 F0 00 02 49 F0 00 4B 01 F4 00 C8 00 C8 00 64 02 BC 03 20 00 64 00 02 00 03 00 01 38 95");
    port_->onWrite = [&](const QByteArray&) { port_->Deliver(reply); };

    Click("Command3");
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
    QCOMPARE(Text("Text2"), Trace(reply));
    QCOMPARE(FieldTexts(), (QStringList{"24.0", "150000", "75", "0.500", "0.200", "0.200", "100", "7.00",
                                        "8.00", "2", "100"}));
    QCOMPARE(Text("Combo6"), QStringLiteral("38400"));
    QCOMPARE(Text("Command5"), QStringLiteral("ON"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(0, 255, 0));
    QCOMPARE(W<QLabel>("Label15_0")->accessibleDescription(), QStringLiteral("on"));
    QVERIFY(!Timer1()->isActive());

    // The switch now reads ON, so the next output command switches the module off.
    port_->onWrite = {};
    Click("Command5");
    QCOMPARE(port_->written.last(), Bytes("01 06 00 0D 00 00 18 09"));
    // The switch follows the module's answer, not the click.
    QCOMPARE(Text("Command5"), QStringLiteral("ON"));
    // The new command began by clearing the last exchange's outcome and reply.
    QCOMPARE(Text("Text1_0"), Trace("01 06 00 0D 00 00 18 09"));
    QVERIFY(Text("Message_Show").isEmpty());
    QVERIFY(Text("Text2").isEmpty());
}

void tst_frmmain::tick_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<QByteArray>>("deliveries");
    QTest::addColumn<bool>("accepted");

    // The output's reply is a copy of its request: on a line whose echo is not known yet, a read of
    // register 13 after it tells the module's reply from the echo; the module answers it with 1.
    QTest::newRow("output echo 01 06 00 0D 00 01 D9 C9 accepted")
        << "Command5" << QList<QByteArray>{Bytes("01 06 00 0D 00 01 D9 C9")} << true;
    QTest::newRow("set-all answered 01 10 00 00 00 0D 01 CC accepted")
        << "Command2" << QList<QByteArray>{Bytes("01 10 00 00 00 0D 01 CC")} << true;
    QTest::newRow("echo in two deliveries, split in the checksum, accepted")
        << "Command5" << QList<QByteArray>{Bytes("01 06 00 0D 00 01 D9"), Bytes("C9")} << true;
    QTest::newRow("no reply rejected") << "Command5" << QList<QByteArray>{} << false;
    QTest::newRow("damaged checksum D9 C8 rejected")
        << "Command5" << QList<QByteArray>{Bytes("01 06 00 0D 00 01 D9 C8")} << false;
    QTest::newRow("reply from address 2 rejected")
        << "Command5" << QList<QByteArray>{Bytes("02 06 00 0D 00 01 D9 FA")} << false;
    QTest::newRow("exception reply 01 86 02 rejected")
        << "Command5" << QList<QByteArray>{Bytes("01 86 02 C3 A1")} << false;
    QTest::newRow("half a reply rejected") << "Command5" << QList<QByteArray>{Bytes("01 06 00 0D")} << false;
}

void tst_frmmain::tick() {
    QFETCH(QString, button);
    QFETCH(QList<QByteArray>, deliveries);
    QFETCH(bool, accepted);
    Start();
    OpenPort();
    const QByteArray readOutput = Bytes("01 03 00 0D 00 01 15 C9");
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame == readOutput) {
            port_->Deliver(Bytes("01 03 02 00 01 79 84"));
            return;
        }
        for (const QByteArray& part : deliveries) port_->Deliver(part);
    };

    Click(button.toLatin1().constData());
    const QStringList fieldsAfterCommand = FieldTexts();
    QVERIFY(Timer1()->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!Timer1()->isActive(), 10000);

    QCOMPARE(Text("Message_Show"), accepted ? ReplyGoodText : ReplyBadText);
    QCOMPARE(Text("Text2"), accepted ? Trace(deliveries.join()) : QString());
    // Only a read reply changes the fields; the switch turns on only when the module answered it.
    QCOMPARE(FieldTexts(), fieldsAfterCommand);
    QCOMPARE(Text("Command5"),
             accepted && button == "Command5" ? QStringLiteral("ON") : QStringLiteral("OFF"));
    QVERIFY(boxes_.isEmpty());
}

void tst_frmmain::replyWindowNeverCutShort() {
    Start();
    OpenPort();
    // Lower bounds only: a loaded machine makes every span longer, never shorter. A reply is judged on
    // what arrived within the pause and the whole of Timer1's interval after the write, every time.
    QElapsedTimer clock;
    port_->onWrite = [&](const QByteArray&) { clock.start(); };
    QList<qint64> spans;
    auto* message = W<QPlainTextEdit>("Message_Show");
    connect(message, &QPlainTextEdit::textChanged, this, [&] {
        if (!message->toPlainText().isEmpty())
            spans << clock.nsecsElapsed() / 1'000'000;
    });
    for (int i = 0; i < 10; ++i) {
        Click("Command3");
        QTRY_COMPARE(spans.size(), i + 1);
    }
    for (const qint64 span : spans) {
        QVERIFY2(span >= 260, qPrintable(QStringLiteral("verdict %1 ms after the write").arg(span)));
    }
}

void tst_frmmain::replyWindowNeverStretched_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("set") << "Command2";
    QTest::newRow("read") << "Command3";
    QTest::newRow("output") << "Command5";
    QTest::newRow("address change") << "Command_OK1";
}

void tst_frmmain::replyWindowNeverStretched() {
    // The upper side, read off the timer instead of the clock: Timer1 runs its 160 ms after every command
    // (a window started at 640 ms passes every lower bound and still judges a reply that came far too
    // late), and the click, which already held the pause, leaves no more than that to run.
    QFETCH(QString, button);
    Start();
    OpenPort();
    Click(button.toLatin1().constData());
    QVERIFY(Timer1()->isActive());
    QCOMPARE(Timer1()->interval(), 160);
    const int left = Timer1()->remainingTime();
    QVERIFY2(left >= 0 && left <= 160, qPrintable(QStringLiteral("%1 ms left after the click").arg(left)));
    QTRY_VERIFY(!Timer1()->isActive());
    QCOMPARE(Text("Message_Show"), ReplyBadText);
}

void tst_frmmain::twoCommandsWithinAwaitingTime() {
    Start();
    OpenPort();
    // The module is silent to the read request and echoes the output request; the first exchange has
    // shown the line clean (the set-all's own reply), so the copy is the module's reply.
    port_->onWrite = [&](const QByteArray& frame) {
        if (frame.at(1) == 0x06)
            port_->Deliver(frame);
        if (frame.at(1) == 0x10)
            port_->Deliver(Bytes("01 10 00 00 00 0D 01 CC"));
    };
    Click("Command2");
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
    port_->written.clear();
    QSignalSpy ticks(Timer1(), &QTimer::timeout);

    // Lower bounds only: a loaded machine makes every span longer, never shorter.
    QElapsedTimer clock;
    qint64 tickAt = -1;
    const auto stamp = connect(Timer1(), &QTimer::timeout, this, [&] { tickAt = clock.elapsed(); });
    clock.start();
    Click("Command3");
    // The command holds the window's thread for the pause after the write.
    QVERIFY2(clock.nsecsElapsed() >= 100'000'000, qPrintable(QString::number(clock.nsecsElapsed())));
    QVERIFY(Timer1()->isActive());
    clock.restart();
    Click("Command5");
    QCOMPARE(port_->written.size(), 2);

    QTRY_COMPARE(ticks.size(), 1);
    QObject::disconnect(stamp);
    // Starting Timer1 again restarted its interval: the tick comes the pause plus a whole interval after
    // the second command began, not in what was left of the first one's.
    QVERIFY2(tickAt >= 260, qPrintable(QString::number(tickAt)));
    // One tick, for the request sent last; no later tick is pending for the first one.
    QVERIFY(!Timer1()->isActive());
    QCOMPARE(Text("Message_Show"), ReplyGoodText);
    QCOMPARE(Text("Text1_0"), Trace("01 06 00 0D 00 01 D9 C9"));
    QCOMPARE(Text("Text2"), Trace("01 06 00 0D 00 01 D9 C9"));
}

void tst_frmmain::commandRefusedWhileAwaiting() {
    Start();
    OpenPort();
    const QByteArray reply = Bytes(
        "01 03 1C 00 F0 00 02 49 F0 00 4B 01 F4 00 C8 00 C8 00 64 02 BC 03 20 00 64 00 02 00 03 00 01 38 95");
    port_->onWrite = [&](const QByteArray&) { port_->Deliver(reply); };

    Click("Command3");
    QVERIFY(Timer1()->isActive());
    // The good reply is in, but a refused command empties the exchange before its tick.
    W<QComboBox>("Combo_Addr_2")->setEditText(QString());
    Click("Command3");
    QCOMPARE(BoxTexts(), QStringList{ParameterErrorText});
    QVERIFY(Timer1()->isActive());
    QVERIFY(Text("Text1_0").isEmpty());

    QTRY_COMPARE(Text("Message_Show"), ReplyBadText);
    QVERIFY(Text("Text2").isEmpty());
    QCOMPARE(FieldTexts(), StartTexts);
    QCOMPARE(port_->written.size(), 1);
}

void tst_frmmain::guards_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("slaveAddress");
    QTest::addColumn<QString>("newAddress");
    QTest::addColumn<QString>("box");

    QTest::newRow("port closed: set") << false << "Command2"
                                      << "1"
                                      << "1" << PortClosedText;
    QTest::newRow("port closed: read") << false << "Command3"
                                       << "1"
                                       << "1" << PortClosedText;
    QTest::newRow("port closed: output") << false << "Command5"
                                         << "1"
                                         << "1" << PortClosedText;
    QTest::newRow("port closed: address change") << false << "Command_OK1"
                                                 << "1"
                                                 << "1" << PortClosedText;
    QTest::newRow("port closed wins over an empty address") << false << "Command3"
                                                            << ""
                                                            << "" << PortClosedText;
    QTest::newRow("port closed wins over an address the builder refuses") << false << "Command2"
                                                                          << "256"
                                                                          << "1" << PortClosedText;
    QTest::newRow("no slave address: set") << true << "Command2"
                                           << ""
                                           << "5" << ParameterErrorText;
    QTest::newRow("no slave address: read") << true << "Command3"
                                            << ""
                                            << "5" << ParameterErrorText;
    QTest::newRow("no slave address: output") << true << "Command5"
                                              << ""
                                              << "5" << ParameterErrorText;
    QTest::newRow("no new address: address change") << true << "Command_OK1"
                                                    << "1"
                                                    << "" << ParameterErrorText;
}

void tst_frmmain::guards() {
    QFETCH(bool, open);
    QFETCH(QString, button);
    QFETCH(QString, slaveAddress);
    QFETCH(QString, newAddress);
    QFETCH(QString, box);
    Start();
    if (open)
        OpenPort();
    W<QComboBox>("Combo_Addr_2")->setEditText(slaveAddress);
    W<QComboBox>("Combo_Addr_0")->setEditText(newAddress);

    Click(button.toLatin1().constData());

    QCOMPARE(BoxTexts(), QStringList{box});
    QVERIFY(port_->written.isEmpty());
    QVERIFY(Text("Text1_0").isEmpty());
    QVERIFY(Text("Text2").isEmpty());
    QVERIFY(Text("Message_Show").isEmpty());
    QVERIFY(!Timer1()->isActive());
}

void tst_frmmain::preparationStaysDone() {
    Start();
    W<QLineEdit>("Text3")->clear();
    W<QLineEdit>("Text4")->setText(QStringLiteral("999999"));
    W<QLineEdit>("Text6")->setText(QStringLiteral("1.2346"));

    // The set command normalises before the port guard refuses it.
    Click("Command2");
    QCOMPARE(BoxTexts(), QStringList{PortClosedText});
    QCOMPARE(Text("Text3"), QStringLiteral("10.0"));
    QCOMPARE(Text("Text4"), QStringLiteral("150000"));
    QCOMPARE(Text("Text6"), QStringLiteral("1.235"));

    // A refused output command leaves the switch as it was: the lamp shows what the module holds, never a
    // state that was not sent.
    Click("Command5");
    QCOMPARE(Text("Command5"), QStringLiteral("OFF"));
    QCOMPARE(W<QLabel>("Label15_0")->palette().color(QPalette::Window), QColor(255, 255, 255));
    QCOMPARE(BoxTexts(), (QStringList{PortClosedText, PortClosedText}));
    OpenPort();
    Click("Command5");
    QCOMPARE(port_->written, QList<QByteArray>{Bytes("01 06 00 0D 00 01 D9 C9")});
}

void tst_frmmain::refusals_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("fieldText");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("slaveAddress");
    QTest::addColumn<QString>("focus");

    QTest::newRow("Text6 holds no number: focus Text6") << "Text6"
                                                        << "1,5"
                                                        << "Command2"
                                                        << "1"
                                                        << "Text6";
    QTest::newRow("Text12 holds no number: focus Text12") << "Text12"
                                                          << "x"
                                                          << "Command2"
                                                          << "1"
                                                          << "Text12";
    QTest::newRow("slave address 256: builder refuses") << ""
                                                        << ""
                                                        << "Command3"
                                                        << "256"
                                                        << "";
    QTest::newRow("slave address letters: builder refuses") << ""
                                                            << ""
                                                            << "Command5"
                                                            << "abc"
                                                            << "";
    QTest::newRow("slave address minus 3: builder refuses") << ""
                                                            << ""
                                                            << "Command2"
                                                            << "-3"
                                                            << "";
}

void tst_frmmain::refusals() {
    QFETCH(QString, field);
    QFETCH(QString, fieldText);
    QFETCH(QString, button);
    QFETCH(QString, slaveAddress);
    QFETCH(QString, focus);
    Start();
    OpenPort();
    // A reply is awaited; the refused command must leave Timer1 as it is.
    Click("Command3");
    QVERIFY(Timer1()->isActive());
    if (!field.isEmpty())
        W<QLineEdit>(field.toLatin1().constData())->setText(fieldText);
    W<QComboBox>("Combo_Addr_2")->setEditText(slaveAddress);

    Click(button.toLatin1().constData());

    QCOMPARE(BoxTexts(), QStringList{ParameterErrorText});
    QCOMPARE(port_->written.size(), 1);
    QVERIFY(Text("Text1_0").isEmpty());
    QVERIFY(Timer1()->isActive());
    if (!focus.isEmpty())
        QCOMPARE(window_->focusWidget(), W<QWidget>(focus.toLatin1().constData()));
}

void tst_frmmain::writeRefused() {
    Start();
    OpenPort();
    port_->refuseWrite = QStringLiteral("Input/output error");

    Click("Command3");

    // The link closes and says so itself; the request stays on screen and no reply is awaited.
    QCOMPARE(BoxTexts(), QStringList{QStringLiteral("串口已断开！")});
    QVERIFY2(boxes_.first().second.contains(QStringLiteral("输入/输出错误")), qPrintable(boxes_.first().second));
    QCOMPARE(Text("Command1"), QStringLiteral("打开串口"));
    QCOMPARE(LampColour("Shape1"), QColor(0, 0, 0));
    QVERIFY(!port_->IsOpen());
    QCOMPARE(Text("Text1_0"), Trace("01 03 00 00 00 0E C4 0E"));
    QVERIFY(!Timer1()->isActive());

    // With the port closed the next command meets the port guard.
    Click("Command3");
    QCOMPARE(BoxTexts().last(), PortClosedText);
}

void tst_frmmain::keyFilter_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QList<int>>("keys");  // pressed before typing
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    QTest::newRow("1 2 a / . 5 into empty Text3 -> 12.5") << "Text3"
                                                          << "" << QList<int>{} << "12a/.5"
                                                          << "12.5";
    QTest::newRow("Text3 takes at most 4 characters") << "Text3"
                                                      << "" << QList<int>{} << "123456"
                                                      << "1234";
    QTest::newRow("Backspace into Text4 changes nothing")
        << "Text4"
        << "1000" << QList<int>{Qt::Key_End, Qt::Key_Backspace} << ""
        << "1000";
    QTest::newRow("Delete still erases in Text4") << "Text4"
                                                  << "1000" << QList<int>{Qt::Key_Home, Qt::Key_Delete} << ""
                                                  << "000";
    QTest::newRow("arrows still move in Text5") << "Text5"
                                                << "50" << QList<int>{Qt::Key_End, Qt::Key_Left} << "7"
                                                << "570";
    QTest::newRow("minus, plus, blank and comma into Text5 discarded") << "Text5"
                                                                       << "" << QList<int>{} << "-+ ,9"
                                                                       << "9";
    // Editing shortcuts type no character: a paste can still bring in any text; the set command copes.
    QTest::newRow("Ctrl+A Ctrl+V pastes 1,5x into Text3")
        << "Text3"
        << "10.0"
        << QList<int>{(Qt::ControlModifier | Qt::Key_A).toCombined(),
                      (Qt::ControlModifier | Qt::Key_V).toCombined()}
        << ""
        << "1,5x";
    QTest::newRow("Ctrl+A then 7 overtypes Text4")
        << "Text4"
        << "1000" << QList<int>{(Qt::ControlModifier | Qt::Key_A).toCombined()} << "7"
        << "7";
    QTest::newRow("Ctrl+A Ctrl+X cuts Text5") << "Text5"
                                              << "50"
                                              << QList<int>{(Qt::ControlModifier | Qt::Key_A).toCombined(),
                                                            (Qt::ControlModifier | Qt::Key_X).toCombined()}
                                              << ""
                                              << "";
    QTest::newRow("Ctrl+Z undoes the cut in Text5")
        << "Text5"
        << "50"
        << QList<int>{(Qt::ControlModifier | Qt::Key_A).toCombined(),
                      (Qt::ControlModifier | Qt::Key_X).toCombined(),
                      (Qt::ControlModifier | Qt::Key_Z).toCombined()}
        << ""
        << "50";
    QTest::newRow("Text6 has no filter") << "Text6"
                                         << "" << QList<int>{} << "a/-1"
                                         << "a/-1";
}

void tst_frmmain::keyFilter() {
    QFETCH(QString, field);
    QFETCH(QString, initial);
    QFETCH(QList<int>, keys);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    Start();
    auto* edit = W<QLineEdit>(field.toLatin1().constData());
    edit->setText(initial);
    edit->setFocus();

    QGuiApplication::clipboard()->setText(QStringLiteral("1,5x"));

    for (int key : keys) {
        const QKeyCombination combination = QKeyCombination::fromCombined(key);
        QTest::keyClick(edit, combination.key(), combination.keyboardModifiers());
    }
    QTest::keyClicks(edit, typed);

    QCOMPARE(edit->text(), expected);
}

void tst_frmmain::typingLimits_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");  // after typing 12345678 into the emptied field

    const QList<std::pair<const char*, const char*>> rows{
        {"Text3", "1234"},    {"Text4", "123456"}, {"Text5", "123"},      {"Text6", "123456"},
        {"Text7", "123456"},  {"Text8", "123456"}, {"Text9", "123456"},   {"Text10", "123456"},
        {"Text11", "123456"}, {"Text12", "1"},     {"Text13", "12345678"}};
    for (const auto& [field, expected] : rows) {
        QTest::newRow(qPrintable(
            QStringLiteral("%1 takes %2 of 12345678").arg(QLatin1String(field)).arg(qstrlen(expected))))
            << field << expected;
    }
}

void tst_frmmain::typingLimits() {
    QFETCH(QString, field);
    QFETCH(QString, expected);
    Start();
    auto* edit = W<QLineEdit>(field.toLatin1().constData());
    edit->clear();
    edit->setFocus();

    QTest::keyClicks(edit, QStringLiteral("12345678"));
    QCOMPARE(edit->text(), expected);
    // The refused keys leave the undo history as Qt's own length limit does: one undo takes the typing back.
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(edit->text(), QString());
}

void tst_frmmain::typingLimitOnEveryPath_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");

    // Text6 holds 12 (room for four more), takes composed text and has no character filter.
    QTest::newRow("paste (the context menu's) of 345678 -> 123456") << "paste"
                                                                    << "123456";
    QTest::newRow("drop of 345678 at the end -> 123456") << "drop"
                                                         << "123456";
    QTest::newRow("input method commits 345678 -> 123456") << "input method"
                                                           << "123456";
    QTest::newRow("assistive tool inserts 345678 -> 123456") << "insertText"
                                                             << "123456";
    QTest::newRow("assistive tool replaces 12 by 34567890 -> 345678") << "replaceText"
                                                                      << "345678";
    QTest::newRow("setText of 12345678 from outside the panel -> 123456") << "setText"
                                                                          << "123456";
}

void tst_frmmain::typingLimitOnEveryPath() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    Start();
    auto* edit = W<QLineEdit>("Text6");
    edit->setText(QStringLiteral("12"));
    edit->setFocus();
    edit->end(false);
    const QString more = QStringLiteral("345678");

    if (path == QLatin1String("paste")) {
        QGuiApplication::clipboard()->setText(more);
        edit->paste();
    } else if (path == QLatin1String("drop")) {
        QMimeData mime;
        mime.setText(more);
        // The field's text is right-aligned: its end is at the right edge.
        const QPoint end(edit->width() - 2, edit->height() / 2);
        QDragEnterEvent enter(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(end, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        QVERIFY(drop.isAccepted());
    } else if (path == QLatin1String("input method")) {
        QVERIFY(edit->testAttribute(Qt::WA_InputMethodEnabled));
        QInputMethodEvent compose(QString(), {});
        compose.setCommitString(more);
        QApplication::sendEvent(edit, &compose);
    } else if (path == QLatin1String("insertText") || path == QLatin1String("replaceText")) {
        QAccessibleEditableTextInterface* text =
            QAccessible::queryAccessibleInterface(edit)->editableTextInterface();
        QVERIFY(text);
        if (path == QLatin1String("insertText"))
            text->insertText(2, more);
        else
            text->replaceText(0, 2, QStringLiteral("34567890"));
    } else {
        edit->setText(QStringLiteral("12345678"));
    }

    QCOMPARE(edit->text(), expected);
}

void tst_frmmain::readBackWiderThanTheLimit_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QByteArray>("reply");  // the start registers with the ones named changed
    QTest::addColumn<QString>("shown");     // what the read-back shows, whole
    QTest::addColumn<QString>("clamped");   // what the next set command makes of it
    QTest::addColumn<QByteArray>("set");    // the set command's frame

    // Replies and frames built from the named registers with a separate CRC-16/MODBUS routine (python).
    QTest::newRow("register 0 = 1000: Text3 (4) shows 100.0; the set writes 240")
        << "Text3"
        << Bytes(
               "01 03 1C 03 E8 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 88 8E")
        << "100.0"
        << "24.0"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 F0 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 15 C7");
    QTest::newRow("registers 1/2 = 16/1000: Text4 (6) shows 1049576; the set writes 2, 18928")
        << "Text4"
        << Bytes(
               "01 03 1C 00 64 00 10 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 27 78")
        << "1049576"
        << "150000"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 02 49 F0 00 32 00 00 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 D7 76");
    QTest::newRow("register 3 = 1000: Text5 (3) shows 1000; the set writes 100")
        << "Text5"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 03 E8 00 00 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 69 CF")
        << "1000"
        << "100"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 64 00 00 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 E2 19");
    // 65535 is the widest any register gets: in Text6 … Text11 it fills the limit exactly.
    QTest::newRow("register 4 = 65535: Text6 (6) shows 65.535; the set writes 60000")
        << "Text6"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 FF FF 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 57 F6")
        << "65.535"
        << "60.000"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 EA 60 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 87 AF");
    QTest::newRow("register 5 = 65535: Text7 (6) shows 65.535; the set writes 60000")
        << "Text7"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 FF FF 00 0A 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 24 AB")
        << "65.535"
        << "60.000"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 EA 60 "
               "00 0A 00 32 01 F4 01 90 00 32 00 01 00 01 9E 9D");
    QTest::newRow("register 6 = 65535: Text8 (6) shows 65.535; the set writes 60000")
        << "Text8"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A FF FF 00 32 "
               "01 F4 01 90 00 32 00 01 00 01 00 00 47 1A")
        << "65.535"
        << "60.000"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "EA 60 00 32 01 F4 01 90 00 32 00 01 00 01 C9 1D");
    QTest::newRow("register 7 = 65535: Text9 (6) shows 65535; the set writes 60000")
        << "Text9"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A FF FF "
               "01 F4 01 90 00 32 00 01 00 01 00 00 9E 5E")
        << "65535"
        << "60000"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A EA 60 01 F4 01 90 00 32 00 01 00 01 2B C2");
    QTest::newRow("register 8 = 65535: Text10 (6) shows 655.35; the set writes 1000")
        << "Text10"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "FF FF 01 90 00 32 00 01 00 01 00 00 FC 1F")
        << "655.35"
        << "10.00"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A 00 32 03 E8 01 90 00 32 00 01 00 01 82 97");
    QTest::newRow("register 9 = 65535: Text11 (6) shows 655.35; the set writes 2000")
        << "Text11"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "01 F4 FF FF 00 32 00 01 00 01 00 00 FE 29")
        << "655.35"
        << "20.00"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A 00 32 01 F4 07 D0 00 32 00 01 00 01 7A 73");
    QTest::newRow("register 11 = 10: Text12 (1) shows 10; the set writes 4")
        << "Text12"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 00 0A 00 01 00 00 D6 2C")
        << "10"
        << "4"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 04 00 01 AB 9C");
    QTest::newRow("register 11 = 65535: Text12 (1) shows 65535; the set writes 4")
        << "Text12"
        << Bytes(
               "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
               "01 F4 01 90 00 32 FF FF 00 01 00 00 4E 36")
        << "65535"
        << "4"
        << Bytes(
               "01 10 00 00 00 0D 1A 00 64 00 00 03 E8 00 32 00 00 00 0A "
               "00 0A 00 32 01 F4 01 90 00 32 00 04 00 01 AB 9C");
}

void tst_frmmain::readBackWiderThanTheLimit() {
    QFETCH(QString, field);
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    QFETCH(QString, clamped);
    QFETCH(QByteArray, set);
    Start();
    OpenPort();
    port_->onWrite = [&](const QByteArray& frame) {
        port_->Deliver(frame.at(1) == 0x03 ? reply : Bytes("01 10 00 00 00 0D 01 CC"));
    };
    const qsizetype at = FieldNames.indexOf(field);

    Click("Command3");
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
    QStringList expected = StartTexts;
    expected[at] = shown;
    QCOMPARE(FieldTexts(), expected);

    Click("Command2");
    QCOMPARE(port_->written.last(), set);
    expected[at] = clamped;
    QCOMPARE(FieldTexts(), expected);
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
}

void tst_frmmain::editingAWideReadBack_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    const int selectAll = (Qt::ControlModifier | Qt::Key_A).toCombined();
    const int paste = (Qt::ControlModifier | Qt::Key_V).toCombined();
    const int undo = (Qt::ControlModifier | Qt::Key_Z).toCombined();
    const int redo = (Qt::ControlModifier | Qt::ShiftModifier | Qt::Key_Z).toCombined();
    const int selectRight = (Qt::ShiftModifier | Qt::Key_Right).toCombined();
    // Text4 shows the read-back 1049576, one digit past its limit of 6; the clipboard holds 123456789.
    QTest::newRow("a digit typed at the end adds nothing") << QList<int>{Qt::Key_End} << "9"
                                                           << "1049576";
    QTest::newRow("Delete shortens it: 049576") << QList<int>{Qt::Key_Home, Qt::Key_Delete} << ""
                                                << "049576";
    QTest::newRow("overtyping a digit removes it and adds nothing: 049576")
        << QList<int>{Qt::Key_Home, selectRight} << "2"
        << "049576";
    QTest::newRow("select all, type 7: 7") << QList<int>{selectAll} << "7"
                                           << "7";
    QTest::newRow("select all, paste 123456789: 123456") << QList<int>{selectAll, paste} << ""
                                                         << "123456";
    QTest::newRow("paste at the end adds nothing") << QList<int>{Qt::Key_End, paste} << ""
                                                   << "1049576";
    QTest::newRow("select all, Delete, undo: 1049576 whole again")
        << QList<int>{selectAll, Qt::Key_Delete, undo} << ""
        << "1049576";
    QTest::newRow("Delete, undo, redo: 049576") << QList<int>{Qt::Key_Home, Qt::Key_Delete, undo, redo} << ""
                                                << "049576";
    // The removal the limit left of an overtyping is an edit of its own: undo brings the read-back back.
    QTest::newRow("select the 4, type 3, undo: 1049576 whole again")
        << QList<int>{Qt::Key_Home, Qt::Key_Right, Qt::Key_Right, selectRight, Qt::Key_3, undo} << ""
        << "1049576";
    // Enter asks the limit whether the text is acceptable: a question, not an edit to cut.
    QTest::newRow("select all, then Enter: 1049576 whole") << QList<int>{selectAll} << ""
                                                           << "1049576";
    QTest::newRow("select all, paste 123456789, undo: 1049576 whole again")
        << QList<int>{selectAll, paste, undo} << ""
        << "1049576";
}

void tst_frmmain::editingAWideReadBack() {
    QFETCH(QList<int>, keys);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    Start();
    OpenPort();
    const QByteArray reply = Bytes(
        "01 03 1C 00 64 00 10 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
        "01 F4 01 90 00 32 00 01 00 01 00 00 27 78");
    port_->onWrite = [&](const QByteArray&) { port_->Deliver(reply); };
    Click("Command3");
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
    auto* edit = W<QLineEdit>("Text4");
    QCOMPARE(edit->text(), QStringLiteral("1049576"));
    QGuiApplication::clipboard()->setText(QStringLiteral("123456789"));
    edit->setFocus();

    for (int key : keys) {
        const QKeyCombination combination = QKeyCombination::fromCombined(key);
        QTest::keyClick(edit, combination.key(), combination.keyboardModifiers());
    }
    QTest::keyClicks(edit, typed);

    QCOMPARE(edit->text(), expected);
    // The limit is a validator, and a line edit whose validator does not accept its text reports no
    // Enter (returnPressed, editingFinished): every text it holds, however long, is accepted.
    QVERIFY(edit->hasAcceptableInput());
    QSignalSpy entered(edit, &QLineEdit::returnPressed);
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(entered.size(), 1);
    QCOMPARE(edit->text(), expected);
}

// An edit is cut as the native control cuts it: the inserted text to the room the limit leaves, at the
// place where it goes, and the rest of the old text as it was. Undo and redo then give the whole texts
// before and after the edit. Expected texts are what a native edit control with the same limit shows.
void tst_frmmain::limitCutsTheInsertedText_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("path");  // paste (Ctrl+V), drop, input method (a commit)
    QTest::addColumn<int>("from");      // the selection's start, or the cursor
    QTest::addColumn<int>("length");    // the selection's length; 0: none
    QTest::addColumn<QString>("inserted");
    QTest::addColumn<QString>("expected");

    QTest::newRow("Text4 (6): 25000.0 pasted over 1000 -> 25000.") << "Text4"
                                                                   << "1000"
                                                                   << "paste" << 0 << 4 << "25000.0"
                                                                   << "25000.";
    QTest::newRow("Text3 (4): 12.50 pasted over 10.0 -> 12.5") << "Text3"
                                                               << "10.0"
                                                               << "paste" << 0 << 4 << "12.50"
                                                               << "12.5";
    QTest::newRow("Text6 (6): 1.23450 pasted over 0.000 -> 1.2345") << "Text6"
                                                                    << "0.000"
                                                                    << "paste" << 0 << 5 << "1.23450"
                                                                    << "1.2345";
    QTest::newRow("Text9 (6): 1234560 pasted over 50 -> 123456") << "Text9"
                                                                 << "50"
                                                                 << "paste" << 0 << 2 << "1234560"
                                                                 << "123456";
    QTest::newRow("Text4: 1234567 pasted over 1000 -> 123456") << "Text4"
                                                               << "1000"
                                                               << "paste" << 0 << 4 << "1234567"
                                                               << "123456";
    QTest::newRow("Text4: 0007 pasted after the 1 of 1000 (shares its start) -> 100000")
        << "Text4"
        << "1000"
        << "paste" << 1 << 0 << "0007"
        << "100000";
    QTest::newRow("Text9: 5012345 pasted before 50 (shares its start) -> 501250")
        << "Text9"
        << "50"
        << "paste" << 0 << 0 << "5012345"
        << "501250";
    QTest::newRow("Text9: 99950 pasted at the end of 50 (shares its end) -> 509995")
        << "Text9"
        << "50"
        << "paste" << 2 << 0 << "99950"
        << "509995";
    QTest::newRow("Text4: 10000 pasted over the middle 00 of 1000 (shares both) -> 110000")
        << "Text4"
        << "1000"
        << "paste" << 1 << 2 << "10000"
        << "110000";
    QTest::newRow("Text6: 345678 dropped before 12 -> 345612") << "Text6"
                                                               << "12"
                                                               << "drop" << 0 << 0 << "345678"
                                                               << "345612";
    QTest::newRow("Text9: 50505 dropped between the 5 and 0 of 50 -> 550500") << "Text9"
                                                                              << "50"
                                                                              << "drop" << 1 << 0 << "50505"
                                                                              << "550500";
    QTest::newRow("Text10: 123 committed before 5.00 -> 125.00") << "Text10"
                                                                 << "5.00"
                                                                 << "input method" << 0 << 0 << "123"
                                                                 << "125.00";
    QTest::newRow("Text11: 4.000 committed over the 4 of 4.00 (shares its end) -> 4.0.00")
        << "Text11"
        << "4.00"
        << "input method" << 0 << 1 << "4.000"
        << "4.0.00";
}

void tst_frmmain::limitCutsTheInsertedText() {
    QFETCH(QString, field);
    QFETCH(QString, old);
    QFETCH(QString, path);
    QFETCH(int, from);
    QFETCH(int, length);
    QFETCH(QString, inserted);
    QFETCH(QString, expected);
    Start();
    auto* edit = W<QLineEdit>(field.toLatin1().constData());
    edit->setText(old);
    edit->setFocus();
    if (length > 0)
        edit->setSelection(from, length);
    else
        edit->setCursorPosition(from);

    if (path == QLatin1String("paste")) {
        QGuiApplication::clipboard()->setText(inserted);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    } else if (path == QLatin1String("drop")) {
        QMimeData mime;
        mime.setText(inserted);
        const QPoint at = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(edit, &drop);
        QVERIFY(drop.isAccepted());
    } else {
        QInputMethodEvent compose(QString(), {});
        compose.setCommitString(inserted);
        QApplication::sendEvent(edit, &compose);
    }
    QCOMPARE(edit->text(), expected);

    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(edit->text(), old);
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(edit->text(), expected);
    // A new edit after the cut one is an undo step of its own.
    edit->setCursorPosition(0);
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(edit->text(), expected);
}

// The issue's fields after Ctrl+A, Ctrl+V over the start value, and what the next "设 置" writes: the
// values a native edit control with the same limits gives.
void tst_frmmain::pastedValueIsWhatIsSet_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("offset");  // of the field's register value in the set frame
    QTest::addColumn<int>("bytes");   // 2, or 4 for the PWM frequency's two registers
    QTest::addColumn<quint32>("value");

    QTest::newRow("PWM Freq 25000.0 -> 25000. -> 25000 Hz") << "Text4"
                                                            << "25000.0"
                                                            << "25000." << 9 << 4 << quint32(25000);
    QTest::newRow("PWM Volt 12.50 -> 12.5 -> 125") << "Text3"
                                                   << "12.50"
                                                   << "12.5" << 7 << 2 << quint32(125);
    QTest::newRow("Pulse DT 1.23450 -> 1.2345 -> 1235") << "Text6"
                                                        << "1.23450"
                                                        << "1.2345" << 15 << 2 << quint32(1235);
    QTest::newRow("Pulse NUM 1234560 -> 123456 -> 60000") << "Text9"
                                                          << "1234560"
                                                          << "123456" << 21 << 2 << quint32(60000);
}

void tst_frmmain::pastedValueIsWhatIsSet() {
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    QFETCH(int, offset);
    QFETCH(int, bytes);
    QFETCH(quint32, value);
    Start();
    OpenPort();
    auto* edit = W<QLineEdit>(field.toLatin1().constData());
    QGuiApplication::clipboard()->setText(pasted);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(edit->text(), shown);

    Click("Command2");
    QCOMPARE(port_->written.size(), 1);
    const QByteArray frame = port_->written.last();
    QCOMPARE(frame.size(), 35);
    quint32 written = 0;
    for (int i = 0; i < bytes; ++i) written = (written << 8) | quint8(frame.at(offset + i));
    QCOMPARE(written, value);
}

// The field's own context menu pastes through the same limit, and its paste is undone whole.
void tst_frmmain::contextMenuPasteIsCutAndUndone() {
    Start();
    auto* edit = W<QLineEdit>("Text4");
    edit->setFocus();
    edit->selectAll();
    QGuiApplication::clipboard()->setText(QStringLiteral("1234567"));
    QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, edit->rect().center(),
                                edit->mapToGlobal(edit->rect().center()));
    QApplication::sendEvent(edit, &menuEvent);
    QMenu* menu = nullptr;
    QTRY_VERIFY((menu = edit->findChild<QMenu*>()) && menu->isVisible());
    QAction* paste = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text().startsWith(QLatin1String("&Paste")))
            paste = action;
    }
    QVERIFY(paste);
    QVERIFY(paste->isEnabled());
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(paste).center());
    QTRY_VERIFY(!menu->isVisible());
    QCOMPARE(edit->text(), QStringLiteral("123456"));
    QVERIFY(edit->isUndoAvailable());
    edit->undo();
    QCOMPARE(edit->text(), QStringLiteral("1000"));
}

// Enter and leaving the field ask the limit whether the text is acceptable: a question, never an edit to
// cut, even for a text wider than the limit that the operator has edited.
void tst_frmmain::enterLeavesAWideText() {
    Start();
    OpenPort();
    // Register 11 = 65535: Text12 (limit 1) shows the read-back whole.
    const QByteArray reply = Bytes(
        "01 03 1C 00 64 00 00 03 E8 00 32 00 00 00 0A 00 0A 00 32 "
        "01 F4 01 90 00 32 FF FF 00 01 00 00 4E 36");
    port_->onWrite = [&](const QByteArray&) { port_->Deliver(reply); };
    Click("Command3");
    QTRY_COMPARE(Text("Message_Show"), ReplyGoodText);
    auto* edit = W<QLineEdit>("Text12");
    QCOMPARE(edit->text(), QStringLiteral("65535"));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QStringLiteral("5535"));
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QSignalSpy entered(edit, &QLineEdit::returnPressed);
    QSignalSpy finished(edit, &QLineEdit::editingFinished);

    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(edit->text(), QStringLiteral("5535"));
    QCOMPARE(entered.size(), 1);
    QCOMPARE(finished.size(), 1);
    W<QLineEdit>("Text13")->setFocus();
    QCOMPARE(edit->text(), QStringLiteral("5535"));
}

void tst_frmmain::comboChoices_data() {
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("action");  // type (and Enter), leave (after typing), down, list, code
    QTest::addColumn<QString>("text");    // typed, or the entry chosen
    QTest::addColumn<bool>("openAfter");
    QTest::addColumn<QString>("device");  // what the port (still open, or opened next) is; empty: none

    const QString com1 = QStringLiteral("/dev/sgpanel-test-com1");
    // The port is open on COM1 at 9600.
    QTest::newRow("Combo1 typed COM2 and Enter: COM2 chosen, the port closes; the next open takes COM2")
        << "Combo1"
        << "type"
        << "COM2" << false << "/dev/sgpanel-test-com2";
    QTest::newRow("Combo1 typed COM2, focus leaves: COM2 chosen, the port closes")
        << "Combo1"
        << "leave"
        << "COM2" << false << "/dev/sgpanel-test-com2";
    QTest::newRow("Combo1 typed COM1, the open entry, and Enter: the port stays open")
        << "Combo1"
        << "type"
        << "COM1" << true << com1;
    QTest::newRow("Combo1 typed COM12 and Enter: no entry, the port closes; the next open finds none")
        << "Combo1"
        << "type"
        << "COM12" << false << "";
    QTest::newRow("Combo1 typed com2 and Enter: entries match exactly, so none") << "Combo1"
                                                                                 << "type"
                                                                                 << "com2" << false << "";
    QTest::newRow("Combo1 typed COM3, focus leaves: COM3 chosen")
        << "Combo1"
        << "leave"
        << "COM3" << false << "/dev/sgpanel-test-com3";
    QTest::newRow("Combo1 Down: COM2 chosen, the port closes") << "Combo1"
                                                               << "down"
                                                               << "" << false << "/dev/sgpanel-test-com2";
    QTest::newRow("Combo1 COM3 chosen from the list: the port closes")
        << "Combo1"
        << "list"
        << "COM3" << false << "/dev/sgpanel-test-com3";
    QTest::newRow("Combo1 COM1, the open entry, chosen from the list: the port stays open")
        << "Combo1"
        << "list"
        << "COM1" << true << com1;
    QTest::newRow("Combo1 COM4 selected by code: the port closes")
        << "Combo1"
        << "code"
        << "COM4" << false << "/dev/sgpanel-test-com4";
    QTest::newRow("Combo2 typed 19200 and Enter raises nothing") << "Combo2"
                                                                 << "type"
                                                                 << "19200" << true << com1;
    QTest::newRow("Combo2 typed 19200, focus leaves, raises nothing") << "Combo2"
                                                                      << "leave"
                                                                      << "19200" << true << com1;
    QTest::newRow("Combo2 next entry chosen closes the port") << "Combo2"
                                                              << "down"
                                                              << "" << false << com1;
    QTest::newRow("Combo2 same entry chosen from the list closes the port") << "Combo2"
                                                                            << "list"
                                                                            << "9600" << false << com1;
}

void tst_frmmain::comboChoices() {
    QFETCH(QString, combo);
    QFETCH(QString, action);
    QFETCH(QString, text);
    QFETCH(bool, openAfter);
    QFETCH(QString, device);
    Start();
    OpenPort();
    QCOMPARE(port_->selected, QStringLiteral("/dev/sgpanel-test-com1"));
    auto* box = W<QComboBox>(combo.toLatin1().constData());
    // Focus changes reach the widgets only in the active window.
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    box->setFocus();

    if (action == QLatin1String("type") || action == QLatin1String("leave")) {
        box->lineEdit()->selectAll();
        QTest::keyClicks(box, text);
        if (action == QLatin1String("type")) {
            QTest::keyClick(box, Qt::Key_Return);
        } else {
            W<QLineEdit>("Text3")->setFocus();
            QTRY_VERIFY(!box->hasFocus());
        }
        // Typed text stays as typed, and is selected only where it names an entry.
        QCOMPARE(box->currentText(), text);
        QCOMPARE(box->currentIndex(), box->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive));
    } else if (action == QLatin1String("down")) {
        QTest::keyClick(box, Qt::Key_Down);
    } else if (action == QLatin1String("list")) {
        // The operator opens the list and picks the entry.
        box->showPopup();
        QAbstractItemView* list = box->view();
        QTRY_VERIFY(list->isVisible());
        list->setCurrentIndex(box->model()->index(box->findText(text), 0));
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_VERIFY(!list->isVisible());
        QCOMPARE(box->currentText(), text);
    } else {
        box->setCurrentIndex(box->findText(text));
    }

    QCOMPARE(port_->IsOpen(), openAfter);
    QCOMPARE(Text("Command1"), openAfter ? QStringLiteral("关闭串口") : QStringLiteral("打开串口"));
    QCOMPARE(W<QLabel>("Shape1")->accessibleDescription(),
             openAfter ? QStringLiteral("open") : QStringLiteral("closed"));
    QVERIFY(boxes_.isEmpty());

    // The port the box names is the one that is open, or the one the next open takes.
    if (!openAfter)
        Click("Command1");
    if (device.isEmpty()) {
        QCOMPARE(BoxTexts(), QStringList{QStringLiteral("串口不存在！")});
        QVERIFY(!port_->IsOpen());
    } else {
        QVERIFY(boxes_.isEmpty());
        QVERIFY(port_->IsOpen());
        QCOMPARE(port_->selected, device);
    }
}

// The port is open on COM1 and "COM2" is typed into the port box when the operator reaches for the
// open/close button: the button does what its caption said when it was pressed.
void tst_frmmain::closeWithATypedPortName_data() {
    QTest::addColumn<bool>("byMouse");
    QTest::addColumn<bool>("openAfter");
    QTest::newRow("pressed while it read 关闭串口: the port stays closed") << true << false;
    QTest::newRow("Tab first shows 打开串口, then Space opens COM2") << false << true;
}

void tst_frmmain::closeWithATypedPortName() {
    QFETCH(bool, byMouse);
    QFETCH(bool, openAfter);
    Start();
    OpenPort();
    auto* box = W<QComboBox>("Combo1");
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    box->setFocus();
    box->lineEdit()->selectAll();
    QTest::keyClicks(box, QStringLiteral("COM2"));
    QVERIFY(port_->IsOpen());

    auto* button = W<QPushButton>("Command1");
    if (byMouse) {
        QTest::mouseClick(button, Qt::LeftButton);
    } else {
        button->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(!box->hasFocus());
        QCOMPARE(Text("Command1"), QStringLiteral("打开串口"));
        QTest::keyClick(button, Qt::Key_Space);
    }
    QCOMPARE(Text("Command1"), openAfter ? QStringLiteral("关闭串口") : QStringLiteral("打开串口"));
    QCOMPARE(port_->IsOpen(), openAfter);
    QVERIFY(boxes_.isEmpty());
    if (openAfter)
        QCOMPARE(port_->selected, QStringLiteral("/dev/sgpanel-test-com2"));

    // The absorbed click is spent: the next one opens the port the box names.
    if (!openAfter) {
        Click("Command1");
        QVERIFY(port_->IsOpen());
        QCOMPARE(port_->selected, QStringLiteral("/dev/sgpanel-test-com2"));
    }
}

void tst_frmmain::portTooltipsFollowTheDevices() {
    Start(true, sgpanel::DescribeComPorts);
    auto* combo = W<QComboBox>("Combo1");
    // The look at the ports runs off the window's thread: its result arrives after the window is up.
    QTRY_VERIFY2_WITH_TIMEOUT(
        combo->itemData(1, Qt::ToolTipRole).toString().contains(QLatin1String("/dev/sgpanel-test-com2")),
        qPrintable(combo->itemData(1, Qt::ToolTipRole).toString()), PortLookBoundMs);
    // The closed box names the device of the remembered entry (COM1) and follows the selection.
    QVERIFY2(combo->toolTip().startsWith(QLatin1String("/dev/sgpanel-test-com1")),
             qPrintable(combo->toolTip()));
    combo->setCurrentIndex(2);
    QVERIFY2(combo->toolTip().startsWith(QLatin1String("/dev/sgpanel-test-com3")),
             qPrintable(combo->toolTip()));
    combo->setCurrentIndex(-1);
    QCOMPARE(combo->toolTip(), QStringLiteral("未选择串口"));
    combo->setCurrentIndex(1);

    // An adapter replugged while the panel runs: opening the list looks again.
    qputenv("SGPANEL_COM2", "/dev/sgpanel-replugged");
    combo->showPopup();
    QTRY_VERIFY2_WITH_TIMEOUT(
        combo->itemData(1, Qt::ToolTipRole).toString().contains(QLatin1String("/dev/sgpanel-replugged")),
        qPrintable(combo->itemData(1, Qt::ToolTipRole).toString()), PortLookBoundMs);
    combo->hidePopup();
    qputenv("SGPANEL_COM2", "/dev/sgpanel-test-com2");
    QVERIFY2(combo->toolTip().startsWith(QLatin1String("/dev/sgpanel-replugged")),
             qPrintable(combo->toolTip()));
}

void tst_frmmain::portLookNeverHoldsTheWindow() {
    // A look at the ports that lasts until the test ends it, as one can where Bluetooth ports are listed;
    // the bound only keeps a failing case from leaving a pool thread stuck.
    // Shared with the looks, which may still run on the pool once this function has returned.
    const auto held = std::make_shared<HeldLook>();
    QSemaphore& release = held->release;
    std::atomic<int>& looks = held->looks;
    std::atomic<bool>& finished = held->finished;
    const auto describe = [held] {
        ++held->looks;
        held->release.tryAcquire(1, 10000);
        held->finished = true;
        QStringList tips;
        for (int n = 1; n <= 9; ++n) tips << QStringLiteral("held look COM%1").arg(n);
        return tips;
    };
    port_ = std::make_unique<FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName, describe);
    window_->SetMessageSink(
        [this](const QString& text, const QString& informative) { boxes_ << qMakePair(text, informative); });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    // The first look starts after the window is shown, and is still held.
    QTRY_COMPARE_WITH_TIMEOUT(looks.load(), 1, PortLookBoundMs);
    auto* combo = W<QComboBox>("Combo1");
    combo->showPopup();
    combo->hidePopup();
    QCOMPARE(combo->toolTip(), QStringLiteral("COM1：正在查找设备…"));
    // The probe resolves the device afresh, not from the look: a device pinned a moment ago is opened.
    qputenv("SGPANEL_COM1", "/dev/sgpanel-plugged-just-now");
    Click("Command1");
    qputenv("SGPANEL_COM1", "/dev/sgpanel-test-com1");
    const bool heldThroughout = !finished.load();
    const QVariant tipWhileHeld = combo->itemData(0, Qt::ToolTipRole);
    release.release(2);

    QVERIFY(heldThroughout);
    QVERIFY(!tipWhileHeld.isValid());
    QCOMPARE(port_->selected, QStringLiteral("/dev/sgpanel-plugged-just-now"));
    QVERIFY(port_->IsOpen());
    QVERIFY(boxes_.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(combo->itemData(8, Qt::ToolTipRole).toString(),
                              QStringLiteral("held look COM9"), PortLookBoundMs);
    QTRY_COMPARE_WITH_TIMEOUT(combo->toolTip(), QStringLiteral("held look COM1"), PortLookBoundMs);
    // Start-up, the list opening and the open each asked; asks during a running look share one more.
    QTRY_COMPARE_WITH_TIMEOUT(looks.load(), 2, PortLookBoundMs);
}

void tst_frmmain::firstLookWaitsForTheFirstPaint_data() {
    QTest::addColumn<bool>("onScreen");
    QTest::newRow("painted: after its first paint") << true;
    QTest::newRow("shown but never painted: soon after showing all the same") << false;
}

// The look's thread takes nothing from building and painting the window; a window never painted still
// gets its tooltips.
void tst_frmmain::firstLookWaitsForTheFirstPaint() {
    QFETCH(bool, onScreen);
    PaintWatch watch;
    std::atomic<bool> paintedAtLook{false};
    std::atomic<int> looks{0};
    const auto describe = [&] {
        paintedAtLook = watch.painted.load();
        ++looks;
        return QStringList{};
    };
    port_ = std::make_unique<FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName, describe);
    window_->installEventFilter(&watch);
    // Without updates the window gets no paint, as one minimised or on a desktop out of sight.
    window_->setUpdatesEnabled(onScreen);
    // On X the first paint waits for the server to expose the window, and the event loop runs meanwhile;
    // offscreen paints as it shows, so the loop runs first here.
    QCoreApplication::processEvents();
    window_->show();
    QTRY_COMPARE(looks.load(), 1);
    QCOMPARE(paintedAtLook.load(), onScreen);
    QCOMPARE(watch.painted.load(), onScreen);
    window_->removeEventFilter(&watch);
}

// A look at the ports that lands while the operator types in the port box changes the tooltips only: the
// typed text, its selection, the selected entry and the port that Enter then opens stay the operator's.
void tst_frmmain::portLookLeavesTheTypedPort() {
    // A slow look, as where many Bluetooth ports are listed: it lasts until the test lets it end.
    // Shared with the looks: the open below asks for one more, which runs once this function has returned.
    const auto held = std::make_shared<HeldLook>();
    QSemaphore& release = held->release;
    std::atomic<int>& looks = held->looks;
    const auto describe = [held] {
        ++held->looks;
        held->release.tryAcquire(1, 10000);
        QStringList tips;
        for (int n = 1; n <= 9; ++n) tips << QStringLiteral("slow look COM%1").arg(n);
        return tips;
    };
    port_ = std::make_unique<FakePort>();
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName, describe);
    window_->SetMessageSink(
        [this](const QString& text, const QString& informative) { boxes_ << qMakePair(text, informative); });
    // A failing check must not leave a look waiting on this function's semaphore.
    const auto finishLooks = qScopeGuard([&] {
        release.release(9);
        window_.reset();
    });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QTRY_COMPARE(looks.load(), 1);
    auto* combo = W<QComboBox>("Combo1");
    QCOMPARE(combo->currentIndex(), 0);
    combo->setFocus();
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo, QStringLiteral("COM5"));
    combo->lineEdit()->setSelection(3, 1);
    QSignalSpy chosen(combo, &QComboBox::currentIndexChanged);

    release.release(9);
    QTRY_COMPARE(combo->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("slow look COM1"));
    QCOMPARE(combo->itemData(4, Qt::ToolTipRole).toString(), QStringLiteral("slow look COM5"));
    QCOMPARE(combo->lineEdit()->text(), QStringLiteral("COM5"));
    QCOMPARE(combo->lineEdit()->selectedText(), QStringLiteral("5"));
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(chosen.size(), 0);
    QVERIFY(!port_->IsOpen());

    QTest::keyClick(combo, Qt::Key_End);
    QTest::keyClick(combo, Qt::Key_Return);
    Click("Command1");
    QVERIFY(port_->IsOpen());
    QCOMPARE(port_->selected, QStringLiteral("/dev/sgpanel-test-com5"));
    QVERIFY(boxes_.isEmpty());
}

void tst_frmmain::permissionCommandOnOneLine() {
    const QString command = QStringLiteral("sudo adduser $USER dialout");
    port_ = std::make_unique<FakePort>();
    port_->openScript = {sgpanel::OpenOutcome{
        sgpanel::OpenFailure::Other,
        QStringLiteral("Permission denied. The device belongs to the group \"dialout\": add your account to "
                       "it, then log out and in again:\n") +
            command}};
    window_ = std::make_unique<frmmain>(port_.get(), nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->show();
    int labelWidth = 0;
    int commandWidth = -1;
    QString informative;
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        answer.stop();
        informative = box->informativeText();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            labelWidth = label->contentsRect().width();
            commandWidth = label->fontMetrics().horizontalAdvance(command);
        }
        box->accept();
    });
    answer.start(10);

    Click("Command1");

    QVERIFY2(informative.endsWith(QLatin1Char('\n') + command), qPrintable(informative));
    QVERIFY2(informative.startsWith(QLatin1String("/dev/sgpanel-test-com1: ")), qPrintable(informative));
    QVERIFY2(commandWidth > 0 && labelWidth >= commandWidth,
             qPrintable(QStringLiteral("label %1 px, command %2 px").arg(labelWidth).arg(commandWidth)));
}

void tst_frmmain::shopAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("opens");

    QTest::newRow("https address opens") << "https://shop.example.com" << true;
    QTest::newRow("http address with path opens") << "http://shop.example.com/sg?id=3" << true;
    QTest::newRow("file address refused") << "file:///etc/passwd" << false;
    QTest::newRow("program path refused") << "/usr/bin/xterm" << false;
    QTest::newRow("javascript refused") << "javascript:alert(1)" << false;
    QTest::newRow("https without host refused") << "https://" << false;
    QTest::newRow("empty refused") << "" << false;
}

void tst_frmmain::shopAddress() {
    QFETCH(QString, address);
    QFETCH(bool, opens);
    QCOMPARE(sgpanel::IsShopAddress(QUrl(address)), opens);
}

void tst_frmmain::shopLink() {
    Start();
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "Open");
    auto* caption = W<QLabel>("Label9");
    auto* address = W<QLabel>("Label30");

    // "工作模式:" is a plain caption; clicking it opens nothing.
    QTest::mouseClick(caption, Qt::LeftButton);
    QVERIFY(catcher.opened.isEmpty());
    QVERIFY(!caption->testAttribute(Qt::WA_SetCursor));
    QVERIFY(caption->toolTip().isEmpty());
    // Neither the right button nor a press dragged off the address is a click on it.
    QTest::mouseClick(address, Qt::RightButton);
    QTest::mousePress(address, Qt::LeftButton);
    QTest::mouseRelease(address, Qt::LeftButton, {}, QPoint(address->width() + 20, address->height() / 2));
    QVERIFY(catcher.opened.isEmpty());
    // The shown address is the link.
    QTest::mouseClick(address, Qt::LeftButton);

    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(address->text(), QStringLiteral("https://shop.example.com"));
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl(address->text())});
    QCOMPARE(address->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(address->toolTip(), address->text());
    // Assistive tools read a tooltip as the description: the address, and nothing on the caption.
    QAccessible::setActive(true);
    QCOMPARE(QAccessible::queryAccessibleInterface(address)->text(QAccessible::Description), address->text());
    QVERIFY(QAccessible::queryAccessibleInterface(caption)->text(QAccessible::Description).isEmpty());
}

void tst_frmmain::closingWritesSettings_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("COM3 at 9600 -> 3 CR LF 9600 CR LF") << 2 << "9600" << QByteArray("3\r\n9600\r\n");
    QTest::newRow("typed baud text stored as shown") << 0 << "19200x" << QByteArray("1\r\n19200x\r\n");
    QTest::newRow("no entry selected -> 0") << -1 << "4800" << QByteArray("0\r\n4800\r\n");
    // The box shows pasted lines as one; the file keeps them so, and stays the panel's own.
    QTest::newRow("pasted 9600, 19200, 38400 lines -> one line")
        << 0 << "9600\n19200\n38400" << QByteArray("1\r\n9600 19200 38400\r\n");
}

void tst_frmmain::closingWritesSettings() {
    QFETCH(int, port);
    QFETCH(QString, baud);
    QFETCH(QByteArray, expected);
    Start();
    W<QComboBox>("Combo1")->setCurrentIndex(port);
    W<QComboBox>("Combo2")->setEditText(baud);

    QVERIFY(window_->close());

    QFile file(QStringLiteral("com.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), expected);
}

void tst_frmmain::closingWithUnwritableSettings_data() {
    QTest::addColumn<QString>("what");
    QTest::addColumn<QByteArray>("says");  // the one line on stderr, after "sgpanel: " and before the path

    QTest::newRow("com.txt made a folder while the panel ran -> left alone, said on stderr")
        << "folder" << QByteArray("");
    QTest::newRow("com.txt and its folder read-only -> old content intact, said on stderr")
        << "read-only" << QByteArray("the port settings were not saved to ");
}

void tst_frmmain::closingWithUnwritableSettings() {
    QFETCH(QString, what);
    QFETCH(QByteArray, says);
    if (what == QLatin1String("read-only") && ::geteuid() == 0) {
        // Root writes into a read-only file and folder alike: the case runs again as an unprivileged user.
        const auto run = sgpanel::test::RunCurrentRowAsNobody(
            QStringLiteral("tst_frmmain"), QStringLiteral("closingWithUnwritableSettings"));
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
        return;
    }
    Start();
    // A choice made in this run, so a file written anyway would differ from the old one.
    W<QComboBox>("Combo1")->setCurrentIndex(2);
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("com.txt"));
    const QByteArray folder = QFile::encodeName(QDir::currentPath());
    if (what == QLatin1String("folder")) {
        QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkdir(path));
    } else {
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0444), 0);
        QCOMPARE(::chmod(folder.constData(), 0555), 0);
    }

    StderrCapture capture;
    const bool closed = window_->close();
    const QByteArray err = capture.Take();
    ::chmod(folder.constData(), 0700);

    QVERIFY(closed);
    QVERIFY(!window_->isVisible());
    // One line on stderr says why the port and baud rate will not be remembered, naming the file.
    QList<QByteArray> lines;
    for (const QByteArray& line : err.split('\n')) {
        if (line.startsWith("sgpanel: "))
            lines << line;
    }
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("sgpanel: " + says + QFile::encodeName(path) + ' '), lines[0].constData());
    if (what == QLatin1String("folder")) {
        QVERIFY2(lines[0].contains("is not the panel's settings file"), lines[0].constData());
        QVERIFY(QFileInfo(path).isDir());
    } else {
        QVERIFY2(lines[0].endsWith("; the file keeps its old content"), lines[0].constData());
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("1\r\n9600\r\n"));
    }
}

void tst_frmmain::messageBoxFace() {
    Start(false);
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::Information;
    QMessageBox::StandardButtons buttons;
    bool modal = false;
    // The box runs its own event loop; answer it from there once it is up.
    QTimer answer;
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        answer.stop();
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        modal = box->isModal();
        box->accept();
    });
    answer.start(10);

    Click("Command3");

    QCOMPARE(text, PortClosedText);
    QCOMPARE(title, QStringLiteral("信号发生器"));
    QCOMPARE(icon, QMessageBox::NoIcon);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(modal);
}

void tst_frmmain::accessibility_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("caption");  // the label that names it to assistive tools
    QTest::newRow("Combo1 labelled 串口号") << "Combo1" << QStringLiteral("串口号");
    QTest::newRow("Combo_Addr_2 labelled Slave ID") << "Combo_Addr_2" << QStringLiteral("Slave ID");
    QTest::newRow("Combo_Addr_0 labelled 模块地址:") << "Combo_Addr_0" << QStringLiteral("模块地址:");
    QTest::newRow("Text3 labelled by its range") << "Text3" << QStringLiteral("PWM Volt(1.0-24.0V):");
    QTest::newRow("Text13 labelled by its range") << "Text13" << QStringLiteral("正弦波频率(1-1005HZ):");
    QTest::newRow("Text1_0 labelled Send:") << "Text1_0" << QStringLiteral("Send:");
    QTest::newRow("Message_Show labelled Mess:") << "Message_Show" << QStringLiteral("Mess:");
    QTest::newRow("Command5 labelled 输出状态:") << "Command5" << QStringLiteral("输出状态:");
}

void tst_frmmain::accessibility() {
    QFETCH(QString, control);
    QFETCH(QString, caption);
    Start();
    QAccessible::setActive(true);
    // The window presents itself as a window, not as a filler inside one.
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(window_.get());
    QVERIFY(window);
    QCOMPARE(window->role(), QAccessible::Window);

    QWidget* widget = W<QWidget>(control.toLatin1().constData());
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(iface);
    QStringList labels;
    for (const auto& [other, relation] : iface->relations(QAccessible::Label))
        labels << other->text(QAccessible::Name);
    QVERIFY2(labels.contains(caption), qPrintable(labels.join(QLatin1String(" | "))));

    // Qt names a combo box after its text; its edit carries the box's own name.
    if (auto* combo = qobject_cast<QComboBox*>(widget); combo && combo->isEditable())
        QCOMPARE(combo->lineEdit()->accessibleName(), control);
    // Separators are named for themselves, not after the group they stand in.
    for (const char* line : {"Line1", "Line2", "Line3"})
        QCOMPARE(QAccessible::queryAccessibleInterface(W<QWidget>(line))->text(QAccessible::Name),
                 QString::fromLatin1(line));
}

QTEST_MAIN(tst_frmmain)
#include "tst_frmmain.moc"
