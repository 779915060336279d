// The port settings file com.txt: two CR LF lines, the port number and the baud text. The expected bytes
// are the panel's worked figure (COM3 at 9600 is 33 0D 0A 39 36 30 30 0D 0A).

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "file_bytes.h"
#include "files/port_settings_file.h"
#include "unprivileged_run.h"

using sgpanel::ReadPortSettingsFile;
using sgpanel::RememberedPort;
using sgpanel::WritePortSettingsFile;
using sgpanel::test::ReadBytes;
using sgpanel::test::Stderr;
using sgpanel::test::WriteBytes;

namespace {

const QByteArray Com3At9600 = QByteArray::fromHex("330D0A393630300D0A");

ino_t Inode(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

class TstPortSettingsFile : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void read_data();
    void read();
    void foreign_data();
    void foreign();
    void readWhenNoFileCanBeRead_data();
    void readWhenNoFileCanBeRead();
    void readUnderADecimalCommaLocale_data();
    void readUnderADecimalCommaLocale();
    void write_data();
    void write();
    void roundTripGivesTheSameBytes_data();
    void roundTripGivesTheSameBytes();
    void writtenFileIsReadAsThePanels_data();
    void writtenFileIsReadAsThePanels();
    void writeThatCannotHappen_data();
    void writeThatCannotHappen();
    void fullDiskLeavesTheOldFile();
    void writeAsAnUnprivilegedUser_data();
    void writeAsAnUnprivilegedUser();
    void leftoverOfAnInterruptedSave_data();
    void leftoverOfAnInterruptedSave();
    void symbolicLink_data();
    void symbolicLink();
    void linkPlantedMeanwhile_data();
    void linkPlantedMeanwhile();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QTemporaryDir> locales_;  // a decimal-comma locale built once, for the locale cases
    QString Path() const { return dir_->filePath(QStringLiteral("com.txt")); }
};

void TstPortSettingsFile::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TstPortSettingsFile::cleanup() {
    // A case that closed its directory opens it again, so that it can be removed.
    if (dir_)
        ::chmod(QFile::encodeName(dir_->path()).constData(), 0700);
    dir_.reset();
}

void TstPortSettingsFile::read_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("line1");
    QTest::addColumn<QString>("line2");
    QTest::addColumn<int>("portIndex");

    QTest::newRow("3 / 9600 -> COM3 (index 2), 9600") << Com3At9600 << "3"
                                                      << "9600" << 2;
    QTest::newRow("0 -> no entry") << QByteArray("0\r\n9600\r\n") << "0"
                                   << "9600" << -1;
    QTest::newRow("2.5 -> 1.5 -> index 2") << QByteArray("2.5\r\n9600\r\n") << "2.5"
                                           << "9600" << 2;
    QTest::newRow("3.5 -> 2.5 -> index 2, tie to even") << QByteArray("3.5\r\n9600\r\n") << "3.5"
                                                        << "9600" << 2;
    QTest::newRow("4.5 -> 3.5 -> index 4, tie to even") << QByteArray("4.5\r\n9600\r\n") << "4.5"
                                                        << "9600" << 4;
    QTest::newRow("abc -> no entry") << QByteArray("abc\r\n9600\r\n") << "abc"
                                     << "9600" << -1;
    QTest::newRow("1200 is kept as the baud text") << QByteArray("3\r\n1200\r\n") << "3"
                                                   << "1200" << 2;
    QTest::newRow("blanks before the number are skipped") << QByteArray(" \t7\r\n9600\r\n") << " \t7"
                                                          << "9600" << 6;
    QTest::newRow("number at the start of 7abc -> index 6") << QByteArray("7abc\r\n9600\r\n") << "7abc"
                                                            << "9600" << 6;
    QTest::newRow("9 -> index 8, the last entry") << QByteArray("9\r\n9600\r\n") << "9"
                                                  << "9600" << 8;
    QTest::newRow("10 -> outside the list, no entry") << QByteArray("10\r\n9600\r\n") << "10"
                                                      << "9600" << -1;
    QTest::newRow("-1 -> outside the list, no entry") << QByteArray("-1\r\n9600\r\n") << "-1"
                                                      << "9600" << -1;
    QTest::newRow("70000 -> outside 16 bits, no entry") << QByteArray("70000\r\n9600\r\n") << "70000"
                                                        << "9600" << -1;
    QTest::newRow("LF line ends") << QByteArray("4\n19200\n") << "4"
                                  << "19200" << 3;
    QTest::newRow("no line end after line 2") << QByteArray("3\r\n9600") << "3"
                                              << "9600" << 2;
    QTest::newRow("one line -> baud 9600") << QByteArray("5\r\n") << "5"
                                           << "9600" << 4;
    QTest::newRow("empty file -> 1 / 9600") << QByteArray() << "1"
                                            << "9600" << 0;
    QTest::newRow("a third line is ignored") << QByteArray("2\r\n4800\r\nxyz\r\n") << "2"
                                             << "4800" << 1;
    // An editor's UTF-8 byte-order mark (EF BB BF) is no part of line 1.
    QTest::newRow("byte-order mark, 3 / 19200 -> COM3") << QByteArray(
                                                               "\xEF\xBB\xBF"
                                                               "3\r\n19200\r\n")
                                                        << "3"
                                                        << "19200" << 2;
    QTest::newRow("byte-order mark, 2.5 -> index 2") << QByteArray(
                                                            "\xEF\xBB\xBF"
                                                            "2.5\n9600\n")
                                                     << "2.5"
                                                     << "9600" << 2;
    QTest::newRow("byte-order mark alone -> 1 / 9600") << QByteArray("\xEF\xBB\xBF") << "1"
                                                       << "9600" << 0;
}

