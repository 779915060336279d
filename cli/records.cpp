#include "cli/records.h"

#include "cli/commands.h"
#include "cli/records_schema.h"
#include "files/safe_open.h"
#include "files/system_reason.h"
#include "protocol/register_map.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimeZone>
#include <QUrl>
#include <QVariant>

using sgpanel::SystemReason;

namespace sgctl {

// Goes through milliseconds since the epoch, so the zone that when is held in does not matter: the
// same instant gives the same UTC text. Query uses it for its time bounds too.
QString RecordTime(const QDateTime& when) {
    return QString::fromStdString(sgpanel::UtcTime(std::chrono::milliseconds(when.toMSecsSinceEpoch()), 3));
}

namespace {

// Takes a write lock on the whole file, held while this process keeps the file open. A POSIX record lock
// (not an open-file one) so that a second station learns the holder's process: the one to stop, or to
// point elsewhere. Empty when taken, else who holds it.
QString LockRecordFile(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lock) == 0)
        return {};
    const int error = errno;
    if (error != EACCES && error != EAGAIN)
        return QStringLiteral("cannot lock it: %1").arg(SystemReason(error));
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(holder.l_pid));
        const QString name =
            comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
        return QStringLiteral("another station records into it (process %1%2): one station a record file")
            .arg(holder.l_pid)
            .arg(name.isEmpty() ? QString() : QStringLiteral(", ") + name);
    }
    return QStringLiteral("another station records into it: one station a record file");
}

}  // namespace

sgpanel::JsonLinesFile OpenRecordFile(const QString& path, QString* why) {
    // Records are kept in shared folders on a station: opened under the programs' one rule for files given
    // by name (no planted link, FIFO or device), and not readable by others, since they name operators.
    sgpanel::JsonLinesFile file(path, 0640, sgpanel::JsonLinesFile::Access::ReadAndAppend);
    if (!file.Opened()) {
        *why = file.Refusal().isEmpty() ? QStringLiteral("the folder on its way does not exist")
                                        : file.Refusal();
        return file;
    }
    // A record file is trusted for what it holds (its records go to the shared table, its intents say
    // where to look for a unit): one another user made or may write is not this station's.
    if (const QString refusal = sgpanel::RefuseOthersFile(file.Descriptor(), path); !refusal.isEmpty()) {
        *why = refusal;
        file.Close();
        return file;
    }
    // One station a file: two stations on one file would each take the other's unit in hand for one
    // cut off, and record it ABORTED. The lock is held as long as the descriptor is open.
    if (const QString holder = LockRecordFile(file.Descriptor()); !holder.isEmpty()) {
        *why = holder;
        file.Close();
    }
    return file;
}

// An empty result means that the line was written whole. Otherwise the text gives the reason, and
// says so if part of the line is still in the file, since a later reader will then meet a damaged
// line.
QString AppendWhole(sgpanel::JsonLinesFile& file, std::string_view line) {
    const sgpanel::LineAppended appended = file.Append(line);
    if (appended.Done())
        return {};
    if (!appended.partLeft)
        return appended.Reason();
    // A cutError of 0 with a part left means that no system call failed: the part was left because
    // another program had already appended behind it.
    return appended.Reason() + QStringLiteral("; and the part written could not be cut back: ") +
           (appended.cutError != 0 ? SystemReason(appended.cutError)
                                   : QStringLiteral("another program appended behind it"));
}

namespace {

RecordFileContents ParseRecords(const QByteArray& bytes) {
    RecordFileContents out;
    out.endsMidLine = !bytes.isEmpty() && !bytes.endsWith('\n');
    for (const QByteArray& line : bytes.split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            out.objects << StoredRecord{doc.object(), line.endsWith('\r') ? line.chopped(1) : line};
        else
            ++out.damagedLines;
    }
    return out;
}

}  // namespace

RecordFileContents ReadRecordFile(int fd) {
    QByteArray bytes;
    char buffer[65536];
    // pread takes its own offset, so the whole file is read from the start wherever the descriptor
    // stands, and its position is left unchanged.
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        // A signal can interrupt the read before any byte arrives; the same offset is then tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
        at += n;
    }
    return ParseRecords(bytes);
}

