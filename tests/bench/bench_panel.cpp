// Figures of the panel's own window, measured inside one process (scripts/bench puts them in its table):
//   exchange: read commands against sgsim on a pseudo-terminal through the real port, each timed from
//             the write to the verdict in Message_Show, and the process's CPU time per exchange;
//   portlist: one look at the system's serial ports, and the longest stretch the window's thread is
//             blocked while the port list opens (a heartbeat on the event loop measures it).
// Prints "key=value" lines; asserts nothing about time.
//
// usage: bench_panel exchange SGSIM COUNT | bench_panel portlist COUNT

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QTemporaryDir>
#include <QTimer>

#include "frmmain/frmmain.h"
#include "serial/com_ports.h"
#include "serial/qt_serial_port_io.h"

using namespace sgpanel;

namespace {

// The real port, with the moment of each write noted.
class TimedPort final : public PortIo {
public:
    TimedPort() {
        connect(&inner_, &PortIo::DataArrived, this, &PortIo::DataArrived);
        connect(&inner_, &PortIo::Failed, this, &PortIo::Failed);
        clock_.start();
    }
    void Select(const QString& devicePath) override { inner_.Select(devicePath); }
    bool Configure(const LineSettings& settings, QString* reason) override {
        return inner_.Configure(settings, reason);
    }
    OpenOutcome Open() override { return inner_.Open(); }
    void Close() override { inner_.Close(); }
    bool IsOpen() const override { return inner_.IsOpen(); }
    bool Write(const QByteArray& bytes, QString* reason) override {
        lastWriteNs = clock_.nsecsElapsed();
        return inner_.Write(bytes, reason);
    }
    QByteArray ReadAll() override { return inner_.ReadAll(); }
    QString OpenedDevice() const override { return inner_.OpenedDevice(); }

    qint64 Now() const { return clock_.nsecsElapsed(); }
    qint64 lastWriteNs = -1;

private:
    QtSerialPortIo inner_;
    QElapsedTimer clock_;
};

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// Runs the event loop for `ms`; the loop sleeps while nothing happens, so the process's CPU time is the
// panel's own.
void RunFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int Exchange(const QString& sgsim, int count) {
    QTemporaryDir dir;
    QProcess sim;
    sim.start(sgsim, {QStringLiteral("--pty"), dir.filePath(QStringLiteral("link"))});
    while (!sim.canReadLine() && sim.waitForReadyRead(10000)) {
    }
    if (!sim.canReadLine() || !sim.readLine().startsWith("ready")) {
        std::fprintf(stderr, "bench_panel: sgsim did not start: %s\n",
                     sim.readAllStandardError().constData());
        return 1;
    }
    qputenv("SGPANEL_COM1", dir.filePath(QStringLiteral("link")).toLocal8Bit());
    // com.txt stays in the temporary directory.
    QDir::setCurrent(dir.path());

    TimedPort port;
    frmmain window(&port);
    window.SetMessageSink([](const QString& text, const QString& informative) {
        std::fprintf(stderr, "bench_panel: box %s %s\n", qPrintable(text), qPrintable(informative));
    });
    window.show();
    auto* combo1 = window.findChild<QComboBox*>(QStringLiteral("Combo1"));
    auto* command1 = window.findChild<QPushButton*>(QStringLiteral("Command1"));
    auto* command3 = window.findChild<QPushButton*>(QStringLiteral("Command3"));
    auto* message = window.findChild<QPlainTextEdit*>(QStringLiteral("Message_Show"));
    combo1->setCurrentIndex(0);
    command1->click();
    if (!port.IsOpen()) {
        std::fprintf(stderr, "bench_panel: the port did not open\n");
        return 1;
    }
    qint64 verdictNs = -1;
    QEventLoop wait;
    QTimer giveUp;
    giveUp.setSingleShot(true);
    giveUp.setInterval(5000);
    QObject::connect(&giveUp, &QTimer::timeout, &wait, &QEventLoop::quit);
    QObject::connect(message, &QPlainTextEdit::textChanged, [&] {
        if (!message->toPlainText().isEmpty() && verdictNs < 0) {
            verdictNs = port.Now();
            wait.quit();
        }
    });

    std::vector<double> latencies;
    int good = 0;
    const double cpuBefore = CpuSeconds();
    for (int i = 0; i < count; ++i) {
        verdictNs = -1;
        command3->click();
        if (verdictNs < 0) {
            giveUp.start();
            wait.exec();
            giveUp.stop();
        }
        if (verdictNs < 0) {
            std::fprintf(stderr, "bench_panel: no verdict for exchange %d\n", i);
            return 1;
        }
        latencies.push_back(static_cast<double>(verdictNs - port.lastWriteNs) / 1e6);
        good += message->toPlainText() == QStringLiteral("通讯数据正常！");
    }
    const double cpuMs = (CpuSeconds() - cpuBefore) * 1000.0 / count;
    sim.terminate();
    sim.waitForFinished(5000);
    std::printf("exchanges=%d good=%d\n", count, good);
    std::printf("median_ms=%.2f p99_ms=%.2f max_ms=%.2f cpu_ms=%.3f\n", Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), *std::max_element(latencies.begin(), latencies.end()), cpuMs);
    return 0;
}

