#include "frmmain/frmmain.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "files/port_settings_file.h"
#include "frmmain/build_settings.h"
#include "frmmain/exchange_record.h"
#include "frmmain/input_filter.h"
#include "frmmain/language.h"
#include "frmmain/look.h"
#include "frmmain/panel_words.h"
#include "frmmain/parameter_sets.h"
#include "serial/com_ports.h"
#include "serial/device_port_io.h"
#include "ui_frmmain.h"

namespace sgpanel {

namespace {

// A text of the window in the language the panel runs in (Chinese, the source, unless --lang en).
struct Translated {
    const char* source;
    operator QString() const { return QCoreApplication::translate("sgpanel::frmmain", source); }
};

const Translated PortClosedText{QT_TRANSLATE_NOOP("sgpanel::frmmain", "请先打开串口！")};
const Translated ParameterErrorText{QT_TRANSLATE_NOOP("sgpanel::frmmain", "参数设置错误！")};
const Translated ReplyGoodText{QT_TRANSLATE_NOOP("sgpanel::frmmain", "通讯数据正常！")};
const Translated ReplyBadText{QT_TRANSLATE_NOOP("sgpanel::frmmain", "通讯数据错误！")};
const Translated OpenCaption{QT_TRANSLATE_NOOP("sgpanel::frmmain", "关闭串口")};
const Translated ClosedCaption{QT_TRANSLATE_NOOP("sgpanel::frmmain", "打开串口")};
// The link's notices and the default title of the boxes, translated as they are shown; a text without a
// translation is shown as it came.
[[maybe_unused]] const char* const ShownAsTranslated[] = {
    QT_TRANSLATE_NOOP("sgpanel::frmmain", "串口不存在！"),
    QT_TRANSLATE_NOOP("sgpanel::frmmain", "串口已打开！"), QT_TRANSLATE_NOOP("sgpanel::frmmain", "其它错误"),
    QT_TRANSLATE_NOOP("sgpanel::frmmain", "串口已断开！"),
    QT_TRANSLATE_NOOP("sgpanel::frmmain", "信号发生器")};
// The parity box's entries as the link takes them, whatever language the box shows them in.
const char* const ParityTexts[] = {"无校验", "奇校验", "偶校验"};

// The first look at the ports waits for the window's first paint (see paintEvent); a window shown but not
// painted (minimised, on a desktop out of sight) looks this long after it was shown.
constexpr std::chrono::milliseconds FirstLookAtTheLatest{500ms};

// Room left beside a control the focus brings into view, so that its neighbours show the area goes on.
constexpr int FocusMargin = 50;

const QColor LampGreen(0, 255, 0);
const QColor LampBlack(0, 0, 0);
const QColor LampWhite(255, 255, 255);

QString FromStd(const std::string& s) {
    return QString::fromStdString(s);
}
std::string ToStd(const QString& s) {
    return s.toStdString();
}

// Events on which an editable box commits its typed text.
bool IsTextCommit(const QEvent& event) {
    if (event.type() == QEvent::FocusOut)
        return true;
    if (event.type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent&>(event).key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// Qt presents a plain top-level widget as a filler; the panel's one window is presented as a window
// (an AT-SPI frame), so assistive tools and their scripts find it as they find any application window.
QAccessibleInterface* WindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("sgpanel::frmmain") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

bool IsShopAddress(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

frmmain::frmmain(PortIo* port, QWidget* parent, const QString& settingsPath, ComDescriber describePorts)
    : QWidget(parent), ui(std::make_unique<Ui::frmmain>()), settingsPath_(settingsPath) {
    static const bool windowRoleInstalled = (QAccessible::installFactory(WindowAccessible), true);
    Q_UNUSED(windowRoleInstalled);
    if (!port) {
        ownedPort_ = std::make_unique<DevicePortIo>();
        port = ownedPort_.get();
    }
    port_ = port;

    setFont(WindowFont());
    BuildFrame();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(QIcon(LogoPixmap(64)));

    ui->Label30->setText(QString::fromUtf8(build::ShopUrl));
    ApplyFaces(*this);
    ApplyFrameStyle({ui->Frame1, ui->Frame2, ui->Frame3}, *this);
    ui->Picture1_0->setPixmap(LogoPixmap(38));
    ui->Label15_0->lower();
    // The shown address is the link, with the address as its tooltip; "工作模式:" is a plain caption.
    ui->Label30->setToolTip(ui->Label30->text());
    ui->Label30->setCursor(Qt::PointingHandCursor);
    ui->Label30->installEventFilter(this);
    // Composed (input-method) text would bypass the per-key filter of these three.
    for (QLineEdit* field : {ui->Text3, ui->Text4, ui->Text5})
        field->setAttribute(Qt::WA_InputMethodEnabled, false);
    // A scaled screen (QT_SCALE_FACTOR=1.5) puts the style's one-pixel frame between device pixels, and
    // the viewport's rounded fill covers it on some sides: a plain line of the box's own is whole at every
    // scale.
    for (QPlainTextEdit* box : {ui->Text1_0, ui->Text2, ui->Message_Show}) {
        box->setFrameStyle(QFrame::Box | QFrame::Plain);
        box->setLineWidth(1);
        box->setForegroundRole(QPalette::Mid);
        box->viewport()->setAutoFillBackground(false);
    }
    ui->Combo1->view()->installEventFilter(this);
    // An editable box completes and may choose an entry on Enter; only a real choice may reach the link.
    for (QComboBox* combo : {ui->Combo1, ui->Combo2, ui->Combo_Addr_0, ui->Combo_Addr_2, ui->Combo6}) {
        combo->setCompleter(nullptr);
    }
    // Qt's editable box also reports "activated" when typed text that matches an entry is committed (Enter,
    // leaving the box); in the baud box those commits are typing, not a choice.
    // The box forwards its keys and focus changes to its edit, so both are watched.
    ui->Combo2->installEventFilter(this);
    ui->Combo2->lineEdit()->installEventFilter(this);

    // Qt names a combo box after its text on Linux; the edit inside carries the box's own name, and each
    // caption is the buddy of its control so that the label-for relation ties them.
    for (QComboBox* combo : {ui->Combo1, ui->Combo2, ui->Combo_Addr_0, ui->Combo_Addr_2, ui->Combo6})
        combo->lineEdit()->setAccessibleName(combo->accessibleName());
    const std::pair<QLabel*, QWidget*> buddies[] = {
        {ui->Label1, ui->Combo1},       {ui->Label2, ui->Combo2},       {ui->Label3, ui->Combo3},
        {ui->Label4, ui->Combo4},       {ui->Label5, ui->Combo5},       {ui->Label12, ui->Combo_Addr_2},
        {ui->Label16, ui->Combo6},      {ui->Label6, ui->Combo_Addr_0}, {ui->Label11, ui->Text3},
        {ui->Label10_0, ui->Text4},     {ui->Label19, ui->Text5},       {ui->Label22, ui->Text10},
        {ui->Label10_2, ui->Text11},    {ui->Label23, ui->Text13},      {ui->Label20_1, ui->Text6},
        {ui->Label10_1, ui->Text7},     {ui->Label17, ui->Text8},       {ui->Label21, ui->Text9},
        {ui->Label9, ui->Text12},       {ui->Label13_0, ui->Text1_0},   {ui->Label14, ui->Text2},
        {ui->Label7, ui->Message_Show}, {ui->Label18_3, ui->Command5}};
    for (const auto& [label, control] : buddies) label->setBuddy(control);
    // Without a name of its own a separator takes its group's title and reads like a second group.
    for (QWidget* line : {static_cast<QWidget*>(ui->Line1), static_cast<QWidget*>(ui->Line2),
                          static_cast<QWidget*>(ui->Line3)})
        line->setAccessibleName(line->objectName());

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(ReplyWindow);
    Timer1->setSingleShot(true);
    // A coarse timer may tick up to 5 % early, cutting the reply window short by as much as 8 ms and
    // spreading the verdicts; the window is a fixed span.
    Timer1->setTimerType(Qt::PreciseTimer);

    record_ = new SessionRecord(this);
    portScanner_ = new ComPortScanner(std::move(describePorts), this);
    link_ = std::make_unique<SerialLink>(*port_);
    ports_ = std::make_unique<PortSwitch>(*link_);
    cycle_ = std::make_unique<CommandCycle>(
        *link_, *Timer1, [this](const std::string& s) { ui->Text1_0->setPlainText(FromStd(s)); });
    Wire();
    RenderOpenState(link_->IsOpen());
    RenderOutput();
    StartUp();
    sets_ = new ParameterSets(*menuBar_, Hooks(), this);
    QMenu* view = menuBar_->addMenu(tr("查看"));
    view->setObjectName(QStringLiteral("ViewMenu"));
    QAction* showRecord = view->addAction(tr("通讯记录…"));
    showRecord->setObjectName(QStringLiteral("ShowRecord"));
    showRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    showRecord->setShortcutContext(Qt::WindowShortcut);
    addAction(showRecord);
    connect(showRecord, &QAction::triggered, this, &frmmain::ShowRecord);
    FitToScreen();
}

void frmmain::SetReplyWindow(std::chrono::milliseconds window) {
    cycle_->SetWindow(window);
    Timer1->setInterval(window);
}

RecordWindow* frmmain::RecordShown() const {
    return recordWindow_;
}

void frmmain::ShowRecord() {
    // Made at the first asking: until then the record costs the window nothing but its queue.
    if (!recordWindow_) {
        recordWindow_ = new RecordWindow(*record_, PauseAfterWrite + cycle_->Window(), this);
        recordWindow_->setAttribute(Qt::WA_DeleteOnClose);
        recordWindow_->SetBox([this](const QString& text, const QString& informative) { ShowBox(text, informative); });
    }
    recordWindow_->show();
    recordWindow_->raise();
    recordWindow_->activateWindow();
}

void frmmain::BuildFrame() {
    // The menu bar above the designed area, which keeps its size and its controls' places; the area
    // scrolls where the window would not fit the screen.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    menuBar_ = new QMenuBar(this);
    menuBar_->setObjectName(QStringLiteral("MenuBar"));
    column->setMenuBar(menuBar_);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("DesignedAreaScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The area is a way to reach the controls, not a control: Tab goes from control to control (and the
    // area scrolls the one it reaches into view), never to the area itself.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(false);
    column->addWidget(scroll_);
    auto* designed = new QWidget;
    scroll_->setWidget(designed);
    ui->setupUi(designed);
    designed->setObjectName(QStringLiteral("DesignedArea"));
    designed->setFixedSize(designed->size());
    for (int i = 0; i < ui->Combo3->count() && i < int(std::size(ParityTexts)); ++i)
        ui->Combo3->setItemData(i, QString::fromUtf8(ParityTexts[i]));
    setWindowTitle(designed->windowTitle());
    // Whatever moves the focus (Tab, a caption's shortcut, a command focusing the field it refused) brings
    // the control into view; a control wider than the view shows from its left edge.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // After the area's own step on Tab, which follows the text cursor.
        if (now && scroll_->widget()->isAncestorOf(now))
            QTimer::singleShot(0, now, [this, now] { ShowWhole(*now); });
    });
}

void frmmain::ShowWhole(const QWidget& control) {
    // QScrollArea::ensureWidgetVisible would show a field's text cursor only, which in a right-aligned
    // field may leave most of the field out of view.
    const QRect r(control.mapTo(scroll_->widget(), QPoint(0, 0)), control.size());
    const auto fit = [](QScrollBar* bar, int start, int length, int view) {
        int value = bar->value();
        if (length >= view)
            value = start;
        else if (length + 2 * FocusMargin > view)
            value = start - (view - length) / 2;
        else if (start - FocusMargin < value)
            value = start - FocusMargin;
        else if (start + length + FocusMargin > value + view)
            value = start + length + FocusMargin - view;
        bar->setValue(value);
    };
    fit(scroll_->horizontalScrollBar(), r.x(), r.width(), scroll_->viewport()->width());
    fit(scroll_->verticalScrollBar(), r.y(), r.height(), scroll_->viewport()->height());
}

PanelHooks frmmain::Hooks() {
    PanelHooks hooks;
    hooks.fields = [this] { return ReadFields(); };
    hooks.show = [this](const PanelFields& fields) { WriteFields(fields); };
    hooks.tidy = [this] {
        const NormaliseResult tidied = NormaliseFields(ReadFields());
        WriteFields(tidied.fields);
        if (tidied.failed)
            RefuseControl(FieldWidget(*tidied.failed), RangeWords(*tidied.failed));
        return !tidied.failed;
    };
    // A command that sent its request has started the reply timer.
    hooks.read = [this] {
        Command3Click();
        return Timer1->isActive();
    };
    hooks.set = [this] {
        Command2Click();
        return Timer1->isActive();
    };
    hooks.box = [this](const QString& text, const QString& informative) { ShowBox(text, informative); };
    hooks.caption = [this](std::string_view name) {
        if (const auto field = FieldOfName(name))
            return CaptionOf(FieldWidget(*field));
        if (name == "baud")
            return CaptionOf(ui->Combo6);
        if (name == "output")
            return CaptionOf(ui->Command5);
        return QString();
    };
    return hooks;
}

void frmmain::FitToScreen() {
    QWidget* designed = scroll_->widget();
    QSize want(designed->width(), designed->height() + menuBar_->sizeHint().height());
    const QScreen* s = screen();
    if (!s) {
        setFixedSize(want);
        return;
    }
    // The free area less the window's frame, which is known once the window is shown.
    const QSize frame = isVisible() ? frameGeometry().size() - size() : QSize();
    const QSize room = s->availableGeometry().size() - frame;
    // A scroll bar needed one way takes room the other way, which may then need one too.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
    bool across = want.width() > room.width();
    bool down = want.height() + (across ? bar : 0) > room.height();
    across = want.width() + (down ? bar : 0) > room.width();
    want += QSize(down ? bar : 0, across ? bar : 0);
    setFixedSize(want.boundedTo(room.expandedTo(QSize(1, 1))));
}

frmmain::~frmmain() {
    // QWidget's destructor closes the window and takes the focus from the children after ui and the link
    // are gone, and an edit losing the focus may commit its text and report a choice: the children must
    // stop reporting to this window first.
    for (QObject* child : findChildren<QObject*>()) {
        child->removeEventFilter(this);
        QObject::disconnect(child, nullptr, this, nullptr);
    }
    QObject::disconnect(qApp, nullptr, this, nullptr);
}

void frmmain::SetMessageSink(std::function<void(const QString& text, const QString& informative)> sink) {
    sink_ = std::move(sink);
}

void frmmain::Wire() {
    connect(link_.get(), &SerialLink::OpenChanged, this, &frmmain::RenderOpenState);
    // The open resolved the device afresh; the tooltips follow what it found.
    connect(link_.get(), &SerialLink::OpenChanged, this, &frmmain::RefreshPortTooltips);
    connect(portScanner_, &ComPortScanner::Described, this, &frmmain::ShowPortTooltips);
    connect(ui->Combo1, &QComboBox::currentIndexChanged, this, &frmmain::RenderPortBoxTooltip);
    connect(ports_.get(), &PortSwitch::NoticeRaised, this, [this](const Notice& notice) {
        ShowBox(tr(notice.text.toUtf8().constData()), PanelReason(notice.informative));
    });
    // Every change of the selected port entry is the port choice, however it came about: the list, the arrow
    // keys or the wheel, typed text that Qt matches to an entry, code. SelPort and the entry shown never
    // part, so the port that opens is the one the box names.
    connect(ui->Combo1, &QComboBox::currentIndexChanged, this, [this](int index) {
        const bool wasOpen = link_->IsOpen();
        ports_->PortChoice(index);
        // The focus moves on the press, before the button sees it, so the button still read "关闭串口"
        // when the operator pressed it.
        if (wasOpen && !link_->IsOpen() && QApplication::focusWidget() == ui->Command1 &&
            (QGuiApplication::mouseButtons() & Qt::LeftButton))
            closeClickSpent_ = true;
    });
    // Connected after the box's own handler, which has selected a matching entry by then.
    connect(ui->Combo1->lineEdit(), &QLineEdit::editingFinished, this, &frmmain::Combo1TextCommitted);
    connect(ui->Combo2, &QComboBox::activated, this, [this](int) {
        if (!committingText_)
            ports_->BaudChoice();
    });
    // A press that ends off the button clicks nothing; the flag must not outlive it. The click, when
    // there is one, comes straight after the release, before this runs.
    connect(ui->Command1, &QPushButton::released, this,
            [this] { QTimer::singleShot(0, this, [this] { closeClickSpent_ = false; }); });
    connect(ui->Command1, &QPushButton::clicked, this, [this] {
        if (std::exchange(closeClickSpent_, false))
            return;
        ports_->Toggle(ui->Combo1->currentIndex(),
                       PortTexts{ui->Combo2->currentText(), ui->Combo3->currentData().toString(),
                                 ui->Combo4->currentText(), ui->Combo5->currentText()});
    });
    connect(ui->Command2, &QPushButton::clicked, this, &frmmain::Command2Click);
    connect(ui->Command3, &QPushButton::clicked, this, &frmmain::Command3Click);
    connect(ui->Command5, &QPushButton::clicked, this, &frmmain::Command5Click);
    connect(ui->Command_OK1, &QPushButton::clicked, this, &frmmain::Command_OK1Click);
    connect(Timer1, &QTimer::timeout, this, &frmmain::Timer1Tick);
    connect(link_.get(), &SerialLink::Received, this, &frmmain::NoteLateBytes);
}

void frmmain::StartUp() {
    // 1. The remembered port and baud rate.
    const RememberedPort remembered = ReadPortSettingsFile(settingsPath_);
    if (remembered.IsForeign()) {
        std::fprintf(stderr, "%s\n",
                     qPrintable(ForeignSettingsNotice(settingsPath_, remembered.foreignReason)));
        settingsForeignNoticed_ = true;
    }
    const QString portText = QStringLiteral("COM") + remembered.line1;
    ui->Combo1->setEditText(portText);
    // The list's highlighted entry must be the remembered rate, or opening the list and pressing Enter
    // would choose 4800.
    if (const int baudIndex = ui->Combo2->findText(remembered.line2); baudIndex >= 0) {
        ui->Combo2->setCurrentIndex(baudIndex);
    } else {
        ui->Combo2->setCurrentIndex(-1);
        ui->Combo2->setEditText(remembered.line2);
    }
    // 2. Parity, data bits and stop bits are fixed at 8N1.
    ui->Combo3->setCurrentIndex(ui->Combo3->findData(QString::fromUtf8(ParityTexts[0])));
    ui->Combo4->setCurrentIndex(ui->Combo4->findText(QStringLiteral("8")));
    ui->Combo5->setCurrentIndex(ui->Combo5->findText(QStringLiteral("1")));
    // 3. Device baud rate: list entry 1.
    ui->Combo6->setCurrentIndex(1);
    // 4. Selecting the remembered entry is a port choice; the entry's own text replaces "COM" + line 1.
    ui->Combo1->setCurrentIndex(remembered.portIndex);
    if (remembered.portIndex < 0)
        ui->Combo1->setEditText(portText);
    // The box opens on entry 0, whose selection changes nothing and so raises no choice of its own.
    ports_->PortChoice(remembered.portIndex);
    // 5, 6. The address lists, both showing "1".
    // One insertion per list: 509 single ones each notify the box and its model.
    QStringList addresses;
    addresses.reserve(255);
    for (int a = 1; a <= 255; ++a) addresses << QString::number(a);
    ui->Combo_Addr_2->addItems(addresses);
    addresses.removeLast();
    ui->Combo_Addr_0->addItems(addresses);
    ui->Combo_Addr_0->setCurrentIndex(0);
    ui->Combo_Addr_2->setCurrentIndex(0);
    // 7. Input limits; Text13 has none. They limit the operator's typing only. The character filter of
    // Text3, Text4 and Text5 goes with their limit, which must see a key before the field does.
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        auto* edit = static_cast<QLineEdit*>(FieldWidget(field));
        if (MaxInputLength[i] > 0)
            new InputLimit(edit, MaxInputLength[i],
                           field == Field::PwmVolt || field == Field::PwmFreq || field == Field::PwmDuty);
    }
    // 8. Start defaults.
    cycle_->State().fields = ApplyStartDefaults(ReadFields());
    WriteFields(cycle_->State().fields);
}

QWidget* frmmain::FieldWidget(Field field) const {
    switch (field) {
        case Field::PwmVolt:
            return ui->Text3;
        case Field::PwmFreq:
            return ui->Text4;
        case Field::PwmDuty:
            return ui->Text5;
        case Field::PulseDt:
            return ui->Text6;
        case Field::PulseHt:
            return ui->Text7;
        case Field::PulseLt:
            return ui->Text8;
        case Field::PulseNum:
            return ui->Text9;
        case Field::VoltSource:
            return ui->Text10;
        case Field::CurrSource:
            return ui->Text11;
        case Field::WorkMode:
            return ui->Text12;
        case Field::SineFreq:
            return ui->Text13;
    }
    return ui->Text3;
}

PanelFields frmmain::ReadFields() const {
    PanelFields fields;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto f = static_cast<Field>(i);
        fields[f] = ToStd(static_cast<QLineEdit*>(FieldWidget(f))->text());
    }
    fields.baud = ToStd(ui->Combo6->currentText());
    return fields;
}

void frmmain::WriteFields(const PanelFields& fields) {
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto f = static_cast<Field>(i);
        auto* edit = static_cast<QLineEdit*>(FieldWidget(f));
        const QString text = FromStd(fields[f]);
        // A read-back may be wider than the field's typing limit (1049576 Hz in Text4): it is the module's
        // state, shown whole, and clamped by the next set command.
        if (edit->text() != text)
            WriteWhole(edit, text);
    }
    const QString combo6 = FromStd(fields.baud);
    if (ui->Combo6->currentText() != combo6) {
        const int index = ui->Combo6->findText(combo6);
        if (index >= 0)
            ui->Combo6->setCurrentIndex(index);
        else
            ui->Combo6->setEditText(combo6);
    }
}

void frmmain::Combo1TextCommitted() {
    const int index = ui->Combo1->currentIndex();
    const QString typed = ui->Combo1->currentText();
    if (index >= 0 && ui->Combo1->itemText(index) == typed)
        return;
    // Typed text that names no entry selects none, so the next open finds no port ("串口不存在！") instead of
    // opening the entry the box showed before the typing.
    ui->Combo1->setCurrentIndex(-1);
    ui->Combo1->setEditText(typed);
}

void frmmain::RenderOpenState(bool open) {
    ui->Command1->setText(open ? OpenCaption : ClosedCaption);
    ui->Shape1->setPixmap(LampPixmap(ui->Shape1->size(), open ? LampGreen : LampBlack));
    ui->Shape1->setAccessibleDescription(open ? QStringLiteral("open") : QStringLiteral("closed"));
}

void frmmain::RenderOutput() {
    const std::int16_t out = cycle_->State().OutState;
    ui->Command5->setText(FromStd(std::string(OutputCaption(out))));
    QPalette palette = ui->Label15_0->palette();
    palette.setColor(QPalette::Window, OutputLampOn(out) ? LampGreen : LampWhite);
    ui->Label15_0->setPalette(palette);
    ui->Label15_0->setAccessibleDescription(OutputLampOn(out) ? QStringLiteral("on") : QStringLiteral("off"));
}

void frmmain::RefreshPortTooltips() {
    portLooked_ = true;
    portScanner_->Refresh();
    RenderPortBoxTooltip();
}

void frmmain::ShowPortTooltips(const QStringList& tips) {
    portTips_ = tips;
    {
        // The box answers any change of its selected entry's data by putting that entry's text back into
        // its edit, over what the operator is typing. A tooltip is fetched from the model when it is shown
        // and changes nothing drawn, so the model tells no one.
        const QSignalBlocker quiet(ui->Combo1->model());
        for (int i = 0; i < ui->Combo1->count(); ++i)
            ui->Combo1->setItemData(i, PanelReason(tips.value(i)), Qt::ToolTipRole);
    }
    RenderPortBoxTooltip();
}

void frmmain::RenderPortBoxTooltip() {
    // The closed box tells which device its entry opens, as the open list does for every entry.
    const int index = ui->Combo1->currentIndex();
    if (index < 0)
        ui->Combo1->setToolTip(PanelReason(QStringLiteral("No COM port is selected")));
    else if (index < portTips_.size())
        ui->Combo1->setToolTip(PanelReason(portTips_.at(index)));
    else
        ui->Combo1->setToolTip(
            portLooked_ ? PanelReason(QStringLiteral("COM%1: looking for the device…").arg(index + 1)) : QString());
}

void frmmain::ClearExchange() {
    // Bytes from now on belong to the next request.
    watchingLate_ = false;
    ui->Label_Clamped->clear();
    ui->Label_Clamped->setToolTip(QString());
    for (std::size_t i = 0; i < FieldCount; ++i) FieldWidget(static_cast<Field>(i))->setToolTip(QString());
    ui->Message_Show->clear();
    ui->Message_Show->setToolTip(QString());
    cycle_->ClearExchange();
    ui->Text1_0->clear();
    ui->Text2->clear();
}

void frmmain::Command2Click() {
    ClearExchange();
    const PanelFields before = ReadFields();
    const SetPreparation prepared = cycle_->PrepareSet(before);
    WriteFields(cycle_->State().fields);
    ShowClamped(before, cycle_->State().fields);
    if (prepared.failed) {
        RefuseControl(FieldWidget(*prepared.failed), RangeWords(*prepared.failed));
        return;
    }
    if (prepared.baudUnlisted) {
        RefuseControl(ui->Combo6, BaudListWords());
        return;
    }
    Finish(cycle_->SendSet(ToStd(ui->Combo_Addr_2->currentText())), ui->Combo_Addr_2);
}

void frmmain::Command3Click() {
    ClearExchange();
    Finish(cycle_->SendRead(ToStd(ui->Combo_Addr_2->currentText())), ui->Combo_Addr_2);
}

void frmmain::Command5Click() {
    ClearExchange();
    Finish(cycle_->SendOutput(ToStd(ui->Combo_Addr_2->currentText())), ui->Combo_Addr_2);
}

void frmmain::Command_OK1Click() {
    ClearExchange();
    Finish(cycle_->SendAddressChange(ToStd(ui->Combo_Addr_0->currentText())), ui->Combo_Addr_0);
}

void frmmain::Finish(SendResult result, QWidget* addressBox) {
    switch (result) {
        case SendResult::Sent:
        case SendResult::WriteRefused:  // the link has closed and told the operator
            return;
        case SendResult::PortClosed:
            ShowBox(PortClosedText);
            return;
        case SendResult::NoAddress:
        case SendResult::BadRequest:
            RefuseControl(addressBox, AddressRangeWords());
            return;
    }
}

QString frmmain::CaptionOf(const QWidget* control) const {
    for (const QLabel* label : findChildren<QLabel*>()) {
        if (label->buddy() == control) {
            QString caption = label->text().trimmed();
            while (caption.endsWith(QLatin1Char(':')) || caption.endsWith(QChar(0xFF1A)))
                caption.chop(1);
            return caption;
        }
    }
    return control->accessibleName();
}

void frmmain::RefuseControl(QWidget* control, const QString& takes) {
    // The design's message, with the detail that says which box it is and what it takes; the box stands
    // clear of the control, which has the focus for the correction.
    control->setFocus();
    ShowWhole(*control);
    ShowBox(ParameterErrorText, CaptionOf(control) + QStringLiteral(": ") + takes, control);
}

void frmmain::ShowClamped(const PanelFields& before, const PanelFields& after) {
    // A number outside its field's range was pulled into it: the operator sees which, and from what.
    QStringList notes;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto f = static_cast<Field>(i);
        if (before[f].empty() || !ReadNumber(before[f]) || WithinRange(f, before[f]))
            continue;
        const QString note = CaptionOf(FieldWidget(f)) + QStringLiteral(": ") + FromStd(before[f]) +
                             QStringLiteral(" → ") + FromStd(after[f]);
        notes << note;
        FieldWidget(f)->setToolTip(tr("已拉回范围内：%1").arg(note));
    }
    if (notes.isEmpty())
        return;
    const QString text = tr("已拉回范围内：") + notes.join(QStringLiteral("；"));
    ui->Label_Clamped->setText(text);
    ui->Label_Clamped->setToolTip(text);
}