std::optional<RecordFileContents> ReadRecordFileAt(const QString& path, QString* why, bool ownOnly) {
    sgpanel::SafeFile file = sgpanel::OpenForReading(path);
    if (!file.Opened()) {
        *why = file.missing ? SystemReason(ENOENT) : file.refusal;
        return std::nullopt;
    }
    if (ownOnly) {
        if (const QString refusal = sgpanel::RefuseOthersFile(file.fd.Get(), path); !refusal.isEmpty()) {
            *why = refusal;
            return std::nullopt;
        }
    }
    return ReadRecordFile(file.fd.Get());
}

bool IsIntent(const QJsonObject& object) {
    return object.contains(QLatin1String("intent")) && object.contains(QLatin1String("record_id"));
}

// Told apart from an intent by its outcome. Other objects in the file, intents among them, are
// what RunRecords leaves out with this test.
bool IsRecord(const QJsonObject& object) {
    return object.contains(QLatin1String("outcome")) && object.contains(QLatin1String("record_id"));
}

// An empty or unset part of the filter lets everything through. The time range includes since and
// excludes until: from 08:00 until 09:00 takes a record ended at 08:00 but not one ended at 09:00,
// so adjoining ranges never count a record twice.
bool Matches(const QJsonObject& record, const RecordFilter& filter) {
    if (!filter.unitId.isEmpty() && record.value(QLatin1String("unit_id")).toString() != filter.unitId)
        return false;
    if (filter.since || filter.until) {
        const QDateTime ended =
            QDateTime::fromString(record.value(QLatin1String("ended")).toString(), Qt::ISODateWithMs);
        // With a time bound set, a record without a readable end time is left out. Query does the
        // same, as a comparison with NULL is not true in SQL.
        if (!ended.isValid() || (filter.since && ended < *filter.since) ||
            (filter.until && ended >= *filter.until))
            return false;
    }
    return true;
}

namespace {

// One CSV column: its heading, and how its text is taken from a record.
struct Column {
    const char* name;
    QString (*of)(const QJsonObject&);
};

// Text of any JSON value. Null and absent values give an empty text, so a record lacking a field
// still fills its CSV column; objects and arrays become compact JSON on one line.
QString Text(const QJsonValue& v) {
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isObject() || v.isArray())
        return QString::fromUtf8((v.isObject() ? QJsonDocument(v.toObject()) : QJsonDocument(v.toArray()))
                                     .toJson(QJsonDocument::Compact));
    return {};
}

const Column Columns[] = {
    {"record_id", [](const QJsonObject& r) { return Text(r["record_id"]); }},
    {"unit_id", [](const QJsonObject& r) { return Text(r["unit_id"]); }},
    {"station", [](const QJsonObject& r) { return Text(r["station"]); }},
    {"operator", [](const QJsonObject& r) { return Text(r["operator"]); }},
    {"attempt", [](const QJsonObject& r) { return Text(r["attempt"]); }},
    {"started", [](const QJsonObject& r) { return Text(r["started"]); }},
    {"ended", [](const QJsonObject& r) { return Text(r["ended"]); }},
    {"outcome", [](const QJsonObject& r) { return Text(r["outcome"]); }},
    {"failed_step", [](const QJsonObject& r) { return Text(r["failed_step"]); }},
    {"reason", [](const QJsonObject& r) { return Text(r["reason"]); }},
    {"address", [](const QJsonObject& r) { return Text(r["address"]); }},
    {"parameter_file", [](const QJsonObject& r) { return Text(r["parameter_file"].toObject()["name"]); }},
    {"parameter_sha256", [](const QJsonObject& r) { return Text(r["parameter_file"].toObject()["sha256"]); }},
    {"part_number", [](const QJsonObject& r) { return Text(r["part_number"]); }},
    {"revision", [](const QJsonObject& r) { return Text(r["revision"]); }},
    {"work_order", [](const QJsonObject& r) { return Text(r["work_order"]); }},
    {"lot", [](const QJsonObject& r) { return Text(r["lot"]); }},
    {"error_code", [](const QJsonObject& r) { return Text(r["error_code"]); }},
    {"schema_version", [](const QJsonObject& r) { return Text(r["schema_version"]); }},
    {"tool",
     [](const QJsonObject& r) {
         const QJsonObject t = r["tool"].toObject();
         return Text(t["name"]) + QLatin1Char(' ') + Text(t["version"]);
     }},
};