void TstPortSettingsFile::read() {
    QFETCH(QByteArray, content);
    QFETCH(QString, line1);
    QFETCH(QString, line2);
    QFETCH(int, portIndex);
    QVERIFY(WriteBytes(Path(), content));

    const RememberedPort remembered = ReadPortSettingsFile(Path());

    QCOMPARE(remembered.line1, line1);
    QCOMPARE(remembered.line2, line2);
    QCOMPARE(remembered.portIndex, portIndex);
}

void TstPortSettingsFile::foreign_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("foreign");

    QTest::newRow("the panel's own 3 / 9600: not foreign") << Com3At9600 << false;
    QTest::newRow("empty file: not foreign") << QByteArray() << false;
    QTest::newRow("LF line ends, no final line end: not foreign") << QByteArray("3\n9600") << false;
    QTest::newRow("empty line 1: not foreign") << QByteArray("\r\n9600\r\n") << false;
    QTest::newRow("2.5 with blanks around: not foreign") << QByteArray(" 2.5\t\r\n9600\r\n") << false;
    QTest::newRow("1e3 is a number: not foreign") << QByteArray("1e3\r\n9600\r\n") << false;
    QTest::newRow("three lines: not foreign") << QByteArray("2\r\n4800\r\n\r\n") << false;
    QTest::newRow("typed Chinese baud text (UTF-8): not foreign")
        << QByteArray("3\r\n\xE6\xB3\xA2\xE7\x89\xB9\r\n") << false;
    QTest::newRow("byte-order mark first: not foreign") << QByteArray(
                                                               "\xEF\xBB\xBF"
                                                               "3\r\n9600\r\n")
                                                        << false;
    QTest::newRow("4096 bytes: not foreign") << QByteArray("3\r\n") + QByteArray(4093, '9') << false;

    QTest::newRow("four lines: foreign") << QByteArray("3\r\n9600\r\n\r\n\r\n") << true;
    QTest::newRow("notes: foreign") << QByteArray("call the supplier\r\nCOM3 9600\r\n") << true;
    QTest::newRow("7abc is no number: foreign") << QByteArray("7abc\r\n9600\r\n") << true;
    QTest::newRow("a lone . is no number: foreign") << QByteArray(".\r\n9600\r\n") << true;
    QTest::newRow("a second byte-order mark: foreign") << QByteArray(
                                                              "\xEF\xBB\xBF\xEF\xBB\xBF"
                                                              "3\r\n")
                                                       << true;
    QTest::newRow("a zero byte: foreign") << QByteArray(
                                                 "3\r\n96\0"
                                                 "00\r\n",
                                                 9)
                                          << true;
    QTest::newRow("UTF-16 with its mark: foreign") << QByteArray(
                                                          "\xFF\xFE"
                                                          "3\0\r\0\n\0",
                                                          8)
                                                   << true;
    QTest::newRow("Latin-1, not UTF-8: foreign") << QByteArray("3\r\nb\xE9\r\n") << true;
    QTest::newRow("an escape byte: foreign") << QByteArray("3\r\n\x1B[0m\r\n") << true;
    QTest::newRow("PNG header: foreign") << QByteArray::fromHex("89504E470D0A1A0A") << true;
    QTest::newRow("4097 bytes: foreign") << QByteArray("3\r\n") + QByteArray(4094, '9') << true;
}

