// What the file rule promises at the level of the system calls, which no file's content shows afterwards:
// a JSON line and a file saved whole are synced on the file's own descriptor after they are written and,
// for a save, before the rename that puts them in place (seen by strace, run on this binary in a mode that
// does one write); and a line whose second write fails is cut back only while it is still the file's end,
// so a line another program appended between the two writes stays.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "file_bytes.h"
#include "files/json_lines.h"
#include "files/safe_open.h"

using sgpanel::test::ReadBytes;
using sgpanel::test::WriteBytes;

namespace {

// The second writer: armed on a descriptor, it appends its own line through a descriptor of its own just
// before the second write(2) on that one, past the file-size limit the case set.
int armedFd = -1;
int armedCalls = 0;
QByteArray armedPath;
const char OtherLine[] = "{\"other\":\"program\"}\n";

void AppendAsAnotherWriter() {
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit open = saved;
    open.rlim_cur = open.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &open);
    const int fd = ::open(armedPath.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        ::syscall(SYS_write, fd, OtherLine, sizeof OtherLine - 1);
        ::close(fd);
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
}

}  // namespace

// Every write(2) of this program passes here; only the armed descriptor's second one is met by the other
// writer, and each goes on to the kernel as it came.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (fd == armedFd && ++armedCalls == 2)
        AppendAsAnotherWriter();
    return ::syscall(SYS_write, fd, buffer, count);
}

namespace {

// The modes in which strace runs this binary: one line appended, or one file saved whole.
int RunMode(const QString& mode, const QString& path) {
    if (mode == QLatin1String("--append-line")) {
        sgpanel::JsonLinesFile file(path, 0644, sgpanel::JsonLinesFile::Access::Append);
        return file.Append("{\"sent\":\"01 03 00 00 00 0E C4 0E\"}\n").Done() ? 0 : 1;
    }
    return sgpanel::ReplaceFile(path, "3\r\n9600\r\n", 0644).done ? 0 : 1;
}

// One traced call: its name, the descriptor and the path strace -y gives it, and the whole line.
struct Call {
    QString name;
    int fd = -1;
    QString path;
    QString line;
};

QList<Call> Trace(const QString& file) {
    QList<Call> calls;
    static const QRegularExpression call(QStringLiteral(R"(^(?:\d+\s+)?(\w+)\((?:(\d+)<([^>]*)>)?)"));
    for (const QByteArray& raw : ReadBytes(file).split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QRegularExpressionMatch m = call.match(line);
        if (!m.hasMatch())
            continue;
        calls << Call{m.captured(1), m.captured(2).isEmpty() ? -1 : m.captured(2).toInt(), m.captured(3),
                      line};
    }
    return calls;
}

}  // namespace

class TstFileSyscalls : public QObject {
    Q_OBJECT
private slots:
    void syncedBeforeItCounts_data();
    void syncedBeforeItCounts();
    void aLineAppendedBetweenTheTwoWritesStays();
};

void TstFileSyscalls::syncedBeforeItCounts_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("old");  // a file stands at the name before
    QTest::newRow("a JSON line: write, then fdatasync, on the log's descriptor") << "--append-line" << false;
    QTest::newRow("a first save: write, fdatasync, rename of the temporary file") << "--replace" << false;
    QTest::newRow("a save over an old file: write, fdatasync, rename of the temporary file")
        << "--replace" << true;
}