void frmmain::LogTrafficTo(const QString& path) {
    trafficLog_ = std::make_unique<TrafficLog>(path, QStringLiteral("sgpanel"));
}

void frmmain::RecordExchange() {
    // The engine made the records: the request's, and the read of register 13 that settled a copy, as an
    // exchange of its own. The --log file and the session's record take the same ones.
    for (const TrafficRecord& r : cycle_->Records()) {
        if (trafficLog_)
            trafficLog_->Record(r);
        record_->Append(RecordEntry{r, r.verdict == QLatin1String("good"), PanelReason(r.why), std::nullopt,
                                    std::nullopt});
    }
}

void frmmain::NoteLateBytes() {
    if (!watchingLate_ || link_->ReceBytes().size() <= bytesAtVerdict_)
        return;
    watchingLate_ = false;
    const auto afterWrite = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now() - link_->WrittenAt());
    record_->MarkLastLate(afterWrite, std::chrono::milliseconds(sinceVerdict_.elapsed()));
}

void frmmain::Timer1Tick() {
    // The read-back keeps what the operator typed into the fields a short reply does not cover.
    cycle_->State().fields = ReadFields();
    const TickResult result = cycle_->Tick();
    if (result == TickResult::Confirming)
        return;
    const bool accepted = result == TickResult::Good;
    RecordExchange();
    watchingLate_ = true;
    bytesAtVerdict_ = link_->ReceBytes().size();
    sinceVerdict_.start();
    const auto judged = qScopeGuard([&] { emit ExchangeJudged(accepted); });
    if (!accepted) {
        ui->Message_Show->setPlainText(ReplyBadText);
        // The two texts stay as they are; what came, and why it is no reply, stands beside them, with
        // what to check.
        const std::string came = AppendHex({}, cycle_->Received());
        QString tip = PanelReason(cycle_->Why()) + QLatin1Char('\n') + tr("收到：") +
                      (came.empty() ? tr("（无）") : FromStd(came).trimmed());
        if (const QString advice = AdviceFor(cycle_->Verdict().verdict.fault); !advice.isEmpty())
            tip += QLatin1Char('\n') + advice;
        ui->Message_Show->setToolTip(tip);
        // The switch and its lamp show what the module answered, whatever else came around it.
        RenderOutput();
        return;
    }
    ui->Text2->setPlainText(FromStd(cycle_->ReplyStr()));
    WriteFields(cycle_->State().fields);
    RenderOutput();
    // A good read shows the module's values; a good set has given the module the fields' values.
    const std::string_view command = cycle_->Command();
    if (command == "read" || command == "set")
        ui->Label_NotRead->hide();
    ui->Message_Show->setPlainText(ReplyGoodText);
    // Other units' frames that came meanwhile decided nothing; they are named all the same.
    QStringList tip;
    if (const std::string aside = cycle_->Aside(); !aside.empty())
        tip << PanelReason(aside);
    // The module now answers at its new address: the next command goes there.
    if (const std::optional<std::uint8_t> moved = cycle_->ConfirmedAddress(); command == "address" && moved) {
        const QString address = QString::number(*moved);
        if (const int index = ui->Combo_Addr_2->findText(address); index >= 0)
            ui->Combo_Addr_2->setCurrentIndex(index);
        else
            ui->Combo_Addr_2->setEditText(address);
        tip.prepend(tr("模块已在新地址 %1 上应答，“%2”已改为 %1。").arg(address, CaptionOf(ui->Combo_Addr_2)));
    }
    ui->Message_Show->setToolTip(tip.join(QLatin1Char('\n')));
}

