#include "cli/records.h"

#include "cli/commands.h"
#include "cli/records_schema.h"
#include "serial/safe_open.h"
#include "serial/system_reason.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUrl>
#include <QVariant>

using sgpanel::SystemReason;

namespace sgctl {

namespace {

// The table's name; one table holds every station's records.
constexpr const char* Table = "sgctl_records";
// A server that does not answer a connection within this long counts as down for this unit; the station
// goes on and tries again at the next.
constexpr int ConnectTimeoutS = 3;

}  // namespace

QString RecordTime(const QDateTime& when) {
    return QString::fromStdString(sgpanel::UtcTime(std::chrono::milliseconds(when.toMSecsSinceEpoch()), 3));
}

sgpanel::JsonLinesFile OpenRecordFile(const QString& path, QString* why) {
    // Records are kept in shared folders on a station: opened under the programs' one rule for files given
    // by name (no planted link, FIFO or device), and not readable by others, since they name operators.
    sgpanel::JsonLinesFile file(path, 0640, sgpanel::JsonLinesFile::Access::ReadAndAppend);
    if (!file.Opened())
        *why = file.Refusal().isEmpty() ? QStringLiteral("the folder on its way does not exist")
                                        : file.Refusal();
    return file;
}

QString AppendWhole(sgpanel::JsonLinesFile& file, std::string_view line) {
    const sgpanel::LineAppended appended = file.Append(line);
    if (appended.Done())
        return {};
    if (!appended.partLeft)
        return appended.Reason();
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
            out.objects << doc.object();
        else
            ++out.damagedLines;
    }
    return out;
}

}  // namespace

RecordFileContents ReadRecordFile(int fd) {
    QByteArray bytes;
    char buffer[65536];
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, n);
        at += n;
    }
    return ParseRecords(bytes);
}

std::optional<RecordFileContents> ReadRecordFileAt(const QString& path, QString* why) {
    sgpanel::SafeFile file = sgpanel::OpenForReading(path);
    if (!file.Opened()) {
        *why = file.missing ? SystemReason(ENOENT) : file.refusal;
        return std::nullopt;
    }
    return ReadRecordFile(file.fd.Get());
}

bool IsIntent(const QJsonObject& object) {
    return object.contains(QLatin1String("intent")) && object.contains(QLatin1String("record_id"));
}

bool IsRecord(const QJsonObject& object) {
    return object.contains(QLatin1String("outcome")) && object.contains(QLatin1String("record_id"));
}

bool Matches(const QJsonObject& record, const RecordFilter& filter) {
    if (!filter.unitId.isEmpty() && record.value(QLatin1String("unit_id")).toString() != filter.unitId)
        return false;
    if (filter.since || filter.until) {
        const QDateTime ended =
            QDateTime::fromString(record.value(QLatin1String("ended")).toString(), Qt::ISODateWithMs);
        if (!ended.isValid() || (filter.since && ended < *filter.since) ||
            (filter.until && ended >= *filter.until))
            return false;
    }
    return true;
}

namespace {

struct Column {
    const char* name;
    QString (*of)(const QJsonObject&);
};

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
    {"tool",
     [](const QJsonObject& r) {
         const QJsonObject t = r["tool"].toObject();
         return Text(t["name"]) + QLatin1Char(' ') + Text(t["version"]);
     }},
    {"fields", [](const QJsonObject& r) { return Text(r["fields"]); }},
};

// RFC 4180: a value holding a comma, a quote or a line break is quoted, its quotes doubled.
QString CsvValue(const QString& value) {
    static const QString special = QStringLiteral(",\"\r\n");
    if (!std::any_of(value.begin(), value.end(), [](QChar c) { return special.contains(c); }))
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString CsvHeader() {
    QStringList names;
    for (const Column& c : Columns) names << QLatin1String(c.name);
    return names.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

QString CsvLine(const QJsonObject& record) {
    QStringList values;
    for (const Column& c : Columns) values << CsvValue(c.of(record));
    return values.join(QLatin1Char(',')) + QStringLiteral("\r\n");
}

// --- The database ---

QString DatabaseUrl::Shown() const {
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host).arg(port).arg(database);
}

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
    out.port = url.port(5432);
    out.database = url.path().mid(1);
    if (out.user.isEmpty() || out.host.isEmpty() || out.database.isEmpty() || out.database.contains('/') ||
        url.hasQuery() || url.hasFragment()) {
        *why = QStringLiteral("the database is given as postgresql://USER@HOST[:PORT]/DB");
        return std::nullopt;
    }
    return out;
}