// RFC 4180: a value holding a comma, a quote or a line break is quoted, its quotes doubled. One a
// spreadsheet would take for a formula (=, +, - or @ first; a unit id, an operator or a reason can start
// so) is quoted with an apostrophe in front: the cell then shows it as text.
QString CsvValue(const QString& value) {
    static const QString special = QStringLiteral(",\"\r\n");
    static const QString formula = QStringLiteral("=+-@");
    const bool guarded = !value.isEmpty() && formula.contains(value.front());
    if (!guarded && !std::any_of(value.begin(), value.end(), [](QChar c) { return special.contains(c); }))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + (guarded ? QStringLiteral("'") : QString()) + quoted + QLatin1Char('"');
}

}  // namespace

QString Csv(const QList<QJsonObject>& records) {
    // The parameters any record names: in the register map's order, then any other name a record holds
    // (of another release) by its name.
    QStringList named;
    for (const QJsonObject& r : records) {
        for (const QString& name : r.value(QLatin1String("fields")).toObject().keys()) {
            if (!named.contains(name))
                named << name;
        }
    }
    QStringList parameters;
    for (const std::string_view name : sgpanel::ParameterNames) {
        const QString n = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        if (named.removeAll(n) > 0)
            parameters << n;
    }
    named.sort();
    parameters << named;
    QStringList header;
    for (const Column& c : Columns) header << CsvValue(QLatin1String(c.name));
    for (const QString& name : parameters)
        header << CsvValue(name + QStringLiteral(" wanted")) << CsvValue(name + QStringLiteral(" read_back"));
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const QJsonObject& r : records) {
        QStringList values;
        for (const Column& c : Columns) values << CsvValue(c.of(r));
        const QJsonObject fields = r.value(QLatin1String("fields")).toObject();
        for (const QString& name : parameters) {
            const QJsonObject field = fields.value(name).toObject();
            values << CsvValue(Text(field.value(QLatin1String("wanted"))))
                   << CsvValue(Text(field.value(QLatin1String("read_back"))));
        }
        out += values.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return out;
}

// --- The database ---

QString DatabaseUrl::Shown() const {
    // Holds no password, as ParseDatabaseUrl refuses a URL with one; so RunRecords can put this
    // text in its messages.
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

// Takes the URL apart and refuses what it would otherwise have to ignore. On failure why holds the
// message, which does not repeat the text given.
std::optional<DatabaseUrl> ParseDatabaseUrl(const QString& text, QString* why) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))) {
        *why = QStringLiteral("the database is given as postgresql://USER@HOST[:PORT]/DB");
        return std::nullopt;
    }
    if (!url.password().isEmpty()) {
        *why = QStringLiteral(
            "the database URL holds a password, which the command line shows to every user "
            "of this machine: put it in ~/.pgpass (or PGPASSFILE, PGPASSWORD) instead");
        return std::nullopt;
    }
    DatabaseUrl out;
    out.user = url.userName();
    out.host = url.host();
    // 5432 is PostgreSQL's standard port, used when the URL names none.
    out.port = url.port(5432);
    // Drops the slash that starts the path: /records gives records. A path of /a/b leaves a/b,
    // which the check below refuses for its slash.
    out.database = url.path().mid(1);
    // A query or a fragment is refused and not dropped, so an option written there cannot seem to
    // be in force when it is not.
    if (out.user.isEmpty() || out.host.isEmpty() || out.database.isEmpty() || out.database.contains('/') ||
        url.hasQuery() || url.hasFragment()) {
        *why = QStringLiteral("the database is given as postgresql://USER@HOST[:PORT]/DB");
        return std::nullopt;
    }
    return out;
}