void TstPortSettingsFile::foreign() {
    QFETCH(QByteArray, content);
    QFETCH(bool, foreign);
    QVERIFY(WriteBytes(Path(), content));

    const RememberedPort remembered = ReadPortSettingsFile(Path());

    QVERIFY2(remembered.IsForeign() == foreign, qPrintable(remembered.foreignReason));
    if (foreign) {
        const QString notice = sgpanel::ForeignSettingsNotice(Path(), remembered.foreignReason);
        QVERIFY2(notice.contains(dir_->path()) && notice.contains(remembered.foreignReason),
                 qPrintable(notice));
    }
}

void TstPortSettingsFile::readWhenNoFileCanBeRead_data() {
    QTest::addColumn<QString>("inItsPlace");
    QTest::addColumn<bool>("foreign");
    QTest::newRow("missing file -> 1 / 9600, nothing to keep") << "nothing" << false;
    QTest::newRow("a directory in its place (unreadable) -> 1 / 9600, foreign") << "directory" << true;
    // Opening a FIFO for reading waits for a writer: the start-up would hang here.
    QTest::newRow("a FIFO in its place -> 1 / 9600, without waiting, foreign") << "fifo" << true;
    QTest::newRow("a file this user may not read -> 1 / 9600, foreign") << "unreadable" << true;
}

void TstPortSettingsFile::readWhenNoFileCanBeRead() {
    QFETCH(QString, inItsPlace);
    QFETCH(bool, foreign);
    if (inItsPlace == QLatin1String("directory"))
        QVERIFY(QDir().mkdir(Path()));
    if (inItsPlace == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(Path()).constData(), 0600), 0);
    if (inItsPlace == QLatin1String("unreadable")) {
        if (::geteuid() == 0) {
            // Root reads a file whatever its mode.
            const auto run = sgpanel::test::RunCurrentRowAsNobody(QStringLiteral("TstPortSettingsFile"),
                                                                  QStringLiteral("readWhenNoFileCanBeRead"));
            if (run.skipped)
                QSKIP(qPrintable(run.output));
            QVERIFY2(run.passed, qPrintable(run.output));
            return;
        }
        QVERIFY(WriteBytes(Path(), Com3At9600));
        QVERIFY(QFile::setPermissions(Path(), QFileDevice::WriteOwner));
    }

    const RememberedPort remembered = ReadPortSettingsFile(Path());

    QCOMPARE(remembered.line1, QStringLiteral("1"));
    QCOMPARE(remembered.line2, QStringLiteral("9600"));
    QCOMPARE(remembered.portIndex, 0);
    QVERIFY2(remembered.IsForeign() == foreign, qPrintable(remembered.foreignReason));
}

void TstPortSettingsFile::readUnderADecimalCommaLocale_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("portIndex");
    QTest::newRow("2.5 -> index 2, as under C") << QByteArray("2.5\r\n9600\r\n") << 2;
    QTest::newRow("3.5 -> index 2, as under C") << QByteArray("3.5\r\n9600\r\n") << 2;
    QTest::newRow("7.9 -> index 7, as under C") << QByteArray("7.9\r\n9600\r\n") << 7;
    QTest::newRow("2,5 -> index 1: a comma is no decimal point") << QByteArray("2,5\r\n9600\r\n") << 1;
}

void TstPortSettingsFile::readUnderADecimalCommaLocale() {
    // The panel runs under the desktop's locale (QCoreApplication sets it from LANG), and a German or
    // French desktop writes decimals with a comma. The file's "." must mean the same there.
    QFETCH(QByteArray, content);
    QFETCH(int, portIndex);
    if (!locales_) {
        const QString localedef = QStandardPaths::findExecutable(QStringLiteral("localedef"));
        if (localedef.isEmpty())
            QSKIP("no localedef to build a decimal-comma locale");
        auto dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QProcess build;
        build.start(localedef, {QStringLiteral("-i"), QStringLiteral("de_DE"), QStringLiteral("-f"),
                                QStringLiteral("UTF-8"), dir->filePath(QStringLiteral("de_DE.UTF-8"))});
        QVERIFY(build.waitForFinished(60000));
        if (build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0)
            QSKIP("localedef cannot build de_DE.UTF-8 here (the Debian package locales brings its sources)");
        locales_ = std::move(dir);
    }
    QVERIFY(WriteBytes(Path(), content));
    const QByteArray savedLocpath = qgetenv("LOCPATH");
    const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
    qputenv("LOCPATH", QFile::encodeName(locales_->path()));
    const bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const bool comma = switched && std::strcmp(std::localeconv()->decimal_point, ",") == 0;

    const RememberedPort remembered = ReadPortSettingsFile(Path());

    std::setlocale(LC_ALL, savedLocale.c_str());
    if (savedLocpath.isNull())
        qunsetenv("LOCPATH");
    else
        qputenv("LOCPATH", savedLocpath);
    QVERIFY(switched);
    QVERIFY(comma);
    QCOMPARE(remembered.portIndex, portIndex);
}

