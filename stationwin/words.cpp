/*
 * Builds the station window's texts, each as a whole sentence in English or Chinese rather than
 * joined from translated pieces. Every method reads the one flag english when it is called and
 * keeps nothing, so calls need no order, and a changed flag shows only in texts asked for
 * afterwards. Values go in through numbered markers, so a sentence can be reworded in one language
 * as long as both branches keep the same markers for the same values.
 */
#include "stationwin/words.h"

namespace sgstation {

using sgctl::StationStep;

QString Words::Title(const QString& station) const {
    return english ? QStringLiteral("Production station %1").arg(station)
                   : QStringLiteral("生产工位 %1").arg(station);
}

QString Words::OperatorQuestion() const {
    return english ? QStringLiteral("Operator (kept on every record):")
                   : QStringLiteral("操作员（记入每条记录）：");
}

QString Words::OperatorLine(const QString& name) const {
    return english ? QStringLiteral("Operator: %1").arg(name) : QStringLiteral("操作员：%1").arg(name);
}

QString Words::Socket(int number, const QString& port) const {
    return english ? QStringLiteral("Socket %1 (%2)").arg(number).arg(port)
                   : QStringLiteral("工位 %1（%2）").arg(number).arg(port);
}

// For use inside a sentence: the English word is lower case here, while the overload with the port
// starts a caption with a capital.
QString Words::Socket(int number) const {
    return english ? QStringLiteral("socket %1").arg(number) : QStringLiteral("工位 %1").arg(number);
}

// The switch has no default, so a compiler that checks enum switches can point out a step added
// without its text.
QString Words::Step(StationStep step) const {
    switch (step) {
        case StationStep::ScanId:
            return english ? QStringLiteral("scan the unit id") : QStringLiteral("请扫描产品编号");
        case StationStep::WaitingForUnit:
            return english ? QStringLiteral("waiting for the unit") : QStringLiteral("等待产品");
        case StationStep::Writing:
            return english ? QStringLiteral("writing") : QStringLiteral("正在写入");
        case StationStep::ReadingBack:
            return english ? QStringLiteral("reading back") : QStringLiteral("正在回读");
        case StationStep::ChangingAddress:
            return english ? QStringLiteral("changing the address") : QStringLiteral("正在修改地址");
        case StationStep::SwitchingOutput:
            return english ? QStringLiteral("switching the output") : QStringLiteral("正在切换输出");
        case StationStep::TakeOff:
            return english ? QStringLiteral("take the unit off") : QStringLiteral("请取下产品");
    }
    // Reached only by a value that none of the cases names; the null QString shows as empty text.
    return {};
}

// Turns the step name kept in a result into words for the operator. The names in the table are
// keys compared letter by letter, so they must stay equal to what the results carry.
QString Words::FailedStep(const QString& step) const {
    struct Name {
        const char* step;
        const char* en;
        const char* zh;
    };
    static constexpr Name names[] = {{"read", "the first read", "首次读取"},
                                     {"write", "the write", "写入"},
                                     {"read-back", "the read-back", "回读"},
                                     {"address", "the address change", "修改地址"},
                                     {"output", "the output", "切换输出"}};
    for (const Name& n : names) {
        // The whole name is compared, so "read-back" passes over the "read" entry and finds its
        // own.
        if (step == QLatin1String(n.step))
            return english ? QString::fromUtf8(n.en) : QString::fromUtf8(n.zh);
    }
    // A name the table lacks is shown as it came, in both languages, so a new step is still
    // visible before it has a translation.
    return step;
}

QString Words::IdRefused(const QString& id, const sgctl::UnitIdCheck& check, const QString& pattern) const {
    // Both strings go in with one arg call, which replaces the markers in a single pass: a scanned
    // id that itself holds "%2" is shown as scanned, not filled with the reason.
    if (english)
        return QStringLiteral("\"%1\" is no unit id (%2): scan it again; nothing written")
            .arg(id, check.refusal);
    // The refusal is English text, so the Chinese reason is worked out again from its opening
    // words. If the id check words its control character refusal differently, this test must
    // follow, or the operator is told about the pattern or the length instead. With no pattern
    // set, the text states the 1 to 64 printable characters rule.
    const QString why = check.refusal.startsWith(QLatin1String("it holds")) ? QStringLiteral("含控制字符")
                        : pattern.isEmpty() ? QStringLiteral("须为 1 至 64 个可打印字符")
                                            : QStringLiteral("须符合 %1").arg(pattern);
    return QStringLiteral("“%1”不是产品编号（%2），请重新扫描；未写入任何数据").arg(id, why);
}

QString Words::TimeTaken(double ms) const {
    // Milliseconds become seconds with one decimal: 12345 gives "12.3", and 40 gives "0.0".
    // QString::number writes a decimal point whatever the locale.
    const QString s = QString::number(ms / 1000.0, 'f', 1);
    return english ? QStringLiteral("%1 s").arg(s) : QStringLiteral("用时 %1 秒").arg(s);
}

QString Words::Attempt(int attempt) const {
    return english ? QStringLiteral("attempt %1").arg(attempt) : QStringLiteral("第 %1 次").arg(attempt);
}

QString Words::Shift(int units, int passed, int failed, const QString& yield, int retests) const {
    // Each arg call fills the lowest marker still left, so the order of the calls decides which
    // number lands where. The counts are not checked against each other, and the yield comes as
    // finished text.
    return english ? QStringLiteral("Units %1   passed %2   failed %3   first-pass yield %4   retests %5")
                         .arg(units)
                         .arg(passed)
                         .arg(failed)
                         .arg(yield)
                         .arg(retests)
                   : QStringLiteral("产品 %1   合格 %2   不合格 %3   一次合格率 %4   复测 %5")
                         .arg(units)
                         .arg(passed)
                         .arg(failed)
                         .arg(yield)
                         .arg(retests);
}

QString Words::NoDatabase(const QString& records) const {
    return english ? QStringLiteral("No database: the records are kept in %1").arg(records)
                   : QStringLiteral("未配置数据库：记录保存在 %1").arg(records);
}

QString Words::DatabaseTaking(const QString& database) const {
    return english ? QStringLiteral("Database %1: the records go in as they come").arg(database)
                   : QStringLiteral("数据库 %1：记录随时上传").arg(database);
}

QString Words::DatabaseDown(const QString& database, const QString& reason, int waiting) const {
    return english
               ? QStringLiteral("Database %1 does not take the records (%2): %3 waiting in the record file")
                     .arg(database, reason)
                     .arg(waiting)
               : QStringLiteral("数据库 %1 无应答（%2）：%3 条记录在记录文件中等待上传")
                     .arg(database, reason)
                     .arg(waiting);
}

// Starts with a semicolon because it is a tail for another database line, not a line of its own.
QString Words::DatabaseRefused(int refused, const QString& reason) const {
    return english ? QStringLiteral("; %1 refused: %2").arg(refused).arg(reason)
                   : QStringLiteral("；%1 条被拒绝：%2").arg(refused).arg(reason);
}

// The reason is inserted as given, so the Chinese sentence may carry a reason in another language.
QString Words::LineLost(const QString& reason) const {
    return english ? QStringLiteral("adapter gone: %1").arg(reason)
                   : QStringLiteral("适配器已断开：%1").arg(reason);
}

QString Words::AdapterAway() const {
    return english ? QStringLiteral("waiting for the adapter") : QStringLiteral("等待适配器");
}

QString Words::NotOpened(const QString& reason) const {
    return english ? QStringLiteral("the port does not open: %1").arg(reason)
                   : QStringLiteral("串口无法打开：%1").arg(reason);
}

QString Words::RecordFileFailed(const QString& reason) const {
    return english ? QStringLiteral("the record file: %1").arg(reason)
                   : QStringLiteral("记录文件：%1").arg(reason);
}

QString Words::NotRecorded() const {
    return english ? QStringLiteral("NOT RECORDED: no result without its record")
                   : QStringLiteral("未记录：没有记录就没有结果");
}

QString Words::Finishing() const {
    return english ? QStringLiteral("finishing the unit in hand, then stopping")
                   : QStringLiteral("完成当前产品后停止");
}

QString Words::Stopped() const {
    return english ? QStringLiteral("stopped") : QStringLiteral("已停止");
}

// This promises what a second close does, so it must change together with the window's close
// handling.
QString Words::ClosingAgain() const {
    return english ? QStringLiteral(
                         "Closing: each socket finishes and records the unit in hand; close again to stop at "
                         "once")
                   : QStringLiteral("正在关闭：各工位完成并记录当前产品；再次关闭则立即停止");
}

// The 20 is part of the text and does not follow the list's real limit; change both together.
QString Words::Results() const {
    return english ? QStringLiteral("Last 20 results") : QStringLiteral("最近 20 个结果");
}

QString Words::ChartTitle() const {
    return english ? QStringLiteral("Units and first-pass yield per hour")
                   : QStringLiteral("每小时产品数与一次合格率");
}

QString Words::ChartUnits() const {
    return english ? QStringLiteral("units") : QStringLiteral("产品");
}

QString Words::ChartYield() const {
    return english ? QStringLiteral("first-pass yield") : QStringLiteral("一次合格率");
}

// Gives the first-pass figure as two counts, not a percentage, so an hour without first attempts
// needs no division and reads "first pass 0 of 0".
QString Words::ChartHour(const QString& hour, int units, int firstPassed, int firstAttempts) const {
    return english ? QStringLiteral("%1: %2 units, first pass %3 of %4")
                         .arg(hour)
                         .arg(units)
                         .arg(firstPassed)
                         .arg(firstAttempts)
                   : QStringLiteral("%1：产品 %2，一次合格 %3 / %4")
                         .arg(hour)
                         .arg(units)
                         .arg(firstPassed)
                         .arg(firstAttempts);
}

}  // namespace sgstation