namespace {

// The server's text as one line: the lines of a message with its detail, and its tabs, joined by blanks.
QString OneLine(const char* text) {
    return QString::fromUtf8(text ? text : "").simplified();
}

// A refused statement's reason: the server's message, and its detail when it gives one.
QString ResultReason(const PGresult* result) {
    const QString primary = OneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
    if (primary.isEmpty())
        return OneLine(PQresultErrorMessage(result));
    const QString detail = OneLine(PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL));
    return detail.isEmpty() ? primary : primary + QStringLiteral(": ") + detail;
}

QString NotAnswering() {
    return QStringLiteral("no answer within %1 s")
        .arg(std::chrono::duration_cast<std::chrono::seconds>(DatabaseAnswerWithin).count());
}

enum class Waited { Ready, Silent, Stopped };

// Until the connection's socket is ready for `events`, the server silent for DatabaseAnswerWithin, or
// `stop` readable.
Waited WaitFor(PGconn* connection, short events, int stop) {
    QElapsedTimer waited;
    waited.start();
    pollfd fds[2] = {{PQsocket(connection), events, 0}, {stop, POLLIN, 0}};
    const nfds_t count = stop >= 0 ? 2 : 1;
    while (true) {
        const qint64 left = DatabaseAnswerWithin.count() - waited.elapsed();
        if (left <= 0)
            return Waited::Silent;
        const int n = ::poll(fds, count, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return Waited::Silent;
        if (count == 2 && fds[1].revents != 0)
            return Waited::Stopped;
        return Waited::Ready;
    }
}

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

struct Called {
    enum { Done, Refused, Failed } how = Done;
    QString why;
    QByteArray state;  // the SQLSTATE of a refusal
    std::vector<PgResult> results;
};

// Sends `sql` (with `params` as text, when any) and gathers its results; the connection is in
// non-blocking mode, so no libpq call waits: the waits are WaitFor's.
Called Call(PGconn* connection, const char* sql, const std::vector<QByteArray>& params, int stop) {
    Called out;
    const auto failed = [&](QString why) {
        out.how = Called::Failed;
        out.why = std::move(why);
        return std::move(out);
    };
    std::vector<const char*> values;
    for (const QByteArray& p : params) values.push_back(p.constData());
    const int sent = params.empty() ? PQsendQuery(connection, sql)
                                    : PQsendQueryParams(connection, sql, static_cast<int>(values.size()),
                                                        nullptr, values.data(), nullptr, nullptr, 0);
    if (!sent)
        return failed(OneLine(PQerrorMessage(connection)));
    while (true) {
        const int flushed = PQflush(connection);
        if (flushed == 0)
            break;
        if (flushed < 0)
            return failed(OneLine(PQerrorMessage(connection)));
        // The server may be sending while it takes the rest: what it sends is read, so neither side
        // waits for the other.
        const Waited w = WaitFor(connection, POLLOUT | POLLIN, stop);
        if (w == Waited::Silent)
            return failed(NotAnswering());
        if (w == Waited::Stopped)
            return failed(QStringLiteral("stopped"));
        if (!PQconsumeInput(connection))
            return failed(OneLine(PQerrorMessage(connection)));
    }
    while (true) {
        if (!PQconsumeInput(connection))
            return failed(OneLine(PQerrorMessage(connection)));
        while (!PQisBusy(connection)) {
            PgResult result(PQgetResult(connection));
            if (!result) {
                if (out.how == Called::Refused && PQstatus(connection) != CONNECTION_OK)
                    out.how = Called::Failed;
                return out;
            }
            if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR && out.how == Called::Done) {
                out.how = Called::Refused;
                out.why = ResultReason(result.get());
                out.state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
            }
            out.results.push_back(std::move(result));
        }
        const Waited w = WaitFor(connection, POLLIN, stop);
        if (w == Waited::Silent)
            return failed(NotAnswering());
        if (w == Waited::Stopped)
            return failed(QStringLiteral("stopped"));
    }
}