void TstPortSettingsFile::write_data() {
    QTest::addColumn<bool>("oldFile");
    QTest::addColumn<int>("selectedIndex");
    QTest::addColumn<QString>("baudText");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("COM3 at 9600, file created") << false << 2 << "9600" << Com3At9600;
    QTest::newRow("COM7 at 115200 replaces the old file")
        << true << 6 << "115200" << QByteArray("7\r\n115200\r\n");
    QTest::newRow("no entry selected -> 0") << true << -1 << "9600" << QByteArray("0\r\n9600\r\n");
    QTest::newRow("typed 1200 is stored") << true << 0 << "1200" << QByteArray("1\r\n1200\r\n");
    QTest::newRow("empty baud box") << true << 1 << "" << QByteArray("2\r\n\r\n");
}

void TstPortSettingsFile::write() {
    QFETCH(bool, oldFile);
    QFETCH(int, selectedIndex);
    QFETCH(QString, baudText);
    QFETCH(QByteArray, bytes);
    if (oldFile)
        QVERIFY(WriteBytes(Path(), QByteArray("9\r\n57600\r\nthe old, longer content\r\n")));

    QVERIFY(WritePortSettingsFile(selectedIndex, baudText, Path()));

    QCOMPARE(ReadBytes(Path()), bytes);
    // A save leaves no temporary file behind.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"com.txt"});
}

void TstPortSettingsFile::roundTripGivesTheSameBytes_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("3 / 9600, the nine bytes") << Com3At9600;
    QTest::newRow("0 / 1200") << QByteArray("0\r\n1200\r\n");
    QTest::newRow("9 / 115200") << QByteArray("9\r\n115200\r\n");
}

void TstPortSettingsFile::roundTripGivesTheSameBytes() {
    QFETCH(QByteArray, content);
    QVERIFY(WriteBytes(Path(), content));

    const RememberedPort remembered = ReadPortSettingsFile(Path());
    QVERIFY(WritePortSettingsFile(remembered.portIndex, remembered.line2, Path()));

    QCOMPARE(ReadBytes(Path()), content);
}

// Whatever the baud box holds, the file written is one the panel reads back as its own, so the port and
// baud rate chosen in the next run are saved too; the baud text is the one line the box showed.
void TstPortSettingsFile::writtenFileIsReadAsThePanels_data() {
    QTest::addColumn<QString>("baudText");
    QTest::addColumn<QString>("line2");

    QTest::newRow("pasted lines 9600 19200 38400 -> one line, blanks between")
        << QStringLiteral("9600\n19200\n38400") << QStringLiteral("9600 19200 38400");
    QTest::newRow("CR LF inside -> two blanks")
        << QStringLiteral("9600\r\n19200") << QStringLiteral("9600  19200");
    QTest::newRow("escape sequence -> its ESC a blank")
        << QStringLiteral("\x1b[31m9600") << QStringLiteral(" [31m9600");
    QTest::newRow("DEL and NUL -> blanks")
        << QStringLiteral("96\x7f") + QChar(0) + QStringLiteral("00") << QStringLiteral("96  00");
    QTest::newRow("Unicode line separator -> a blank")
        << QStringLiteral("9600") + QChar(0x2028) + QStringLiteral("1") << QStringLiteral("9600 1");
    QTest::newRow("tab kept") << QStringLiteral("9600\t") << QStringLiteral("9600\t");
    QTest::newRow("full-width digits kept") << QStringLiteral("１２００") << QStringLiteral("１２００");
    QTest::newRow("5000 digits -> the first 1024")
        << QString(5000, QLatin1Char('9')) << QString(1024, QLatin1Char('9'));
    QTest::newRow("2000 CJK characters -> the first 1024")
        << QString(2000, QChar(0x6CE2)) << QString(1024, QChar(0x6CE2));
}

