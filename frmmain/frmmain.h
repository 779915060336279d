#pragma once

// The panel's one window: its controls (frmmain.ui), start-up, the character filter, the web-shop link,
// the message boxes and the wiring of the buttons to the link and the command cycle.

#include <chrono>
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "files/port_settings_file.h"
#include "frmmain/command_cycle.h"
#include "frmmain/port_captions.h"
#include "protocol/codec.h"
#include "serial/com_ports.h"
#include "serial/portio.h"
#include "serial/serial_link.h"
#include "serial/traffic_log.h"

class QMenuBar;
class QScrollArea;

namespace Ui {
class frmmain;
}

namespace sgpanel {

class ParameterSets;
class RecordWindow;
class SessionRecord;
struct PanelHooks;

// The web-shop link opens only web addresses: never a file, a program or a custom scheme.
bool IsShopAddress(const QUrl& url);

class frmmain : public QWidget {
    Q_OBJECT
public:
    // port == nullptr: the window makes and owns a DevicePortIo (a serial device, or tcp://HOST:PORT for a
    // serial-device server). Start-up runs in the constructor (reads the port settings file, com.txt in
    // the current directory unless told otherwise); the port stays closed. A settings file that is not
    // the panel's is never written. `describePorts` gives the port list's tooltips off the window's thread
    // (default DescribeComPorts).
    explicit frmmain(PortIo* port = nullptr, QWidget* parent = nullptr,
                     const QString& settingsPath = PortSettingsFileName, ComDescriber describePorts = {});
    ~frmmain() override;

    // Message boxes go to `sink` instead of a modal QMessageBox when set (tests); text is the
    // panel's message, informative the detail line (may be empty).
    void SetMessageSink(std::function<void(const QString& text, const QString& informative)> sink);

    // Every judged exchange from now on is appended to the traffic log at `path` (--log).
    void LogTrafficTo(const QString& path);

    // A slow module's reply is waited for this long after the pause (--reply-window); ReplyWindow unless
    // told.
    void SetReplyWindow(std::chrono::milliseconds window);

    // The record of the session's exchanges, and its window (made when first shown; null before).
    const SessionRecord& Record() const { return *record_; }
    void ShowRecord();
    RecordWindow* RecordShown() const;

signals:
    // After each reply-timer tick, once the fields, the switch and "Mess:" show its outcome.
    void ExchangeJudged(bool accepted);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildFrame();
    void FitToScreen();
    void ShowWhole(const QWidget& control);
    PanelHooks Hooks();
    void StartUp();
    void Wire();

    // The four commands and the tick.
    void Command2Click();
    void Command3Click();
    void Command5Click();
    void Command_OK1Click();
    void Timer1Tick();

    void ClearExchange();
    void Finish(SendResult result, QWidget* addressBox);
    // `near`: the control the box is about, which the box leaves in view.
    void ShowBox(const QString& text, const QString& informative = {}, const QWidget* near = nullptr);
    // "参数设置错误！" about `control`, its caption and what it takes as the detail.
    void RefuseControl(QWidget* control, const QString& takes);
    QString CaptionOf(const QWidget* control) const;
    void ShowClamped(const PanelFields& before, const PanelFields& after);
    void NoteLateBytes();

    PanelFields ReadFields() const;
    void WriteFields(const PanelFields& fields);
    QWidget* FieldWidget(Field field) const;
    void Combo1TextCommitted();
    void RenderOpenState(bool open);
    void RenderOutput();
    void RefreshPortTooltips();
    void StartFirstLook();
    void ShowPortTooltips(const QStringList& tips);
    void RenderPortBoxTooltip();
    void OpenShop();
    void RecordExchange();

    std::unique_ptr<Ui::frmmain> ui;
    QMenuBar* menuBar_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    ParameterSets* sets_ = nullptr;
    std::unique_ptr<PortIo> ownedPort_;
    PortIo* port_;
    QTimer* Timer1;
    std::unique_ptr<SerialLink> link_;
    std::unique_ptr<PortSwitch> ports_;
    std::unique_ptr<CommandCycle> cycle_;
    ComPortScanner* portScanner_;
    QStringList portTips_;     // of COM1 … COM9, from the last look at the system's ports
    bool portLooked_ = false;  // a look at the system's ports was asked for
    bool firstLookPending_ = true;
    std::function<void(const QString&, const QString&)> sink_;
    std::unique_ptr<TrafficLog> trafficLog_;
    SessionRecord* record_;
    QPointer<RecordWindow> recordWindow_;
    // After a verdict, until the next command: bytes that still come are the judged request's, late.
    bool watchingLate_ = false;
    std::size_t bytesAtVerdict_ = 0;
    QElapsedTimer sinceVerdict_;
    QString settingsPath_;
    bool settingsForeignNoticed_ = false;  // stderr already says the settings file is left alone
    bool centred_ = false;
    bool committingText_ = false;  // Combo2 is committing typed text
    // A press on Command1 took the focus off Combo1, and the typed port name it committed has closed the
    // port already: the click that follows is the close the button promised, not an open.
    bool closeClickSpent_ = false;
};

}  // namespace sgpanel
