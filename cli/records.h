#pragma once

// Production records: the station's local record file (one JSON object a line, each appended whole and
// synced before the unit is called done), the shared PostgreSQL table many stations insert into, and the
// look-ups and exports of either. Nothing here knows the line, the module or the station's loop.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "cli/records_summary.h"
#include "serial/json_lines.h"

namespace sgctl {

// Every time a record holds: UTC with milliseconds, "2026-12-25T09:18:56.123Z" (RFC 3339).
QString RecordTime(const QDateTime& when);

// --- The local record file ---

// Opens the record file at `path` for reading and appending, made with mode 0640 when missing. A
// symbolic link in its place is not followed and anything but a regular file (a FIFO, a device) is
// refused: a record must land on a disk. Not opened, with the reason in `why`.
sgpanel::JsonLinesFile OpenRecordFile(const QString& path, QString* why);

// Appends `line` (one record, ended by a newline) by the one JSON-lines writer: a single write(2), then
// fdatasync, the record whole in the file or not at all. Empty when the record is on the disk, else the
// system's reason ("No space left on device").
QString AppendWhole(sgpanel::JsonLinesFile& file, std::string_view line);

// What an open record file holds, read through its descriptor: the records and the intents, in file
// order (the last line without its newline included, as cut off by an older program), and whether the
// file ends inside a line.
struct RecordFileContents {
    QList<QJsonObject> objects;
    int damagedLines = 0;  // lines that are no JSON object
    bool endsMidLine = false;
};
RecordFileContents ReadRecordFile(int fd);
// The same for the file at `path`, opened read-only by the same rule. No value, with `why`, when it
// cannot be read.
std::optional<RecordFileContents> ReadRecordFileAt(const QString& path, QString* why);

// An intent is written before a step that changes the unit where the station could lose it (the
// broadcast address change): it holds the record_id the unit's record will carry. An intent whose
// record never followed belongs to a unit cut off in the middle.
bool IsIntent(const QJsonObject& object);
bool IsRecord(const QJsonObject& object);

// --- Looking records up ---

struct RecordFilter {
    QString unitId;                         // empty: any
    std::optional<QDateTime> since, until;  // on `ended`, `since` included, `until` not
};
bool Matches(const QJsonObject& record, const RecordFilter& filter);
// One record as a line of CSV (RFC 4180 quoting), and the header line of those columns.
QString CsvHeader();
QString CsvLine(const QJsonObject& record);

// --- The shared database ---

// postgresql://USER@HOST[:PORT]/DB. The password never comes from the URL: a URL holding one is refused
// (the refusal does not repeat it), and libpq takes it from PGPASSWORD, PGPASSFILE or ~/.pgpass.
struct DatabaseUrl {
    QString user, host, database;
    int port = 5432;
    // The URL as it may be shown: it never holds a secret.
    QString Shown() const;
};
std::optional<DatabaseUrl> ParseDatabaseUrl(const QString& text, QString* why);

// The table sgctl_records, made when missing with an index on unit_id; one row per record_id.
class RecordDatabase {
public:
    explicit RecordDatabase(const DatabaseUrl& url);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Connects when not connected and makes the table when missing. False with the server's reason.
    bool Connect(QString* why);
    // Inserts the records (each one line of the record file) in one transaction; a record whose
    // record_id is in the table already is left as it is there. The number inserted, or no value with
    // the reason (then nothing was inserted and the connection is dropped, to be made again next time).
    std::optional<int> Insert(const QList<QJsonObject>& records, QString* why);
    // The records the filter takes, by `ended`.
    std::optional<QList<QJsonObject>> Query(const RecordFilter& filter, QString* why);

private:
    void Drop();

    DatabaseUrl url_;
    QString connection_;
    bool open_ = false;
};

// sgctl records: what a record file or the database holds, printed as JSON lines or CSV; or, with
// `push`, the records of a file sent to the database. The exit status.
struct RecordsPlan {
    bool push = false;
    QString file;  // empty: the database
    std::optional<DatabaseUrl> database;
    RecordFilter filter;
    bool csv = false;
    std::optional<SummaryPlan> summary;  // the figures of the records (and the report) instead of them
};
int RunRecords(const RecordsPlan& plan);
// A time as --since and --until take it: ISO 8601 with a zone (2026-12-25T10:00:00Z, …+01:00), or a date
// (its start, UTC).
std::optional<QDateTime> ParseRecordTime(const QString& text);

}  // namespace sgctl