void TstPortSettingsFile::writtenFileIsReadAsThePanels() {
    QFETCH(QString, baudText);
    QFETCH(QString, line2);

    QVERIFY(WritePortSettingsFile(6, baudText, Path()));

    const RememberedPort remembered = ReadPortSettingsFile(Path());
    QVERIFY2(!remembered.IsForeign(), qPrintable(remembered.foreignReason));
    QCOMPARE(remembered.portIndex, 6);
    QCOMPARE(remembered.line2, line2);
}

void TstPortSettingsFile::writeThatCannotHappen_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("directory vanished") << QStringLiteral("gone/com.txt");
    QTest::newRow("a directory in place of the file") << QStringLiteral("com.txt");
}

void TstPortSettingsFile::writeThatCannotHappen() {
    QFETCH(QString, where);
    const QString path = dir_->filePath(where);
    if (where == QLatin1String("com.txt"))
        QVERIFY(QDir().mkdir(path));

    QVERIFY(!WritePortSettingsFile(2, QStringLiteral("9600"), path));

    QVERIFY(!QFileInfo(path).isFile());
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

void TstPortSettingsFile::fullDiskLeavesTheOldFile() {
    // A file-size limit makes every write past 4 bytes fail as a full disk would; it binds root too.
    const QByteArray old("9\r\n57600\r\n");
    QVERIFY(WriteBytes(Path(), old));
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 4;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tiny), 0);

    const bool written = WritePortSettingsFile(2, QStringLiteral("9600"), Path());

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QVERIFY(!written);
    QCOMPARE(ReadBytes(Path()), old);
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"com.txt"});
}

void TstPortSettingsFile::writeAsAnUnprivilegedUser_data() {
    QTest::addColumn<bool>("directoryWritable");
    QTest::addColumn<int>("fileMode");      // -1: no file
    QTest::addColumn<qint64>("sizeLimit");  // 0: none
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("content");  // afterwards; empty: no file
    QTest::addColumn<QByteArray>("message");  // on stderr; empty: nothing printed
    QTest::addColumn<bool>("sameFile");       // still the same file (inode): written in place

    const QByteArray old("1\r\n9600\r\n");
    const QByteArray fresh("7\r\n115200\r\n");
    QTest::newRow("writable directory -> a new file put in place")
        << true << 0644 << qint64(0) << true << fresh << QByteArray() << false;
    QTest::newRow("writable file, read-only directory -> written in place")
        << false << 0644 << qint64(0) << true << fresh << QByteArray() << true;
    QTest::newRow("read-only file -> old content intact, said on stderr")
        << true << 0444 << qint64(0) << false << old << QByteArray("; the file keeps its old content\n")
        << true;
    QTest::newRow("read-only file, read-only directory -> old content intact, said on stderr")
        << false << 0444 << qint64(0) << false << old << QByteArray("; the file keeps its old content\n")
        << true;
    QTest::newRow("no file, read-only directory -> none made, said on stderr")
        << false << -1 << qint64(0) << false << QByteArray() << QByteArray("; no file was made\n") << false;
    // The limit lets the 9 old bytes through but not the 11 new ones: the write in place fails half-way.
    QTest::newRow("write in place cut short -> old content put back, said on stderr")
        << false << 0644 << qint64(10) << false << old
        << QByteArray("(File too large); the file keeps its old content\n") << true;
}