RecordDatabase::RecordDatabase(const DatabaseUrl& url) : url_(url) {
    static std::atomic<int> next{0};
    connection_ = QStringLiteral("sgctl-records-%1").arg(next++);
}

RecordDatabase::~RecordDatabase() {
    Drop();
}

void RecordDatabase::Drop() {
    if (QSqlDatabase::contains(connection_)) {
        QSqlDatabase::database(connection_, false).close();
        QSqlDatabase::removeDatabase(connection_);
    }
    open_ = false;
}

bool RecordDatabase::Connect(QString* why) {
    if (open_)
        return true;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *why = QStringLiteral("Qt's PostgreSQL driver is not installed (Debian: libqt6sql6-psql)");
        return false;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
        db.setHostName(url_.host);
        db.setPort(url_.port);
        db.setUserName(url_.user);
        db.setDatabaseName(url_.database);
        // No password is set: libpq looks in PGPASSWORD, PGPASSFILE and ~/.pgpass itself.
        db.setConnectOptions(
            QStringLiteral("connect_timeout=%1;application_name=sgctl").arg(ConnectTimeoutS));
        if (!db.open()) {
            *why = db.lastError().databaseText().trimmed();
            if (why->isEmpty())
                *why = db.lastError().text().trimmed();
        } else {
            QSqlQuery q(db);
            const QString table = QLatin1String(Table);
            // One row per record; the record's parts as columns, those with parts of their own as JSON, and
            // the whole record beside them as it stands in the station's file.
            // The server's notice that the table is there already is no news to the operator.
            const bool made =
                q.exec(QStringLiteral("SET client_min_messages TO warning")) &&
                q.exec(QStringLiteral(
                           "CREATE TABLE IF NOT EXISTS %1 ("
                           "record_id uuid PRIMARY KEY, unit_id text, station text NOT NULL, "
                           "operator text, parameter_file jsonb, tool jsonb, attempt integer, "
                           "started timestamptz, ended timestamptz, outcome text NOT NULL, "
                           "failed_step text, reason text, address integer, fields jsonb, "
                           "record jsonb NOT NULL, received timestamptz NOT NULL DEFAULT clock_timestamp())")
                           .arg(table)) &&
                q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_unit_id ON %1 (unit_id)").arg(table)) &&
                q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS %1_ended ON %1 (ended)").arg(table));
            if (made && q.exec(QString::fromUtf8(RecordTableUpgrade())))
                open_ = true;
            else
                *why = q.lastError().databaseText().trimmed();
        }
    }
    if (!open_)
        Drop();
    return open_;
}

namespace {

QVariant NullableText(const QJsonValue& v) {
    return v.isString() ? QVariant(v.toString()) : QVariant(QMetaType::fromType<QString>());
}

QVariant JsonText(const QJsonValue& v) {
    return v.isObject() || v.isArray() ? QVariant(Text(v)) : QVariant(QMetaType::fromType<QString>());
}

QVariant NullableInt(const QJsonValue& v) {
    return v.isDouble() ? QVariant(v.toInt()) : QVariant(QMetaType::fromType<int>());
}

}  // namespace

std::optional<int> RecordDatabase::Insert(const QList<QJsonObject>& records, QString* why) {
    if (!Connect(why))
        return std::nullopt;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *why = db.lastError().databaseText().trimmed();
        Drop();
        return std::nullopt;
    }
    int inserted = 0;
    {
        QSqlQuery q(db);
        // A record already there (sent before an answer was lost, or by a push) is left as it is.
        if (!q.prepare(
                QStringLiteral("INSERT INTO %1 (record_id, unit_id, station, operator, parameter_file, "
                               "tool, attempt, started, ended, outcome, failed_step, reason, address, "
                               "fields, record) VALUES (CAST(? AS uuid), ?, ?, ?, CAST(? AS jsonb), "
                               "CAST(? AS jsonb), ?, CAST(? AS timestamptz), CAST(? AS timestamptz), "
                               "?, ?, ?, ?, CAST(? AS jsonb), CAST(? AS jsonb)) "
                               "ON CONFLICT (record_id) DO NOTHING")
                    .arg(QLatin1String(Table)))) {
            *why = q.lastError().databaseText().trimmed();
        } else {
            for (const QJsonObject& r : records) {
                q.addBindValue(r.value("record_id").toString());
                q.addBindValue(NullableText(r.value("unit_id")));
                q.addBindValue(r.value("station").toString());
                q.addBindValue(NullableText(r.value("operator")));
                q.addBindValue(JsonText(r.value("parameter_file")));
                q.addBindValue(JsonText(r.value("tool")));
                q.addBindValue(NullableInt(r.value("attempt")));
                q.addBindValue(NullableText(r.value("started")));
                q.addBindValue(NullableText(r.value("ended")));
                q.addBindValue(r.value("outcome").toString());
                q.addBindValue(NullableText(r.value("failed_step")));
                q.addBindValue(NullableText(r.value("reason")));
                q.addBindValue(NullableInt(r.value("address")));
                q.addBindValue(JsonText(r.value("fields")));
                q.addBindValue(Text(r));
                if (!q.exec()) {
                    *why = q.lastError().databaseText().trimmed();
                    break;
                }
                inserted += q.numRowsAffected() > 0 ? 1 : 0;
            }
        }
    }
    if (!why->isEmpty() || !db.commit()) {
        if (why->isEmpty())
            *why = db.lastError().databaseText().trimmed();
        db.rollback();
        Drop();
        return std::nullopt;
    }
    return inserted;
}