void frmmain::ShowBox(const QString& text, const QString& informative, const QWidget* near) {
    if (sink_) {
        sink_(text, informative);
        return;
    }
    CompleteLanguage();
    QMessageBox box(this);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.setWindowTitle(tr(build::AppTitle));
    box.setIcon(QMessageBox::NoIcon);
    box.setText(text);
    if (!informative.isEmpty())
        box.setInformativeText(informative);
    box.setStandardButtons(QMessageBox::Ok);
    // No icon at all: some styles put one on the OK button too.
    box.button(QMessageBox::Ok)->setIcon(QIcon());
    if (near && near->isVisible()) {
        // Centred over the window the box would cover the field it is about.
        box.adjustSize();
        const QRect control(near->mapToGlobal(QPoint(0, 0)), near->size());
        const QScreen* s = near->screen();
        box.move(BoxBeside(control, box.size(), s ? s->availableGeometry() : QRect(QPoint(0, 0), control.bottomRight() * 2)));
    }
    box.exec();
}

void frmmain::OpenShop() {
    const QUrl url(QString::fromUtf8(build::ShopUrl), QUrl::StrictMode);
    // The browser is asked through the desktop's URL handler, never a shell; a failed launch changes nothing.
    if (IsShopAddress(url))
        QDesktopServices::openUrl(url);
}