// Opens the box's list and reports the longest the thread was kept from its events until the list has
// been up for a while (long enough for a look at the ports to finish and its result to be shown). A
// zero-time timer runs on every pass of the event loop; the longest gap between two of its ticks is the
// longest stall.
double LongestStall(QComboBox* box) {
    QElapsedTimer t;
    double longest = 0;
    qint64 last = 0;
    QTimer heartbeat;
    heartbeat.setInterval(0);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = t.nsecsElapsed();
        longest = std::max(longest, static_cast<double>(now - last) / 1e6);
        last = now;
    });
    t.start();
    heartbeat.start();
    QTimer::singleShot(20, box, [box] { box->showPopup(); });
    RunFor(250);
    heartbeat.stop();
    box->hidePopup();
    RunFor(50);
    return longest;
}

int PortList(int count) {
    std::vector<double> scans;
    for (int i = 0; i < count; ++i) {
        QElapsedTimer t;
        t.start();
        const QStringList tips = DescribeComPorts();
        scans.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        Q_UNUSED(tips);
    }

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    frmmain window;
    window.show();
    auto* combo1 = window.findChild<QComboBox*>(QStringLiteral("Combo1"));
    RunFor(300);  // the start-up's own work settles first

    // The same list in a bare Qt box beside it: what opening a popup costs without the panel's work.
    QWidget plainWindow;
    auto* plain = new QComboBox(&plainWindow);
    plain->setFont(combo1->font());
    plain->setGeometry(combo1->geometry());
    for (int n = 1; n <= 9; ++n) plain->addItem(QStringLiteral("COM%1").arg(n));
    plainWindow.resize(200, 100);
    plainWindow.show();
    RunFor(100);

    std::vector<double> blocked;
    std::vector<double> plainBlocked;
    for (int i = 0; i < count; ++i) {
        // Alternating, so both see the same machine.
        blocked.push_back(LongestStall(combo1));
        plainBlocked.push_back(LongestStall(plain));
    }
    std::printf("scans=%d scan_median_ms=%.2f\n", count, Percentile(scans, 0.5));
    std::printf("opens=%d blocked_median_ms=%.2f blocked_max_ms=%.2f\n", count, Percentile(blocked, 0.5),
                *std::max_element(blocked.begin(), blocked.end()));
    std::printf("plain_median_ms=%.2f plain_max_ms=%.2f\n", Percentile(plainBlocked, 0.5),
                *std::max_element(plainBlocked.begin(), plainBlocked.end()));
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("exchange"))
        return Exchange(args[2], args[3].toInt());
    if (args.size() == 3 && args[1] == QLatin1String("portlist"))
        return PortList(std::max(1, args[2].toInt()));
    std::fprintf(stderr, "usage: bench_panel exchange SGSIM COUNT | bench_panel portlist COUNT\n");
    return 2;
}