void TstPortSettingsFile::writeAsAnUnprivilegedUser() {
    QFETCH(bool, directoryWritable);
    QFETCH(int, fileMode);
    QFETCH(qint64, sizeLimit);
    QFETCH(bool, written);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, message);
    QFETCH(bool, sameFile);

    if (::geteuid() == 0) {
        // Root writes into a read-only directory and a read-only file alike: the case runs again as an
        // unprivileged user, from a copy of this binary in a directory that user can reach.
        const auto run = sgpanel::test::RunCurrentRowAsNobody(QStringLiteral("TstPortSettingsFile"),
                                                              QStringLiteral("writeAsAnUnprivilegedUser"));
        if (run.skipped)
            QSKIP(qPrintable(run.output));
        QVERIFY2(run.passed, qPrintable(run.output));
        return;
    }

    const QByteArray old("1\r\n9600\r\n");
    const QByteArray dirName = QFile::encodeName(dir_->path());
    if (fileMode >= 0) {
        QVERIFY(WriteBytes(Path(), old));
        QCOMPARE(::chmod(QFile::encodeName(Path()).constData(), static_cast<mode_t>(fileMode)), 0);
    }
    const ino_t inodeBefore = Inode(Path());
    if (!directoryWritable)
        QCOMPARE(::chmod(dirName.constData(), 0555), 0);
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (sizeLimit > 0) {
        struct rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(sizeLimit);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }

    bool result = false;
    const QByteArray printed =
        Stderr([&] { result = WritePortSettingsFile(6, QStringLiteral("115200"), Path()); });

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(::chmod(dirName.constData(), 0700), 0);
    QCOMPARE(result, written);
    if (content.isEmpty())
        QVERIFY(!QFileInfo::exists(Path()));
    else
        QCOMPARE(ReadBytes(Path()), content);
    QCOMPARE(Inode(Path()) == inodeBefore && inodeBefore != 0, sameFile);
    // Nothing left beside it.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::Files | QDir::Hidden),
             content.isEmpty() ? QStringList{} : QStringList{"com.txt"});
    if (message.isEmpty()) {
        QCOMPARE(printed, QByteArray());
    } else {
        QVERIFY2(
            printed.startsWith("sgpanel: the port settings were not saved to " + QFile::encodeName(Path())),
            printed.constData());
        QVERIFY2(printed.endsWith(message), printed.constData());
        QCOMPARE(printed.count('\n'), 1);
    }
}

// A save killed half-way leaves its temporary file beside com.txt: a dot, the name, ".sgpanel-" and six
// letters or digits. The next save removes such a leftover of the panel's own, and only that: not a fresh
// one (a save going on now), not a link, not another user's, and never a name a user gives a copy of
// their own, however much it looks like a file name and six letters ("com.txt.backup").
void TstPortSettingsFile::leftoverOfAnInterruptedSave_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");  // "old" (an hour old), "fresh", "link" (an hour old), "nobody's"
    QTest::addColumn<bool>("removed");

    QTest::newRow("an hour-old leftover of a save -> removed") << ".com.txt.sgpanel-Ab12Cd"
                                                               << "old" << true;
    QTest::newRow("another hour-old leftover -> removed") << ".com.txt.sgpanel-xyzXYZ"
                                                          << "old" << true;
    QTest::newRow("a fresh one, a save going on now -> kept") << ".com.txt.sgpanel-Zz99Yy"
                                                              << "fresh" << false;
    QTest::newRow("a link of that form -> kept") << ".com.txt.sgpanel-Ll22Kk"
                                                 << "link" << false;
    QTest::newRow("nobody's file of that form -> kept") << ".com.txt.sgpanel-Nb0dy1"
                                                        << "nobody's" << false;
    QTest::newRow("five letters -> kept") << ".com.txt.sgpanel-Ab12C"
                                          << "old" << false;
    QTest::newRow("another file's leftover -> kept") << ".notes.txt.sgpanel-Ab12Cd"
                                                     << "old" << false;
    QTest::newRow("the form without its leading dot -> kept") << "com.txt.sgpanel-Ab12Cd"
                                                              << "old" << false;
    QTest::newRow("the user's com.txt.backup -> kept") << "com.txt.backup"
                                                       << "old" << false;
    QTest::newRow("the user's com.txt.2026v1 -> kept") << "com.txt.2026v1"
                                                       << "old" << false;
    QTest::newRow("the user's com.txt.Ab12Cd -> kept") << "com.txt.Ab12Cd"
                                                       << "old" << false;
    QTest::newRow("the user's com.txt.bak -> kept") << "com.txt.bak"
                                                    << "old" << false;
}