// A refusal that belongs to the record's data (class 22: a value the column cannot take, a NUL or a
// malformed time; 23: a constraint; 54: a record too large), not to the database: that record is set
// aside, the others go in. Any other refusal (a table gone, no rights, a server shutting down) is the
// database's, and every record waits for it.
bool RecordsOwnRefusal(const QByteArray& state) {
    return state.startsWith("22") || state.startsWith("23") || state.startsWith("54");
}

// The table's schema, made by one station at a time: four stations starting together on a new database
// would otherwise race inside CREATE TABLE IF NOT EXISTS and all but one be refused. A transaction-level
// advisory lock (its key "sgctl" in ASCII) is let go at the commit, or with the connection.
constexpr const char* Schema = R"(BEGIN;
SELECT pg_advisory_xact_lock(495790240876);
DO $$
BEGIN
  IF to_regclass('sgctl_records') IS NULL THEN
    CREATE TABLE sgctl_records (
      record_id uuid PRIMARY KEY, unit_id text, station text NOT NULL, operator text,
      parameter_file jsonb, tool jsonb, attempt integer, started timestamptz, ended timestamptz,
      outcome text NOT NULL, failed_step text, reason text, address integer, fields jsonb,
      record jsonb NOT NULL, received timestamptz NOT NULL DEFAULT clock_timestamp(), record_text text);
    CREATE INDEX sgctl_records_unit_id ON sgctl_records (unit_id);
    CREATE INDEX sgctl_records_ended ON sgctl_records (ended);
  ELSIF NOT EXISTS (SELECT FROM pg_attribute WHERE attrelid = 'sgctl_records'::regclass
                    AND attname = 'record_text' AND NOT attisdropped) THEN
    ALTER TABLE sgctl_records ADD COLUMN record_text text;
  END IF;
END
$$;
COMMIT)";

// One record, its columns taken from the record itself by the server: the record is one parameter, so
// what goes in the columns is exactly what is in `record`, and a value a column cannot take is the
// server's to refuse. A record already there (sent before an answer was lost, or by a push) is left as it
// is.
constexpr const char* InsertOne = R"(INSERT INTO sgctl_records (record_id, unit_id, station, operator,
  parameter_file, tool, attempt, started, ended, outcome, failed_step, reason, address, fields, record,
  record_text)
SELECT CAST(r->>'record_id' AS uuid),
  CASE WHEN jsonb_typeof(r->'unit_id') = 'string' THEN r->>'unit_id' END,
  coalesce(r->>'station', ''),
  CASE WHEN jsonb_typeof(r->'operator') = 'string' THEN r->>'operator' END,
  CASE WHEN jsonb_typeof(r->'parameter_file') IN ('object', 'array') THEN r->'parameter_file' END,
  CASE WHEN jsonb_typeof(r->'tool') IN ('object', 'array') THEN r->'tool' END,
  CASE WHEN jsonb_typeof(r->'attempt') = 'number' THEN CAST(r->>'attempt' AS integer) END,
  CASE WHEN jsonb_typeof(r->'started') = 'string' THEN CAST(r->>'started' AS timestamptz) END,
  CASE WHEN jsonb_typeof(r->'ended') = 'string' THEN CAST(r->>'ended' AS timestamptz) END,
  coalesce(r->>'outcome', ''),
  CASE WHEN jsonb_typeof(r->'failed_step') = 'string' THEN r->>'failed_step' END,
  CASE WHEN jsonb_typeof(r->'reason') = 'string' THEN r->>'reason' END,
  CASE WHEN jsonb_typeof(r->'address') = 'number' THEN CAST(r->>'address' AS integer) END,
  CASE WHEN jsonb_typeof(r->'fields') IN ('object', 'array') THEN r->'fields' END,
  r, $2
FROM (SELECT CAST($1 AS jsonb) AS r) AS given
ON CONFLICT (record_id) DO NOTHING)";

}  // namespace

struct RecordDatabase::Connection {
    PGconn* pg = nullptr;
    ~Connection() {
        if (pg)
            PQfinish(pg);
    }
};

RecordDatabase::RecordDatabase(const DatabaseUrl& url, int stop) : url_(url), stop_(stop) {}

RecordDatabase::~RecordDatabase() = default;