void TstFileSyscalls::syncedBeforeItCounts() {
    QFETCH(QString, mode);
    QFETCH(bool, old);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(mode == QLatin1String("--append-line") ? QStringLiteral("traffic.jsonl")
                                                                             : QStringLiteral("com.txt"));
    if (old)
        QVERIFY(WriteBytes(path, "1\r\n4800\r\n"));
    const QString trace = dir.filePath(QStringLiteral("trace"));
    QProcess traced;
    // The sanitizer build's leak check cannot run under ptrace; the rest of the suite runs it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + ":detect_leaks=0");
    traced.setProcessEnvironment(env);
    traced.start(strace, {"-f", "-y", "-o", trace, "-e",
                          "trace=write,fsync,fdatasync,sync_file_range,rename,renameat,renameat2",
                          QCoreApplication::applicationFilePath(), mode, path});
    QVERIFY(traced.waitForFinished(60000));
    if (traced.exitCode() != 0 && !QFile::exists(trace))
        QSKIP(qPrintable(QStringLiteral("strace cannot trace a process here: ") +
                         QString::fromUtf8(traced.readAllStandardError())));
    QVERIFY2(traced.exitCode() == 0, traced.readAllStandardError().constData());

    const QList<Call> calls = Trace(trace);
    // The file written: the log itself, or the save's temporary file beside the name.
    const QString name = QFileInfo(path).fileName();
    const QRegularExpression temporary(QStringLiteral("^%1/\\.%2\\.sgpanel-[A-Za-z0-9]{6}$")
                                           .arg(QRegularExpression::escape(QFileInfo(path).absolutePath()),
                                                QRegularExpression::escape(name)));
    qsizetype written = -1;
    for (qsizetype i = 0; i < calls.size() && written < 0; ++i)
        if (calls[i].name == QLatin1String("write") &&
            (mode == QLatin1String("--append-line") ? calls[i].path == QFileInfo(path).absoluteFilePath()
                                                    : temporary.match(calls[i].path).hasMatch()))
            written = i;
    QVERIFY2(written >= 0, qPrintable(ReadBytes(trace)));
    const Call& write = calls[written];
    qsizetype synced = -1;
    for (qsizetype i = written + 1; i < calls.size() && synced < 0; ++i)
        if ((calls[i].name == QLatin1String("fdatasync") || calls[i].name == QLatin1String("fsync")) &&
            calls[i].fd == write.fd && calls[i].path == write.path)
            synced = i;
    QVERIFY2(synced >= 0, qPrintable(QStringLiteral("no sync of %1 after its write:\n").arg(write.path) +
                                     QString::fromUtf8(ReadBytes(trace))));
    // No write to the file after its sync: what was synced is what counts.
    for (qsizetype i = synced + 1; i < calls.size(); ++i)
        QVERIFY2(!(calls[i].name == QLatin1String("write") && calls[i].path == write.path),
                 qPrintable(calls[i].line));
    if (mode == QLatin1String("--replace")) {
        qsizetype renamed = -1;
        const QString from = QStringLiteral("\"%1\"").arg(QFileInfo(write.path).fileName());
        for (qsizetype i = 0; i < calls.size(); ++i)
            if (calls[i].name.startsWith(QLatin1String("rename")) && calls[i].line.contains(from) &&
                calls[i].line.contains(QStringLiteral("\"%1\"").arg(name)))
                renamed = i;
        QVERIFY2(renamed > synced, qPrintable(QString::fromUtf8(ReadBytes(trace))));
        QCOMPARE(ReadBytes(path), QByteArray("3\r\n9600\r\n"));
    }
}

// A line cut short by the file-size limit, and another program's line appended between its two writes:
// the cut that would take the part away back to the line's start would take the other line too, so the
// part stays, said, and the other line is whole at the file's end.
void TstFileSyscalls::aLineAppendedBetweenTheTwoWritesStays() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("traffic.jsonl"));
    const QByteArray before("{\"first\":1}\n");
    QVERIFY(WriteBytes(path, before));
    const std::string line = "{\"sent\":\"01 03 00 00 00 0E C4 0E\"}\n";
    sgpanel::JsonLinesFile file(path, 0644, sgpanel::JsonLinesFile::Access::Append);
    QVERIFY(file.Opened());
    // The limit lets ten bytes of the line through.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(before.size() + 10);
    armedPath = QFile::encodeName(path);
    armedCalls = 0;
    armedFd = file.Descriptor();
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);

    const sgpanel::LineAppended appended = file.Append(line);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    armedFd = -1;
    QCOMPARE(armedCalls, 2);
    QCOMPARE(appended.error, EFBIG);
    QVERIFY(appended.partLeft);
    QCOMPARE(appended.cutError, 0);
    QCOMPARE(ReadBytes(path), before + QByteArray::fromStdString(line.substr(0, 10)) + OtherLine);
}

int main(int argc, char* argv[]) {
    if (argc == 3 && (std::strcmp(argv[1], "--append-line") == 0 || std::strcmp(argv[1], "--replace") == 0))
        return RunMode(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
    QCoreApplication app(argc, argv);
    TstFileSyscalls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_file_syscalls.moc"