std::optional<QList<QJsonObject>> RecordDatabase::Query(const RecordFilter& filter, QString* why) {
    if (!Connect(why))
        return std::nullopt;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QString sql = QStringLiteral("SELECT record FROM %1 WHERE true").arg(QLatin1String(Table));
    QVariantList values;
    if (!filter.unitId.isEmpty()) {
        sql += QStringLiteral(" AND unit_id = ?");
        values << filter.unitId;
    }
    if (filter.since) {
        sql += QStringLiteral(" AND ended >= CAST(? AS timestamptz)");
        values << RecordTime(*filter.since);
    }
    if (filter.until) {
        sql += QStringLiteral(" AND ended < CAST(? AS timestamptz)");
        values << RecordTime(*filter.until);
    }
    sql += QStringLiteral(" ORDER BY ended, record_id");
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        *why = q.lastError().databaseText().trimmed();
        Drop();
        return std::nullopt;
    }
    for (const QVariant& v : values) q.addBindValue(v);
    if (!q.exec()) {
        *why = q.lastError().databaseText().trimmed();
        Drop();
        return std::nullopt;
    }
    QList<QJsonObject> out;
    while (q.next()) out << QJsonDocument::fromJson(q.value(0).toString().toUtf8()).object();
    return out;
}

std::optional<QDateTime> ParseRecordTime(const QString& text) {
    const QDate date = QDate::fromString(text, Qt::ISODate);
    if (date.isValid() && text.size() == 10)
        return QDateTime(date, QTime(0, 0), Qt::UTC);
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A time without a zone would be read in the zone of whoever runs the command: not one instant.
    if (!when.isValid() || when.timeSpec() == Qt::LocalTime)
        return std::nullopt;
    return when.toUTC();
}

int RunRecords(const RecordsPlan& plan) {
    QList<QJsonObject> records;
    QString why;
    if (!plan.file.isEmpty()) {
        const auto contents = ReadRecordFileAt(plan.file, &why);
        if (!contents) {
            Message(QStringLiteral("%1: %2").arg(plan.file, why));
            return ExitUsage;
        }
        if (contents->damagedLines > 0)
            Message(
                QStringLiteral("%1: %2 damaged lines left out").arg(plan.file).arg(contents->damagedLines));
        for (const QJsonObject& o : contents->objects) {
            if (IsRecord(o) && (plan.push || Matches(o, plan.filter)))
                records << o;
        }
    }
    if (plan.push) {
        RecordDatabase db(*plan.database);
        const auto sent = db.Insert(records, &why);
        if (!sent) {
            Message(QStringLiteral("the database %1: %2").arg(plan.database->Shown(), why));
            return ExitBadReply;
        }
        Result(QStringLiteral("%1 records in %2: %3 sent, %4 there already\n")
                   .arg(records.size())
                   .arg(plan.file)
                   .arg(*sent)
                   .arg(records.size() - *sent)
                   .toStdString());
        return ExitGood;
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
    if (plan.summary)
        return RunSummary(records, *plan.summary);
    if (plan.csv)
        Result(CsvHeader().toStdString());
    for (const QJsonObject& r : records)
        Result(plan.csv ? CsvLine(r).toStdString()
                        : QJsonDocument(r).toJson(QJsonDocument::Compact).toStdString() + "\n");
    return ExitGood;
}

}  // namespace sgctl