// Dropping a connection is how a call that got no answer is given up. libpq's PQcancel is no help here:
// it waits, unbounded, for the server to close the cancel connection, which a stopped server never does.
// A statement the server still holds then runs when it wakes, which is harmless: a record goes in once
// by its record_id.
void RecordDatabase::Drop() {
    connection_.reset();
}

bool RecordDatabase::Connect(QString* why) {
    if (connection_)
        return true;
    const QByteArray host = url_.host.toUtf8(), port = QByteArray::number(url_.port),
                     user = url_.user.toUtf8(), database = url_.database.toUtf8();
    // No password is given: libpq looks in PGPASSWORD, PGPASSFILE and ~/.pgpass itself.
    const char* keys[] = {"host", "port", "user", "dbname", "application_name", "client_encoding", nullptr};
    const char* values[] = {host.constData(), port.constData(), user.constData(), database.constData(),
                            "sgctl",          "UTF8",           nullptr};
    auto connection = std::make_unique<Connection>();
    connection->pg = PQconnectStartParams(keys, values, 0);
    if (!connection->pg) {
        *why = SystemReason(ENOMEM);
        return false;
    }
    if (PQstatus(connection->pg) == CONNECTION_BAD) {
        *why = OneLine(PQerrorMessage(connection->pg));
        return false;
    }
    // libpq's own rule: before the first PQconnectPoll, wait as if it had asked to write.
    PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
    while (polled != PGRES_POLLING_OK) {
        if (polled == PGRES_POLLING_FAILED) {
            *why = OneLine(PQerrorMessage(connection->pg));
            return false;
        }
        const Waited w = WaitFor(connection->pg, polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, stop_);
        if (w != Waited::Ready) {
            *why = w == Waited::Silent ? NotAnswering() : QStringLiteral("stopped");
            return false;
        }
        polled = PQconnectPoll(connection->pg);
    }
    if (PQsetnonblocking(connection->pg, 1) != 0) {
        *why = OneLine(PQerrorMessage(connection->pg));
        return false;
    }
    // The server's notices are no news to the operator, and libpq would print them on stderr.
    PQsetNoticeProcessor(
        connection->pg, [](void*, const char*) {}, nullptr);
    const Called made = Call(connection->pg, Schema, {}, stop_);
    if (made.how != Called::Done) {
        *why = made.why;
        return false;
    }
    // The columns, views and comment of this version's shape, on a table made by any version.
    const Called upgraded = Call(connection->pg, RecordTableUpgrade().constData(), {}, stop_);
    if (upgraded.how != Called::Done) {
        *why = upgraded.why;
        return false;
    }
    connection_ = std::move(connection);
    return true;
}

RecordDatabase::Sent RecordDatabase::Insert(const StoredRecord& record, QString* why) {
    if (!Connect(why))
        return Sent::Failed;
    const QByteArray object = QJsonDocument(record.object).toJson(QJsonDocument::Compact);
    const Called called = Call(connection_->pg, InsertOne, {object, record.text}, stop_);
    if (called.how == Called::Done) {
        const char* rows = called.results.empty() ? "" : PQcmdTuples(called.results.back().get());
        return std::string_view(rows) == "1" ? Sent::Inserted : Sent::There;
    }
    *why = called.why;
    if (called.how == Called::Refused && RecordsOwnRefusal(called.state))
        return Sent::Refused;
    Drop();
    return Sent::Failed;
}

std::optional<QList<StoredRecord>> RecordDatabase::Query(const RecordFilter& filter, QString* why) {
    if (!Connect(why))
        return std::nullopt;
    // The station's text where the row has it; rows of older stations have only the JSON.
    QByteArray sql = "SELECT coalesce(record_text, record::text) FROM sgctl_records WHERE true";
    std::vector<QByteArray> values;
    const auto param = [&](const char* condition, QByteArray value) {
        values.push_back(std::move(value));
        sql += QByteArray(condition).replace("$", "$" + QByteArray::number(values.size()));
    };
    if (!filter.unitId.isEmpty())
        param(" AND unit_id = $", filter.unitId.toUtf8());
    if (filter.since)
        param(" AND ended >= CAST($ AS timestamptz)", RecordTime(*filter.since).toUtf8());
    if (filter.until)
        param(" AND ended < CAST($ AS timestamptz)", RecordTime(*filter.until).toUtf8());
    sql += " ORDER BY ended, record_id";
    Called called = Call(connection_->pg, sql.constData(), values, stop_);
    if (called.how != Called::Done) {
        *why = called.why;
        Drop();
        return std::nullopt;
    }
    QList<StoredRecord> out;
    for (const PgResult& result : called.results) {
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            const QByteArray text(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0));
            out << StoredRecord{QJsonDocument::fromJson(text).object(), text};
        }
    }
    return out;
}

