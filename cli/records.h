#pragma once

// Production records: the station's local record file (one JSON object a line, each appended whole and
// synced before the unit is called done), the shared PostgreSQL table many stations insert into, and the
// look-ups and exports of either. Nothing here knows the line, the module or the station's loop.

#include <chrono>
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
#include "files/json_lines.h"

namespace sgctl {

// Every time a record holds: UTC with milliseconds, "2026-12-25T09:18:56.123Z" (RFC 3339).
QString RecordTime(const QDateTime& when);

// --- The local record file ---

// Opens the record file at `path` for reading and appending, made with mode 0640 when missing, and locks
// it for as long as it is open. A symbolic link in its place is not followed and anything but a regular
// file (a FIFO, a device) is refused: a record must land on a disk. A file neither the caller nor the
// folder's owner owns, or that others may write, is refused, and so is one another station holds (the
// reason names its process). Not opened, with the reason in `why`.
sgpanel::JsonLinesFile OpenRecordFile(const QString& path, QString* why);

// Appends `line` (one record, ended by a newline) by the one JSON-lines writer: a single write(2), then
// fdatasync, the record whole in the file or not at all. Empty when the record is on the disk, else the
// system's reason ("No space left on device").
QString AppendWhole(sgpanel::JsonLinesFile& file, std::string_view line);

// One line of a record file: the object it holds, and its text as it stands in the file (without its
// newline), which is what is shown and kept in the database: a reader sees the keys in the order the
// station wrote them.
struct StoredRecord {
    QJsonObject object;
    QByteArray text;
};

// What an open record file holds, read through its descriptor: the records and the intents, in file
// order (the last line without its newline included, as cut off by an older program), and whether the
// file ends inside a line.
struct RecordFileContents {
    QList<StoredRecord> objects;
    int damagedLines = 0;  // lines that are no JSON object
    bool endsMidLine = false;
};
RecordFileContents ReadRecordFile(int fd);
// The same for the file at `path`, opened read-only by the same rule; with `ownOnly`, a file another user
// made or may write is refused (as OpenRecordFile does). No value, with `why`, when it cannot be read.
std::optional<RecordFileContents> ReadRecordFileAt(const QString& path, QString* why, bool ownOnly = false);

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
// The records as CSV (RFC 4180 quoting, CRLF): a header line, then one line a record. Each parameter any of
// the records provisioned has two columns of its own, "NAME wanted" and "NAME read_back", in the register
// map's order. A value that starts with =, +, - or @ is quoted with an apostrophe in front, so that a
// spreadsheet shows it as text instead of taking it for a formula.
QString Csv(const QList<QJsonObject>& records);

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

// How long the database may stay silent in any one call (the connection, a statement, the rows of a
// look-up) before it counts as not answering. The program's own clock bounds every call: a server that
// has stopped (a hung host, a black-holed network) still has its connections accepted by its kernel,
// which neither connect_timeout nor TCP keepalives notice.
inline constexpr std::chrono::milliseconds DatabaseAnswerWithin{5000};

// The table sgctl_records, made when missing with an index on unit_id; one row per record_id. One
// connection through libpq's asynchronous calls; every wait ends by DatabaseAnswerWithin or when the
// descriptor given as `stop` becomes readable. Not for use by two threads at once.
class RecordDatabase {
public:
    explicit RecordDatabase(const DatabaseUrl& url, int stop = -1);
    ~RecordDatabase();
    RecordDatabase(const RecordDatabase&) = delete;
    RecordDatabase& operator=(const RecordDatabase&) = delete;

    // Connects when not connected and makes the table when missing, one station at a time. False with
    // the server's reason as one line.
    bool Connect(QString* why);

    enum class Sent {
        Inserted,  // the row went in
        There,     // a row of this record_id was there already, and is left as it is
        Refused,   // the server refuses this record (its data): set it aside, the others may go in
        Failed,    // the database did not take it (not reached, not answering): try again later
    };
    // Inserts one record as its own statement; `why` holds the server's reason when refused or failed.
    // After Failed the connection is dropped, to be made again next time.
    Sent Insert(const StoredRecord& record, QString* why);
    // The records the filter takes, by `ended`, each with its text as the station wrote it.
    std::optional<QList<StoredRecord>> Query(const RecordFilter& filter, QString* why);

    struct Connection;

private:
    void Drop();

    DatabaseUrl url_;
    int stop_;
    std::unique_ptr<Connection> connection_;
};

// The station's upload: a thread of its own that sends each record handed to it, one by one and in the
// order given, so that a database that does not answer never holds the station up. Records it cannot
// send yet wait in memory (they are in the record file already) and go in once the database answers;
// a record the server refuses is set aside with its reason.
class RecordUploader {
public:
    explicit RecordUploader(const DatabaseUrl& url);
    // Stops the thread: a call in flight is given up at once, and records still waiting stay waiting
    // (they are in the record file).
    ~RecordUploader();
    RecordUploader(const RecordUploader&) = delete;
    RecordUploader& operator=(const RecordUploader&) = delete;

    void Add(StoredRecord record);

    // What the station has to say about the upload since it last asked, in the order it happened.
    struct News {
        enum Kind {
            NotAnswering,  // the database does not take the records: `reason`, `waiting` records wait
            AnswersAgain,  // what waited is in: `waiting` records sent
            Refused,       // `recordId` set aside: `reason`
        } kind;
        QString reason;
        QString recordId;
        int waiting = 0;
    };
    QList<News> TakeNews();
    // Records handed in and neither sent nor set aside yet.
    int Waiting() const;
    // Waits up to `within` until every record handed in is sent or set aside, or one more try (made at
    // once) fails. True when nothing waits.
    bool Drain(std::chrono::milliseconds within);

    struct State;

private:
    std::shared_ptr<State> state_;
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