void TstPortSettingsFile::leftoverOfAnInterruptedSave() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    const QString path = dir_->filePath(name);
    const QByteArray encoded = QFile::encodeName(path);
    if (kind == QLatin1String("link")) {
        QVERIFY(WriteBytes(dir_->filePath(QStringLiteral("kept")), "7\r\n11"));
        QCOMPARE(::symlink("kept", encoded.constData()), 0);
    } else {
        QVERIFY(WriteBytes(path, "7\r\n11"));
    }
    if (kind == QLatin1String("nobody's")) {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0)
            QSKIP("only root can give a file to nobody");
        QCOMPARE(::chown(encoded.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (kind != QLatin1String("fresh")) {
        const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, encoded.constData(), hourAgo, AT_SYMLINK_NOFOLLOW), 0);
    }

    QVERIFY(WritePortSettingsFile(2, QStringLiteral("9600"), Path()));

    QCOMPARE(ReadBytes(Path()), Com3At9600);
    struct stat st {};
    QCOMPARE(::lstat(encoded.constData(), &st) != 0, removed);
    if (kind == QLatin1String("link"))
        QCOMPARE(ReadBytes(dir_->filePath(QStringLiteral("kept"))), QByteArray("7\r\n11"));
    else if (!removed)
        QCOMPARE(ReadBytes(path), QByteArray("7\r\n11"));
    // The save itself leaves nothing else behind.
    QStringList entries =
        QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    entries.removeAll(QStringLiteral("kept"));
    entries.sort();
    QStringList expected{QStringLiteral("com.txt")};
    if (!removed)
        expected << name;
    expected.sort();
    QCOMPARE(entries, expected);
}

// com.txt as a symbolic link, read and written by root. In a sticky folder anyone may write to, a link is
// followed only when it belongs to the one who follows it or to the folder's owner (the kernel's
// protected-symlinks rule, applied whatever the machine's setting); a link to nothing is never followed,
// so its target is never made.
void TstPortSettingsFile::symbolicLink_data() {
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("folderIsNobodys");
    QTest::addColumn<bool>("linkIsNobodys");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<bool>("followed");

    QTest::newRow("nobody's link in a sticky world-writable folder -> not followed")
        << 01777 << false << true << true << false;
    QTest::newRow("nobody's link to nothing there -> its target not made")
        << 01777 << false << true << false << false;
    QTest::newRow("own link there -> followed") << 01777 << false << false << true << true;
    QTest::newRow("nobody's link in nobody's sticky folder -> followed")
        << 01777 << true << true << true << true;
    QTest::newRow("nobody's link in a world-writable folder without the sticky bit -> followed")
        << 0777 << false << true << true << true;
    QTest::newRow("nobody's link in a sticky folder others cannot write to -> followed")
        << 01775 << false << true << true << true;
    QTest::newRow("own link to nothing -> its target not made") << 0755 << false << false << false << false;
}