bool frmmain::eventFilter(QObject* watched, QEvent* event) {
    const bool baudBox = watched == ui->Combo2 || watched == ui->Combo2->lineEdit();
    if (baudBox && !committingText_ && IsTextCommit(*event)) {
        // The edit handles the event here, inside the guard, so that the box's "activated" arriving from
        // it is recognised as typing.
        const QScopedValueRollback guard(committingText_, true);
        return watched->event(event);
    }
    if (watched == ui->Combo1->view() && event->type() == QEvent::Show) {
        // Adapters come and go while the panel runs: describe what is there now.
        RefreshPortTooltips();
    } else if (watched == ui->Label30 && event->type() == QEvent::MouseButtonRelease) {
        // A click: pressed and released on the address (a press dragged off it is no click).
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && ui->Label30->rect().contains(mouse->position().toPoint()))
            OpenShop();
    }
    return QWidget::eventFilter(watched, event);
}

void frmmain::closeEvent(QCloseEvent* event) {
    // Written whatever the reason for closing; a file that cannot be written does not keep the panel open.
    // Looked at again first: a file of that name may have been put there while the panel ran.
    if (const RememberedPort now = ReadPortSettingsFile(settingsPath_); now.IsForeign()) {
        if (!settingsForeignNoticed_)
            std::fprintf(stderr, "%s\n", qPrintable(ForeignSettingsNotice(settingsPath_, now.foreignReason)));
    } else {
        WritePortSettingsFile(ui->Combo1->currentIndex(), ui->Combo2->currentText(), settingsPath_);
    }
    event->accept();
}

void frmmain::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // The first look at the ports starts once the first paint has gone to the screen, not before: even on
    // a single core its thread then takes nothing from building and painting the window. It is done (tens
    // of milliseconds) before the operator can point at the box, whose tooltip then names the device at
    // once (and so does the box to assistive tools); a tooltip already up does not change when a look
    // started by that pointing arrives.
    if (firstLookPending_)
        QTimer::singleShot(0, this, &frmmain::StartFirstLook);
}

void frmmain::StartFirstLook() {
    if (std::exchange(firstLookPending_, false))
        RefreshPortTooltips();
}

void frmmain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (centred_)
        return;
    centred_ = true;
    QTimer::singleShot(FirstLookAtTheLatest, this, &frmmain::StartFirstLook);
    FitToScreen();
    connect(windowHandle(), &QWindow::screenChanged, this, &frmmain::FitToScreen);
    if (const QScreen* s = screen())
        move(StartPosition(frameGeometry().size(), s->availableGeometry()));
}

}  // namespace sgpanel
