#pragma once

// The quality engineer's figures of production records: per group (station, day, hour, operator, lot) the
// units, the records by outcome, the first-pass and the final yield, the retests and the failed steps
// seen most. Worked out from the records alone, whether they came from a record file or the database, so
// both give the same figures. Nothing here reads a file or talks to a server.

#include <optional>
#include <vector>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace sgctl {

enum class SummaryGroup { Station, Day, Hour, Operator, Lot };
// "station", "day", "hour", "operator", "lot".
QString GroupName(SummaryGroup group);
// "station,day" (blanks around a name taken off): the groups in that order, each once. No value for a
// name that is none of them or an empty list.
std::optional<std::vector<SummaryGroup>> ParseSummaryGroups(const QString& text);

// The group a record falls in: its station, operator or lot (empty when the record has none), or the
// UTC day ("2027-01-04") or hour ("2027-01-04T13:00Z") it ended.
QString GroupOf(const QJsonObject& record, SummaryGroup group);

struct StepCount {
    QString step;
    int count = 0;
};

// One group's figures. A unit is a unit id; a record without one is a unit of its own. Within the group
// a unit's records are taken in the order they ended: the first decides the first-pass yield, the last
// the final yield, and every record after the first is a retest.
struct SummaryRow {
    QStringList key;  // one per group of the summary, in its order; empty for the summary of all
    int units = 0;
    int records = 0;
    int passed = 0, failed = 0, errors = 0, aborted = 0;
    int firstPassUnits = 0;  // units whose first record passed
    int finalUnits = 0;      // units whose last record passed
    int retests = 0;
    std::vector<StepCount> topFailedSteps;  // the three failed steps seen most, most first, then by name
    double FirstPassYield() const { return units == 0 ? 0.0 : double(firstPassUnits) / units; }
    double FinalYield() const { return units == 0 ? 0.0 : double(finalUnits) / units; }
};

// The rows of `records` (those that are records, not intents), by their key in text order (days and hours
// so in time order); one row for all of them when `by` is empty (none when there are no records).
std::vector<SummaryRow> Summarize(const QList<QJsonObject>& records, const std::vector<SummaryGroup>& by);

// The forms it is printed in: a table for a person, CSV (RFC 4180, one line a row), or one JSON object a
// row with the yields as fractions 0-1.
QString SummaryTable(const std::vector<SummaryRow>& rows, const std::vector<SummaryGroup>& by);
QString SummaryCsv(const std::vector<SummaryRow>& rows, const std::vector<SummaryGroup>& by);
QJsonObject SummaryJson(const SummaryRow& row, const std::vector<SummaryGroup>& by);

// The records sorted as the summary takes them: by ended, then started, attempt and record_id.
QList<QJsonObject> InRecordOrder(QList<QJsonObject> records);
// The unit a record belongs to: its unit id, or the record itself when it has none.
QString UnitKey(const QJsonObject& record);

struct SummaryPlan {
    std::vector<SummaryGroup> by;
    bool csv = false;
    bool json = false;
    QString report;  // the page to write as well; empty: none
};
// Prints the summary of `records` and writes the report when asked for. The exit status.
int RunSummary(const QList<QJsonObject>& records, const SummaryPlan& plan);

}  // namespace sgctl