void TstPortSettingsFile::symbolicLink() {
    QFETCH(int, folderMode);
    QFETCH(bool, folderIsNobodys);
    QFETCH(bool, linkIsNobodys);
    QFETCH(bool, targetExists);
    QFETCH(bool, followed);
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0)
        QSKIP("needs root and the user nobody, to give a link to another user");

    const QString shared = dir_->filePath(QStringLiteral("shared"));
    const QString target = dir_->filePath(QStringLiteral("target.txt"));
    const QString link = shared + QStringLiteral("/com.txt");
    QVERIFY(QDir().mkdir(shared));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), static_cast<mode_t>(folderMode)), 0);
    if (folderIsNobodys)
        QCOMPARE(::chown(QFile::encodeName(shared).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    // A file whose first line is a number reads as a settings file.
    const QByteArray old("6\n");
    if (targetExists)
        QVERIFY(WriteBytes(target, old));
    QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    if (linkIsNobodys)
        QCOMPARE(::lchown(QFile::encodeName(link).constData(), nobody->pw_uid, nobody->pw_gid), 0);

    const RememberedPort remembered = ReadPortSettingsFile(link);
    bool written = false;
    const QByteArray printed =
        Stderr([&] { written = WritePortSettingsFile(6, QStringLiteral("115200"), link); });

    QCOMPARE(written, followed);
    QCOMPARE(remembered.IsForeign(), !followed);
    QVERIFY(QFileInfo(link).isSymLink());
    if (followed) {
        QCOMPARE(remembered.portIndex, 5);
        QCOMPARE(ReadBytes(target), QByteArray("7\r\n115200\r\n"));
        QCOMPARE(printed, QByteArray());
        return;
    }
    QVERIFY2(remembered.foreignReason.contains(QLatin1String("symbolic link")),
             qPrintable(remembered.foreignReason));
    if (targetExists)
        QCOMPARE(ReadBytes(target), old);
    else
        QVERIFY(!QFileInfo::exists(target));
    QVERIFY2(printed.startsWith("sgpanel: the port settings were not saved to " + QFile::encodeName(link)),
             printed.constData());
    QVERIFY2(printed.contains("symbolic link"), printed.constData());
    QCOMPARE(printed.count('\n'), 1);
}

// Another user plants a link at com.txt in a shared sticky folder while the panel saves or reads it, so that
// it appears just after the panel has looked and found no link there. It must not be followed all the same:
// a thread swaps the link in and out as fast as it can, and no save may ever write the link's target, no
// read ever take the target for the settings file.
void TstPortSettingsFile::linkPlantedMeanwhile_data() {
    QTest::addColumn<bool>("saving");
    QTest::newRow("save") << true;
    QTest::newRow("read") << false;
}

void TstPortSettingsFile::linkPlantedMeanwhile() {
    QFETCH(bool, saving);
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr || nobody->pw_uid == 0)
        QSKIP("needs root and the user nobody, to give a link to another user");
    const QString shared = dir_->filePath(QStringLiteral("shared"));
    const QString staging = dir_->filePath(QStringLiteral("staging"));
    const QString target = dir_->filePath(QStringLiteral("target.txt"));
    QVERIFY(QDir().mkdir(shared));
    QVERIFY(QDir().mkdir(staging));
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QByteArray old("6\n");
    QVERIFY(WriteBytes(target, old));
    const QByteArray link = QFile::encodeName(shared + QStringLiteral("/com.txt"));
    const QByteArray staged = QFile::encodeName(staging + QStringLiteral("/link"));
    const QByteArray targetName = QFile::encodeName(target);

    std::atomic<bool> stop{false};
    std::atomic<int> planted{0};
    // Made aside and owned by nobody before it is renamed into place, so that it is never a link of the
    // panel's user's own, which the panel rightly follows.
    std::thread planter([&] {
        while (!stop.load()) {
            ::unlink(staged.constData());
            if (::symlink(targetName.constData(), staged.constData()) != 0 ||
                ::lchown(staged.constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                continue;
            if (::rename(staged.constData(), link.constData()) == 0)
                ++planted;
            // A while with the link there and a while without: on a loaded machine a planter that only
            // yielded kept the link in place for every attempt, and the race was never run.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            // Takes the link away again, or the file a save put in its place.
            ::unlink(link.constData());
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // Each refused save says so on stderr; its thousands of lines go to a file of the test's own (never
    // the machine's /dev/null: a test names no system path as a target).
    std::fflush(stderr);
    const int savedStderr = ::dup(2);
    QTemporaryDir sink;
    QVERIFY(sink.isValid());
    const int null = ::open(QFile::encodeName(sink.filePath(QStringLiteral("stderr"))).constData(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(null, 2);
    ::close(null);
    int saved = 0;
    int refused = 0;
    bool reached = false;
    const QString settings = shared + QStringLiteral("/com.txt");
    // A read takes microseconds: the attempts start with the first link planted and go on until a hundred
    // more have come and gone and both sides of the race have been met (within a bound a loaded machine
    // meets).
    QTRY_VERIFY_WITH_TIMEOUT(planted.load() > 0, 60000);
    const int plantedBefore = planted.load();
    QElapsedTimer running;
    running.start();
    for (int attempt = 0;
         (attempt < 1000 || planted.load() - plantedBefore < 100 || saved == 0 || refused == 0) &&
         running.elapsed() < 60000 && !reached;
         ++attempt) {
        if (saving) {
            (WritePortSettingsFile(6, QStringLiteral("115200"), settings) ? saved : refused)++;
            reached = ReadBytes(target) != old;
        } else {
            // The target's "6" would select COM6 and make the file the panel's own, to be saved over.
            const RememberedPort remembered = ReadPortSettingsFile(settings);
            (remembered.IsForeign() ? refused : saved)++;
            reached = remembered.portIndex == 5;
        }
    }
    std::fflush(stderr);
    ::dup2(savedStderr, 2);
    ::close(savedStderr);
    stop = true;
    planter.join();

    QVERIFY2(!reached, qPrintable(QStringLiteral("the planted link was followed after %1 taken, %2 refused")
                                      .arg(saved)
                                      .arg(refused)));
    QCOMPARE(ReadBytes(target), old);
    // Both sides of the race were met: attempts that found the link, and attempts that found none.
    QVERIFY2(
        planted.load() > 0 && saved > 0 && refused > 0,
        qPrintable(
            QStringLiteral("%1 planted, %2 saved, %3 refused").arg(planted.load()).arg(saved).arg(refused)));
}

QTEST_GUILESS_MAIN(TstPortSettingsFile)
#include "tst_port_settings_file.moc"