// --- The upload beside the station ---

namespace {

// A database that did not take a record is asked again after this pause: often enough that records
// waiting go in soon after it answers again, and each try costs the station nothing, on its own thread.
constexpr std::chrono::milliseconds RetryPause{1000};
// At the stop, a call in flight ends at once (its waits watch the stop). Only libpq's look-up of a host
// name, made before its first asynchronous step, can keep the thread longer: it is not waited for beyond
// this, and the thread ends on its own. The bound also covers a loaded machine, where closing the
// connection can take a few hundred milliseconds: a thread still running at the exit leaves its
// connection unreleased. With the stop's drain it keeps a stopped station within 1 s.
constexpr std::chrono::milliseconds StopWithin{400};

}  // namespace

struct RecordUploader::State {
    DatabaseUrl url;
    int wake[2] = {-1, -1};  // a pipe, written to at the stop: every wait of the upload ends at once
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<StoredRecord> queue;  // the front one is the one being sent
    QList<News> news;
    bool stop = false;
    bool down = false;  // said not to answer, and not said to answer again
    int sentSinceDown = 0;
    int failures = 0;       // tries the database did not take
    bool draining = false;  // the station waits for the last records: no pause before the next try
    bool ended = false;     // the thread is done with the database

    ~State() {
        for (const int fd : wake) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void Run() {
        RecordDatabase database(url, wake[0]);
        std::unique_lock lock(mutex);
        while (!stop) {
            if (queue.empty()) {
                changed.wait(lock, [&] { return stop || !queue.empty(); });
                continue;
            }
            const StoredRecord record = queue.front();
            lock.unlock();
            QString why;
            const RecordDatabase::Sent sent = database.Insert(record, &why);
            lock.lock();
            if (stop)
                break;
            if (sent == RecordDatabase::Sent::Failed) {
                if (!down)
                    news << News{News::NotAnswering, why, {}, static_cast<int>(queue.size())};
                down = true;
                ++failures;
                changed.notify_all();
                changed.wait_for(lock, RetryPause, [&] { return stop || draining; });
                continue;
            }
            queue.pop_front();
            if (sent == RecordDatabase::Sent::Refused)
                news << News{News::Refused, why, record.object.value(QLatin1String("record_id")).toString(),
                             0};
            else if (down)
                ++sentSinceDown;
            if (down && queue.empty()) {
                news << News{News::AnswersAgain, {}, {}, sentSinceDown};
                down = false;
                sentSinceDown = 0;
            }
            changed.notify_all();
        }
    }
};

RecordUploader::RecordUploader(const DatabaseUrl& url) : state_(std::make_shared<State>()) {
    state_->url = url;
    if (::pipe2(state_->wake, O_CLOEXEC) != 0)
        state_->wake[0] = state_->wake[1] = -1;
    // The station's signals (Ctrl+C, SIGTERM) must reach its own thread, whose read of the next unit id
    // they end: the upload's thread takes none.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // The thread holds the state as long as it runs, so that it may outlive this object (StopWithin).
    std::thread([state = state_] {
        state->Run();
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

RecordUploader::~RecordUploader() {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    if (state_->wake[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(state_->wake[1], "x", 1);
    }
    state_->changed.wait_for(lock, StopWithin, [&] { return state_->ended; });
}

void RecordUploader::Add(StoredRecord record) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(record));
    }
    state_->changed.notify_all();
}

QList<RecordUploader::News> RecordUploader::TakeNews() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->news, {});
}

