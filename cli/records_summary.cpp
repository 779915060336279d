/*
 * Turns JSON production records into quality figures per group and prints them. RunSummary leads:
 * Summarize sorts the records with InRecordOrder, builds each one's key from GroupOf and tallies
 * it, and the rows then go to SummaryTable, SummaryCsv or SummaryJson. A row's key is matched to
 * the list of groups by position alone, so the printing functions must get the same list that
 * Summarize got. No state is kept between calls.
 */
#include "cli/records_summary.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include "cli/commands.h"
#include "cli/records_report.h"
#include "files/safe_open.h"

namespace sgctl {

namespace {

// Read in both directions, by GroupName and by ParseSummaryGroups. A new group needs an entry here
// as well as a case in GroupOf; without the entry its heading is empty and its name is refused.
constexpr struct {
    SummaryGroup group;
    const char* name;
} GroupNames[] = {
    {SummaryGroup::Station, "station"},   {SummaryGroup::Day, "day"}, {SummaryGroup::Hour, "hour"},
    {SummaryGroup::Operator, "operator"}, {SummaryGroup::Lot, "lot"},
};

// How many failed steps a row names.
constexpr std::size_t TopSteps = 3;

// A report names operators, as the records do: kept from other users as the record file is.
constexpr mode_t ReportMode = 0640;

// A key that is missing, null or not a string gives empty text, so callers test for emptiness
// alone. A lot written as the number 12 counts as no lot.
QString TextOf(const QJsonObject& record, const char* key) {
    const QJsonValue v = record.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// A time as the records write it, with any zone, as the instant in UTC; invalid when it is none.
QDateTime UtcOf(const QString& text) {
    // 2027-01-04T01:30:00+02:00 becomes 23:30 UTC on 2027-01-03 and is counted on that day. Qt
    // takes a text without a zone as local time.
    return QDateTime::fromString(text, Qt::ISODateWithMs).toUTC();
}

// One decimal: 2 of 3 units is 0.6667 and prints as 66.7%.
QString Percent(double fraction) {
    return QString::number(fraction * 100.0, 'f', 1) + QLatin1Char('%');
}

// Gives "leak 4, torque 2" for two steps, and empty text when nothing failed.
QString StepsText(const std::vector<StepCount>& steps) {
    QStringList parts;
    for (const StepCount& s : steps) parts << QStringLiteral("%1 %2").arg(s.step).arg(s.count);
    return parts.join(QStringLiteral(", "));
}

// RFC 4180: a value holding a comma, a quote or a line break is quoted, its quotes doubled.
QString CsvValue(const QString& value) {
    if (!value.contains(QLatin1Char(',')) && !value.contains(QLatin1Char('"')) &&
        !value.contains(QLatin1Char('\n')) && !value.contains(QLatin1Char('\r')))
        return value;
    QString quoted = value;
    // The inner quotes are doubled before the outer pair goes on, or the outer pair would be
    // doubled too: 5" pipe becomes "5"" pipe".
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString GroupName(SummaryGroup group) {
    for (const auto& g : GroupNames) {
        if (g.group == group)
            return QLatin1String(g.name);
    }
    return {};
}

std::optional<std::vector<SummaryGroup>> ParseSummaryGroups(const QString& text) {
    std::vector<SummaryGroup> out;
    // split keeps empty parts, so an empty text or "station,,day" yields an empty name, which
    // matches no entry and refuses the whole list.
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString name = part.trimmed();
        const auto found = std::find_if(std::begin(GroupNames), std::end(GroupNames),
                                        [&](const auto& g) { return name == QLatin1String(g.name); });
        if (found == std::end(GroupNames))
            return std::nullopt;
        // A repeated name keeps its first place: "day,station,day" gives day, then station. A
        // second copy would print the same column twice.
        if (std::find(out.begin(), out.end(), found->group) == out.end())
            out.push_back(found->group);
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

QString GroupOf(const QJsonObject& record, SummaryGroup group) {
    switch (group) {
        case SummaryGroup::Station:
            return TextOf(record, "station");
        case SummaryGroup::Operator:
            return TextOf(record, "operator");
        case SummaryGroup::Lot:
            return TextOf(record, "lot");
        case SummaryGroup::Day:
        case SummaryGroup::Hour: {
            // The end decides, not the start: a run from 23:58 to 00:03 UTC counts on the later
            // day.
            const QDateTime ended = UtcOf(TextOf(record, "ended"));
            if (!ended.isValid())
                return {};
            // Fixed width with the largest unit first, so that text order is time order in
            // Summarize's map. An end at 13:47 falls in the hour "13:00Z"; the Z is literal, as
            // the time is already UTC.
            return ended.toString(group == SummaryGroup::Day ? QStringLiteral("yyyy-MM-dd")
                                                             : QStringLiteral("yyyy-MM-ddTHH:00Z"));
        }
    }
    return {};
}

QString UnitKey(const QJsonObject& record) {
    const QString id = TextOf(record, "unit_id");
    // The prefix keeps a record id apart from a unit id of the same text: record 17 without a unit
    // becomes "record:17", never unit "17".
    return id.isEmpty() ? QStringLiteral("record:") + TextOf(record, "record_id") : id;
}

// Takes the list by value and sorts that copy, so the caller's order stays as it was.
QList<QJsonObject> InRecordOrder(QList<QJsonObject> records) {
    // Times compared as instants, so a record written with another zone still sorts where it ended; a
    // time missing (a unit cut off whose intent held none) comes first, as the database's NULLS FIRST.
    const auto instant = [](const QJsonObject& r, const char* key) {
        const QDateTime t = UtcOf(TextOf(r, key));
        return t.isValid() ? t.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
    };
    // The tuple compares from left to right, so a later field only breaks a tie in those before
    // it. An attempt that is missing or no number counts as 0 and comes before attempt 1.
    const auto key = [&](const QJsonObject& r) {
        return std::tuple(instant(r, "ended"), instant(r, "started"),
                          r.value(QLatin1String("attempt")).toInt(), TextOf(r, "record_id"));
    };
    // Records equal in all four fields keep the order they were given in. The key is worked out
    // anew at each comparison, dates included.
    std::stable_sort(records.begin(), records.end(),
                     [&](const QJsonObject& a, const QJsonObject& b) { return key(a) < key(b); });
    return records;
}

std::vector<SummaryRow> Summarize(const QList<QJsonObject>& records, const std::vector<SummaryGroup>& by) {
    // Filled in record order: firstOutcome is set once, lastOutcome is overwritten by each later
    // record.
    struct Unit {
        QString firstOutcome, lastOutcome;
        int records = 0;
    };
    // The row takes the plain counts at once; the two maps gather what can only be counted when
    // all records are in.
    struct Group {
        SummaryRow row;
        std::map<QString, Unit> units;
        std::map<QString, int> steps;
    };
    // The ordered map gives the rows in key order. With no groups asked for, each key is the same
    // empty list and all records share one row.
    std::map<QStringList, Group> groups;
    // The sort must come first, since the first and last outcome of a unit are simply the first
    // and last met in this loop.
    for (const QJsonObject& r : InRecordOrder(records)) {
        // An intent, or a record without an outcome, is left out of every figure; a unit that has
        // nothing else is not counted either.
        if (!r.contains(QLatin1String("outcome")) || r.contains(QLatin1String("intent")))
            continue;
        QStringList key;
        for (const SummaryGroup g : by) key << GroupOf(r, g);
        Group& group = groups[key];
        group.row.key = key;
        ++group.row.records;
        // An outcome other than the three named below, or one that is no string, counts as an
        // error, so the four counts add up to the row's records.
        const QString outcome = TextOf(r, "outcome");
        if (outcome == QLatin1String("PASS"))
            ++group.row.passed;
        else if (outcome == QLatin1String("FAIL"))
            ++group.row.failed;
        else if (outcome == QLatin1String("ABORTED"))
            ++group.row.aborted;
        else
            ++group.row.errors;
        if (outcome != QLatin1String("PASS")) {
            const QString step = TextOf(r, "failed_step");
            // A record that did not pass but names no step is counted under "-", so it still shows
            // among the failed steps.
            ++group.steps[step.isEmpty() ? QStringLiteral("-") : step];
        }
        // Units are kept per group. Grouped by day, a unit that fails on Monday and passes on
        // Tuesday is a first pass in Tuesday's row.
        Unit& unit = group.units[UnitKey(r)];
        if (unit.records++ == 0)
            unit.firstOutcome = outcome;
        unit.lastOutcome = outcome;
    }
    std::vector<SummaryRow> rows;
    for (auto& [key, group] : groups) {
        SummaryRow& row = group.row;
        row.units = static_cast<int>(group.units.size());
        // A unit with FAIL, FAIL, PASS adds nothing to firstPassUnits, 1 to finalUnits and 2 to
        // retests.
        for (const auto& [id, unit] : group.units) {
            row.firstPassUnits += unit.firstOutcome == QLatin1String("PASS") ? 1 : 0;
            row.finalUnits += unit.lastOutcome == QLatin1String("PASS") ? 1 : 0;
            row.retests += unit.records - 1;
        }
        // The map hands the steps over by name, and the stable sort keeps that order among equal
        // counts: leak 2, torque 2, weld 5 becomes weld, leak, torque.
        for (const auto& [step, count] : group.steps) row.topFailedSteps.push_back({step, count});
        std::stable_sort(row.topFailedSteps.begin(), row.topFailedSteps.end(),
                         [](const StepCount& a, const StepCount& b) { return a.count > b.count; });
        if (row.topFailedSteps.size() > TopSteps)
            row.topFailedSteps.resize(TopSteps);
        rows.push_back(row);
    }
    return rows;
}

QString SummaryTable(const std::vector<SummaryRow>& rows, const std::vector<SummaryGroup>& by) {
    QStringList header;
    for (const SummaryGroup g : by) header << GroupName(g);
    // These headings and the cells below must stay in the same order and number, as the widths are
    // taken by column index.
    header << QStringLiteral("units") << QStringLiteral("records") << QStringLiteral("passed")
           << QStringLiteral("failed") << QStringLiteral("errors") << QStringLiteral("aborted")
           << QStringLiteral("first-pass") << QStringLiteral("final") << QStringLiteral("retests")
           << QStringLiteral("failed steps");
    // The header is a line like the others, so a column is never narrower than its heading.
    std::vector<QStringList> lines{header};
    for (const SummaryRow& row : rows) {
        QStringList cells;
        for (const QString& k : row.key) cells << (k.isEmpty() ? QStringLiteral("-") : k);
        cells << QString::number(row.units) << QString::number(row.records) << QString::number(row.passed)
              << QString::number(row.failed) << QString::number(row.errors) << QString::number(row.aborted)
              << Percent(row.FirstPassYield()) << Percent(row.FinalYield()) << QString::number(row.retests)
              << StepsText(row.topFailedSteps);
        lines.push_back(cells);
    }
    // The groups' names to the left, the figures to the right, each column as wide as its widest cell.
    const qsizetype columns = header.size();
    std::vector<qsizetype> width(columns, 0);
    for (const QStringList& l : lines)
        for (qsizetype c = 0; c < columns; ++c) width[c] = std::max(width[c], l[c].size());
    const qsizetype keys = static_cast<qsizetype>(by.size());
    QString out;
    for (const QStringList& l : lines) {
        QStringList cells;
        for (qsizetype c = 0; c < columns; ++c) {
            // The last column is not padded: its lists of steps vary in length and nothing follows
            // them.
            const bool left = c < keys || c == columns - 1;
            cells << (c == columns - 1 ? l[c]
                      : left           ? l[c].leftJustified(width[c])
                                       : l[c].rightJustified(width[c]));
        }
        // An empty last cell would leave the separator's blanks at the end of the line, so they
        // are cut off.
        QString line = cells.join(QStringLiteral("  "));
        while (line.endsWith(QLatin1Char(' '))) line.chop(1);
        out += line + QLatin1Char('\n');
    }
    return out;
}

QString SummaryCsv(const std::vector<SummaryRow>& rows, const std::vector<SummaryGroup>& by) {
    QStringList header;
    for (const SummaryGroup g : by) header << GroupName(g);
    header << QStringLiteral(
        "units,records,passed,failed,errors,aborted,first_pass_yield,final_yield,retests");
    // Each step takes two columns whether or not a row fills them. Both %1 marks get the same
    // number: failed_step_1,failed_step_1_count.
    for (std::size_t i = 1; i <= TopSteps; ++i)
        header << QStringLiteral("failed_step_%1,failed_step_%1_count").arg(i);
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const SummaryRow& row : rows) {
        QStringList cells;
        for (const QString& k : row.key) cells << CsvValue(k);
        // 17 significant digits let a reader get back exactly the same double for the yields,
        // where the table rounds to one decimal.
        cells << QString::number(row.units) << QString::number(row.records) << QString::number(row.passed)
              << QString::number(row.failed) << QString::number(row.errors) << QString::number(row.aborted)
              << QString::number(row.FirstPassYield(), 'g', 17) << QString::number(row.FinalYield(), 'g', 17)
              << QString::number(row.retests);
        // Missing steps become empty fields, so each line has as many fields as the header.
        for (std::size_t i = 0; i < TopSteps; ++i) {
            const bool named = i < row.topFailedSteps.size();
            cells << (named ? CsvValue(row.topFailedSteps[i].step) : QString())
                  << (named ? QString::number(row.topFailedSteps[i].count) : QString());
        }
        out += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out;
}

QJsonObject SummaryJson(const SummaryRow& row, const std::vector<SummaryGroup>& by) {
    QJsonObject o;
    for (std::size_t i = 0; i < by.size(); ++i) {
        // Indexed by the position in `by`, so the row's key must hold at least that many entries.
        const QString& k = row.key[static_cast<qsizetype>(i)];
        // An empty group is null here, "-" in the table and an empty field in the CSV.
        o.insert(GroupName(by[i]), k.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(k));
    }
    o.insert(QStringLiteral("units"), row.units);
    o.insert(QStringLiteral("records"), row.records);
    o.insert(QStringLiteral("passed"), row.passed);
    o.insert(QStringLiteral("failed"), row.failed);
    o.insert(QStringLiteral("errors"), row.errors);
    o.insert(QStringLiteral("aborted"), row.aborted);
    o.insert(QStringLiteral("first_pass_yield"), row.FirstPassYield());
    o.insert(QStringLiteral("final_yield"), row.FinalYield());
    o.insert(QStringLiteral("retests"), row.retests);
    QJsonArray steps;
    for (const StepCount& s : row.topFailedSteps)
        steps.append(QJsonObject{{QStringLiteral("step"), s.step}, {QStringLiteral("count"), s.count}});
    o.insert(QStringLiteral("top_failed_steps"), steps);
    return o;
}

int RunSummary(const QList<QJsonObject>& records, const SummaryPlan& plan) {
    const std::vector<SummaryRow> rows = Summarize(records, plan.by);
    // The report is written before anything is printed, so when it fails the run ends with the
    // message and no figures.
    if (!plan.report.isEmpty()) {
        const QByteArray page = ReportPage(records, plan.by).toUtf8();
        const sgpanel::Replaced written = sgpanel::ReplaceFile(plan.report, page, ReportMode);
        if (!written.done) {
            Message(QStringLiteral("%1: %2").arg(plan.report, written.failure));
            return ExitUsage;
        }
    }
    // json wins when csv is set too. Without rows it prints nothing, while the other two forms
    // still print their header.
    if (plan.json) {
        for (const SummaryRow& row : rows)
            Result(QJsonDocument(SummaryJson(row, plan.by)).toJson(QJsonDocument::Compact).toStdString() +
                   "\n");
    } else {
        Result((plan.csv ? SummaryCsv(rows, plan.by) : SummaryTable(rows, plan.by)).toStdString());
    }
    return ExitGood;
}

}  // namespace sgctl
