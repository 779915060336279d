// The real window, offscreen, through the real QSerialPort on a pseudo-terminal, on a bus where other
// units talk: a peer written here from the Modbus rules plays the module at unit 1 and, as a script asks,
// puts another unit's frame behind its answers, a noise byte in front of them, or another unit's traffic
// on the line every few milliseconds. Whatever comes, the lamp shows what the module's output holds, and
// a true answer reads "通讯数据正常！". Checksums from a CRC-16/MODBUS written here from the Modbus rules.

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "files/port_settings_file.h"
#include "frmmain/frmmain.h"
#include "pty_ends.h"
#include "quick_look.h"

using sgpanel::frmmain;
using namespace std::chrono_literals;

namespace {

const QString ReplyGoodText = QStringLiteral("通讯数据正常！");
const QString ReplyBadText = QStringLiteral("通讯数据错误！");

using Bytes = std::vector<std::uint8_t>;

// CRC-16/MODBUS: polynomial 0xA001 reflected, start 0xFFFF, low byte first on the wire.
Bytes Sealed(Bytes frame) {
    std::uint16_t crc = 0xFFFF;
    for (const std::uint8_t b : frame) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

bool SealHolds(const Bytes& frame) {
    if (frame.size() < 4)
        return false;
    return Sealed(Bytes(frame.begin(), frame.end() - 2)) == frame;
}

// What the peer does besides answering as the module.
struct Script {
    bool unit2Behind = false;       // unit 2's frame right behind each answer to a write of one register
    bool noiseInFront = false;      // one noise byte in front of each answer to a write of one register
    std::chrono::milliseconds chatter{0};  // unit 2's frame on the line this often
};

// The module at unit 1 with its fourteen registers, on the master end of the pty.
class BusPeer {
public:
    BusPeer(const Script& script)
        : script_(script), pty_(sgpanel::test::PtyOptions{true, true}) {
        regs_ = {100, 0, 1000, 50, 0, 10, 10, 50, 500, 400, 50, 1, 1, 0};
        if (pty_.Ok())
            thread_ = std::thread([this] { Serve(); });
    }
    ~BusPeer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    bool Ok() const { return pty_.Ok(); }
    QString Path() const { return QString::fromStdString(pty_.Path()); }
    // The module's output register as it stands.
    int Output() {
        std::lock_guard lock(mutex_);
        return regs_[13];
    }

private:
    void Put(const Bytes& bytes) { pty_.Write(bytes); }

    void Serve() {
        Bytes pending;
        auto nextChatter = std::chrono::steady_clock::now() + script_.chatter;
        // Unit 2 answering a read of one register: another master's traffic on the line.
        const Bytes chatter = Sealed({0x02, 0x03, 0x02, 0x00, 0x05});
        while (!stop_) {
            pollfd fd{pty_.Master(), POLLIN, 0};
            ::poll(&fd, 1, 2);
            std::uint8_t chunk[256];
            const ssize_t n = ::read(pty_.Master(), chunk, sizeof chunk);
            if (n > 0)
                pending.insert(pending.end(), chunk, chunk + n);
            Take(pending);
            if (script_.chatter > 0ms && std::chrono::steady_clock::now() >= nextChatter) {
                Put(chatter);
                nextChatter += script_.chatter;
            }
        }
    }

    // Answers every whole request in `pending`.
    void Take(Bytes& pending) {
        while (pending.size() >= 8) {
            std::size_t length = 8;
            if (pending[1] == 0x10) {
                if (pending.size() < 7)
                    return;
                length = 9u + pending[6];
            }
            if (pending.size() < length)
                return;
            const Bytes request(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
            if (request[0] != 1 || !SealHolds(request)) {
                pending.clear();
                continue;
            }
            Answer(request);
        }
    }

    void Answer(const Bytes& request) {
        const int start = request[2] << 8 | request[3];
        const int count = request[4] << 8 | request[5];
        Bytes reply;
        {
            std::lock_guard lock(mutex_);
            if (request[1] == 0x03 && start + count <= 14) {
                reply = {0x01, 0x03, static_cast<std::uint8_t>(2 * count)};
                for (int i = start; i < start + count; ++i) {
                    reply.push_back(static_cast<std::uint8_t>(regs_[i] >> 8));
                    reply.push_back(static_cast<std::uint8_t>(regs_[i] & 0xFF));
                }
                reply = Sealed(reply);
            } else if (request[1] == 0x06 && start < 14) {
                regs_[start] = count;
                reply = request;
            } else if (request[1] == 0x10 && start + count <= 14) {
                for (int i = 0; i < count; ++i) regs_[start + i] = request[7 + 2 * i] << 8 | request[8 + 2 * i];
                reply = Sealed(Bytes(request.begin(), request.begin() + 6));
            }
        }
        // A prompt module: a few milliseconds to answer.
        std::this_thread::sleep_for(3ms);
        Bytes out;
        const bool write = request[1] == 0x06;
        if (write && script_.noiseInFront)
            out.push_back(0x00);
        out.insert(out.end(), reply.begin(), reply.end());
        if (write && script_.unit2Behind) {
            const Bytes unit2 = Sealed({0x02, 0x06, 0x00, 0x0D, 0x00, 0x01});
            out.insert(out.end(), unit2.begin(), unit2.end());
        }
        Put(out);
    }

    Script script_;
    sgpanel::test::Pty pty_;
    std::mutex mutex_;
    std::array<int, 14> regs_{};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

Q_DECLARE_METATYPE(Script)

class tst_e2e_panel_bus : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void lampFollowsTheModule_data();
    void lampFollowsTheModule();

private:
    template <typename T>
    T* Child(const char* name) {
        T* child = window_->findChild<T*>(QString::fromLatin1(name));
        if (child == nullptr)
            qFatal("no control %s", name);
        return child;
    }
    QString Message() { return Child<QPlainTextEdit>("Message_Show")->toPlainText(); }
    QString Tooltip() { return Child<QPlainTextEdit>("Message_Show")->toolTip(); }
    bool LampOn() { return Child<QLabel>("Label15_0")->accessibleDescription() == QLatin1String("on"); }

    std::unique_ptr<QTemporaryDir> dir_;
    QString previousDir_;
    std::unique_ptr<frmmain> window_;
};

void tst_e2e_panel_bus::cleanup() {
    window_.reset();
    if (!previousDir_.isEmpty())
        QDir::setCurrent(previousDir_);
    dir_.reset();
    qunsetenv("SGPANEL_COM1");
}

void tst_e2e_panel_bus::lampFollowsTheModule_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QString>("verdict");  // of every click
    QTest::addColumn<QString>("tooltip");  // a part of the tooltip of every click's verdict

    const QStringList toggles{"Command5", "Command5", "Command5", "Command3", "Command5"};
    QTest::newRow("unit 2's frame behind each answer to OFF/ON")
        << Script{true, false, 0ms} << toggles << ReplyGoodText << "";
    QTest::newRow("unit 2 talking every 40 ms")
        << Script{false, false, 40ms} << QStringList{"Command3", "Command2", "Command5", "Command5", "Command3"}
        << ReplyGoodText << "帧已略过";
    QTest::newRow("unit 2 talking every 250 ms")
        << Script{false, false, 250ms} << QStringList{"Command3", "Command5", "Command5", "Command2"}
        << ReplyGoodText << "";
    // The line is noisy: the verdict stays bad and names the noise, but the module switched.
    QTest::newRow("a noise byte in front of each answer to OFF/ON")
        << Script{false, true, 0ms} << QStringList{"Command5", "Command5", "Command5"} << ReplyBadText
        << "先是 1 字节噪声，然后是模块的完整应答（8 字节）";
}

void tst_e2e_panel_bus::lampFollowsTheModule() {
    QFETCH(Script, script);
    QFETCH(QStringList, clicks);
    QFETCH(QString, verdict);
    QFETCH(QString, tooltip);
    BusPeer peer(script);
    QVERIFY(peer.Ok());

    dir_ = std::make_unique<QTemporaryDir>();
    QFile com(dir_->filePath("com.txt"));
    QVERIFY(com.open(QIODevice::WriteOnly) && com.write("1\r\n9600\r\n") == 9);
    com.close();
    previousDir_ = QDir::currentPath();
    QDir::setCurrent(dir_->path());
    qputenv("SGPANEL_COM1", QFile::encodeName(peer.Path()));
    window_ = std::make_unique<frmmain>(nullptr, nullptr, sgpanel::PortSettingsFileName,
                                        sgpanel::test::QuickPortLook);
    window_->SetMessageSink([](const QString& text, const QString&) { qWarning("box: %s", qPrintable(text)); });
    window_->show();
    QTest::mouseClick(Child<QPushButton>("Command1"), Qt::LeftButton);
    QCOMPARE(Child<QPushButton>("Command1")->text(), QStringLiteral("关闭串口"));

    for (const QString& click : clicks) {
        QSignalSpy judged(window_.get(), &frmmain::ExchangeJudged);
        QTest::mouseClick(Child<QPushButton>(click.toLatin1().constData()), Qt::LeftButton);
        QVERIFY(judged.wait(5000));
        const QString what = click + QStringLiteral(": ") + Message() + QStringLiteral(" / ") + Tooltip();
        QVERIFY2(Message() == verdict, qPrintable(what));
        QVERIFY2(Tooltip().contains(tooltip), qPrintable(what));
        // The lamp never contradicts the module's output.
        QVERIFY2(LampOn() == (peer.Output() == 1), qPrintable(what));
    }
    // Every OFF/ON clicked reached the module and switched it.
    QCOMPARE(peer.Output(), int(clicks.count(QStringLiteral("Command5")) % 2));
}

QTEST_MAIN(tst_e2e_panel_bus)
#include "tst_e2e_panel_bus.moc"