int RecordUploader::Waiting() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<int>(state_->queue.size());
}

bool RecordUploader::Drain(std::chrono::milliseconds within) {
    std::unique_lock lock(state_->mutex);
    // A database said not to answer is tried once more at once, and not waited for beyond that try.
    const int failures = state_->failures;
    state_->draining = true;
    state_->changed.notify_all();
    state_->changed.wait_for(lock, within,
                             [&] { return state_->queue.empty() || state_->failures > failures; });
    return state_->queue.empty();
}

// Takes a plain date, meaning midnight UTC at its start, or a date and time with a zone. As the
// upper bound of a filter a plain date therefore leaves that whole day out.
std::optional<QDateTime> ParseRecordTime(const QString& text) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    // The length check is needed because Qt also reads a date from the front of a longer text.
    // Without it a date with a time would lose its time here.
    if (date.isValid() && text.size() == 10)
        return QDateTime(date, QTime(0, 0), Qt::UTC);
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A time without a zone would be read in the zone of whoever runs the command: not one instant.
    if (!when.isValid() || when.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    // 10:00 at +02:00 becomes 08:00 UTC, so all bounds are held in one zone.
    return when.toUTC();
}

int RunRecords(const RecordsPlan& plan) {
    QList<StoredRecord> records;
    QString why;
    if (!plan.file.isEmpty()) {
        // What goes into the shared table must be a station's own file, not one another user planted.
        const auto contents = ReadRecordFileAt(plan.file, &why, plan.push);
        if (!contents) {
            Message(QStringLiteral("%1: %2").arg(plan.file, why));
            return ExitUsage;
        }
        if (contents->damagedLines > 0)
            Message(
                QStringLiteral("%1: %2 damaged lines left out").arg(plan.file).arg(contents->damagedLines));
        for (const StoredRecord& r : contents->objects) {
            if (IsRecord(r.object) && (plan.push || Matches(r.object, plan.filter)))
                records << r;
        }
    }
    if (plan.push) {
        RecordDatabase db(*plan.database);
        int sent = 0, there = 0, refused = 0;
        for (const StoredRecord& r : records) {
            switch (db.Insert(r, &why)) {
                case RecordDatabase::Sent::Inserted:
                    ++sent;
                    break;
                case RecordDatabase::Sent::There:
                    ++there;
                    break;
                case RecordDatabase::Sent::Refused:
                    ++refused;
                    Message(QStringLiteral("1 record refused by the database: %1 (record_id %2)")
                                .arg(why, r.object.value(QLatin1String("record_id")).toString()));
                    break;
                case RecordDatabase::Sent::Failed:
                    Message(QStringLiteral("the database %1: %2 (%3 of the %4 records sent)")
                                .arg(plan.database->Shown(), why)
                                .arg(sent)
                                .arg(records.size()));
                    return ExitBadReply;
            }
        }
        Result(QStringLiteral("%1 records in %2: %3 sent, %4 there already%5\n")
                   .arg(records.size())
                   .arg(plan.file)
                   .arg(sent)
                   .arg(there)
                   .arg(refused > 0 ? QStringLiteral(", %1 refused").arg(refused) : QString())
                   .toStdString());
        return refused > 0 ? ExitBadReply : ExitGood;
    }
    if (plan.file.isEmpty()) {
        RecordDatabase db(*plan.database);
        const auto found = db.Query(plan.filter, &why);
        if (!found) {
            Message(QStringLiteral("the database %1: %2").arg(plan.database->Shown(), why));
            return ExitBadReply;
        }
        records = *found;
    }
    if (plan.summary) {
        QList<QJsonObject> objects;
        for (const StoredRecord& r : records) objects << r.object;
        return RunSummary(objects, *plan.summary);
    }
    if (plan.csv) {
        QList<QJsonObject> objects;
        for (const StoredRecord& r : records) objects << r.object;
        Result(Csv(objects).toStdString());
        return ExitGood;
    }
    // Each record as the station wrote it, its keys in the station's order.
    for (const StoredRecord& r : records) Result(r.text.toStdString() + "\n");
    return ExitGood;
}

}  // namespace sgctl
