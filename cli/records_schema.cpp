#include "cli/records_schema.h"

#include <QString>
#include <QStringList>

#include "cli/record_codes.h"

namespace sgctl {

namespace {

// The order a unit's records are taken in, first to last, as the summary takes them (InRecordOrder).
constexpr const char* RecordOrder =
    "ended ASC NULLS FIRST, started ASC NULLS FIRST, attempt ASC NULLS FIRST, record_id ASC";
constexpr const char* RecordOrderReversed =
    "ended DESC NULLS LAST, started DESC NULLS LAST, attempt DESC NULLS LAST, record_id DESC";
// A record without a unit id is a unit of its own.
constexpr const char* Unit = "COALESCE(unit_id, 'record:' || record_id::text)";
constexpr const char* Day = "(ended AT TIME ZONE 'UTC')::date";

QStringList Statements() {
    QStringList sql;
    // Each new column from the record the row holds whole: old rows get theirs as the column is made.
    for (const char* column : {"part_number", "revision", "work_order", "lot", "error_code"})
        sql << QStringLiteral(
                   "ALTER TABLE sgctl_records ADD COLUMN IF NOT EXISTS %1 text "
                   "GENERATED ALWAYS AS (record->>'%1') STORED")
                   .arg(QLatin1String(column));
    sql << QStringLiteral(
        "ALTER TABLE sgctl_records ADD COLUMN IF NOT EXISTS schema_version integer "
        "GENERATED ALWAYS AS (COALESCE((record->>'schema_version')::integer, 1)) STORED");
    // The history of one lot is a question asked often.
    sql << QStringLiteral("CREATE INDEX IF NOT EXISTS sgctl_records_lot ON sgctl_records (lot)");
    sql << QStringLiteral(
               "CREATE OR REPLACE VIEW sgctl_last_outcome AS "
               "SELECT DISTINCT ON (unit) unit, unit_id, station, ended, outcome, failed_step, error_code, "
               "reason, attempt, part_number, revision, work_order, lot, record_id "
               "FROM (SELECT %1 AS unit, * FROM sgctl_records) AS r ORDER BY unit, %2")
               .arg(QLatin1String(Unit), QLatin1String(RecordOrderReversed));
    sql << QStringLiteral(
               "CREATE OR REPLACE VIEW sgctl_first_pass_yield AS "
               "WITH ranked AS (SELECT station, %1 AS day, outcome, "
               "row_number() OVER (PARTITION BY station, %1, %2 ORDER BY %3) AS from_first, "
               "row_number() OVER (PARTITION BY station, %1, %2 ORDER BY %4) AS from_last "
               "FROM sgctl_records) "
               "SELECT station, day, count(*) FILTER (WHERE from_first = 1) AS units, count(*) AS records, "
               "count(*) FILTER (WHERE from_first = 1 AND outcome = 'PASS') AS first_pass_units, "
               "(count(*) FILTER (WHERE from_first = 1 AND outcome = 'PASS'))::float8 / "
               "count(*) FILTER (WHERE from_first = 1) AS first_pass_yield, "
               "(count(*) FILTER (WHERE from_last = 1 AND outcome = 'PASS'))::float8 / "
               "count(*) FILTER (WHERE from_last = 1) AS final_yield "
               "FROM ranked GROUP BY station, day")
               .arg(QLatin1String(Day), QLatin1String(Unit), QLatin1String(RecordOrder),
                    QLatin1String(RecordOrderReversed));
    sql << QStringLiteral(
               "CREATE OR REPLACE VIEW sgctl_failures AS "
               "SELECT %1 AS day, station, failed_step, error_code, count(*) AS failures, "
               "count(DISTINCT %2) AS units, min(reason) AS a_reason "
               "FROM sgctl_records WHERE outcome <> 'PASS' GROUP BY 1, 2, 3, 4")
               .arg(QLatin1String(Day), QLatin1String(Unit));
    sql << QStringLiteral("COMMENT ON TABLE sgctl_records IS 'sgctl record schema %1'")
               .arg(RecordSchemaVersion);
    return sql;
}

}  // namespace

QByteArray RecordTableUpgrade() {
    // The version is read under the lock: a station that waited for another finds the change made.
    return QStringLiteral(
               "BEGIN;\n"
               "SELECT pg_advisory_xact_lock(%1);\n"
               "DO $$\n"
               "BEGIN\n"
               "  IF coalesce(substring(obj_description('sgctl_records'::regclass, 'pg_class') "
               "from '^sgctl record schema ([0-9]+)$')::integer, 1) < %2 THEN\n"
               "    %3;\n"
               "  END IF;\n"
               "END\n"
               "$$;\n"
               "COMMIT")
        .arg(RecordTableLock)
        .arg(RecordSchemaVersion)
        .arg(Statements().join(QStringLiteral(";\n    ")))
        .toUtf8();
}

}  // namespace sgctl
