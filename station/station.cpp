#include "station/station.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include "cli/record_codes.h"
#include "cli/shown.h"
#include "protocol/json_object.h"
#include "protocol/requests.h"

namespace sgctl {

using namespace std::chrono_literals;
using sgpanel::JsonObject;

namespace {

// How often the station asks whether a unit has come or gone: a few times a second, so an operator who
// puts a unit on sees it taken at once, while a read and its silence fit well inside one round.
constexpr std::chrono::milliseconds PollInterval{250};
// A unit counts as taken off the line once this many rounds in a row found it silent: one reply lost to
// a bad contact must not start the next unit on a unit that is still there.
constexpr int SilentRoundsGone = 2;

// At the end, the records still on their way to the database are given this long to arrive (a database
// that answers takes a few milliseconds a record); a database known not to answer is tried once more at
// once, and not waited for beyond that try.
constexpr std::chrono::milliseconds DatabaseDrain{DatabaseAnswerWithin};
// Stopped by a signal, the station waits no longer than this for them: the operator asked it to stop.
constexpr std::chrono::milliseconds DatabaseDrainStopped{300};
// A unit cut off may answer at its factory address or its new one. Asked at both in one round, each is
// given the time a prompt module's reply takes to begin (the scan's first pass takes the same) rather
// than the whole --timeout, so a round at two silent addresses stays short; a reply once begun has the
// whole --timeout.
constexpr std::chrono::milliseconds FirstPassTurnaround{30};

// Waits without blocking the link's events.
void Pause(std::chrono::milliseconds wait) {
    if (wait <= 0ms)
        return;
    QEventLoop loop;
    QTimer::singleShot(wait, &loop, &QEventLoop::quit);
    loop.exec();
}
std::string OutcomeReason(const char* step, const Outcome& outcome) {
    return std::string(step) + ": " + outcome.message.toStdString();
}

std::string DifferenceReason(const std::vector<Difference>& differences) {
    std::string out;
    for (const Difference& d : differences) {
        if (!out.empty())
            out += "; ";
        out += d.name + " holds " + d.module + ", wanted " + d.wanted;
    }
    return out;
}

}  // namespace

namespace {

// How a unit's provisioning ended, in the record's words.
enum class UnitOutcome { Pass, Fail, Error, Aborted };

const char* OutcomeText(UnitOutcome o) {
    switch (o) {
        case UnitOutcome::Pass:
            return "PASS";
        case UnitOutcome::Fail:
            return "FAIL";
        case UnitOutcome::Error:
            return "ERROR";
        case UnitOutcome::Aborted:
            return "ABORTED";
    }
    return "ERROR";
}

// What became of one unit.
struct UnitRecord {
    QString recordId;
    UnitOutcome outcome = UnitOutcome::Pass;
    std::string failedStep;  // empty when passed
    std::string reason;
    std::string errorCode;                  // record_codes.h; empty when passed
    std::optional<ModuleRegisters> values;  // the last good read
    std::optional<ModuleRegisters> wanted;  // what it should hold once done
    std::vector<std::string> names;         // the parameters provisioned, in parameter order
    std::set<std::uint8_t> addresses;       // where it may answer now
    QDateTime started, ended;
    double ms = 0;  // from the start of the read that found it to its record
};

// A unit id as a scanner types it: blanks and control characters around it dropped (a scanner's STX/ETX,
// a CR before the LF).
QString CleanUnitId(const QByteArray& line) {
    QString text = QString::fromUtf8(line);
    qsizetype first = 0, last = text.size();
    while (first < last && (text[first].isSpace() || text[first].category() == QChar::Other_Control)) ++first;
    while (last > first && (text[last - 1].isSpace() || text[last - 1].category() == QChar::Other_Control))
        --last;
    return text.mid(first, last - first);
}

// The default unit id: 1 … 64 printable characters.
bool PlainUnitId(const QString& id) {
    return !id.isEmpty() && id.size() <= 64 &&
           std::all_of(id.begin(), id.end(), [](QChar c) { return c.isPrint(); });
}

// Whatever --unit-id-pattern takes, a unit id never holds a control character (C0, DEL, C1): a NUL cannot
// be stored as text by the database, and an escape sequence would reach every terminal that shows it.
bool HoldsControl(const QString& id) {
    return std::any_of(id.begin(), id.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

}  // namespace

UnitIdCheck CheckUnitId(const QByteArray& line, const QString& pattern) {
    UnitIdCheck check;
    check.id = CleanUnitId(line);
    const bool control = HoldsControl(check.id);
    const bool taken =
        !control &&
        (pattern.isEmpty()
             ? PlainUnitId(check.id)
             : QRegularExpression(QStringLiteral("\\A(?:%1)\\z").arg(pattern)).match(check.id).hasMatch());
    if (!taken)
        check.refusal = control             ? QStringLiteral("it holds a control character")
                        : pattern.isEmpty() ? QStringLiteral("1 to 64 printable characters")
                                            : QStringLiteral("it must match %1").arg(pattern);
    return check;
}

struct RecordBook {
    std::mutex lock;
    bool opened = false;
    int users = 0;  // stations running on it
    sgpanel::JsonLinesFile records;
    std::map<QString, int> attempts;  // records of each unit id in the record file
    QList<QJsonObject> unfinished;    // intents of an earlier run without their record
    QList<QJsonObject> unseen;        // intents of units cut off, recorded ABORTED, not found since
    std::unique_ptr<RecordUploader> uploader;
    QList<StoredRecord> fileRecords;  // the record file's records, handed to the upload at the start
};

namespace {

// A text a record may lack: none when empty, written as null.
std::optional<std::string> NullOr(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional(text.toStdString());
}

class Station {
public:
    Station(const Options& options, const ProvisionPlan& plan, StationFace& face, UnitIdSource* ids,
            std::shared_ptr<RecordBook> book)
        : options_(options),
          plan_(plan),
          book_(book ? std::move(book) : std::make_shared<RecordBook>()),
          face_(face),
          ids_(ids),
          session_(options.trace) {}

    int Run() {
        if (QString why; !session_.Open(ChoosePort(options_.port), options_.baud, &why)) {
            Tell(StationNote::PortNotOpen,
                 QStringLiteral("cannot open the port %1: %2").arg(options_.port, why));
            return ExitNoPort;
        }
        std::unique_lock book(book_->lock);
        if (!plan_.records.isEmpty() && !book_->opened && !OpenRecords())
            return ExitUsage;
        book_->opened = true;
        if (QString why; ids_ && !ids_->Open(&why)) {
            Tell(StationNote::IdsRefused, QStringLiteral("%1: %2").arg(plan_.unitIdFrom, why));
            return ExitUsage;
        }
        if (plan_.database && !uploader_) {
            uploader_ = std::make_unique<RecordUploader>(*plan_.database);
            for (StoredRecord& r : fileRecords_) uploader_->Add(std::move(r));
            fileRecords_.clear();
        }
        face_.Armed();

        // A unit cut off that cannot be recorded stops the station before the next unit, as any record does.
        const bool unrecorded = !Recover();
        ++book_->users;
        book.unlock();
        int status = unrecorded ? ExitBadReply : ExitGood;
        while (!unrecorded && (!plan_.count || unit_ < *plan_.count)) {
            QString unitId;
            if (ids_ && !NextUnitId(&unitId))
                break;
            Outcome first;
            std::optional<ModuleRegisters> regs;
            std::uint8_t at = options_.addr;
            if (!WaitForUnit(&first, &regs, &at))
                break;
            ++unit_;
            lookAlso_.clear();
            const UnitRecord record = Provision(first, regs, at, unitId);
            if (!Record(record, unitId)) {
                status = ExitBadReply;
                break;
            }
            TellUpload();
            if (lost_ || (plan_.count && unit_ >= *plan_.count))
                break;
            if (!WaitUntilGone(record) || (baud_ != options_.baud && !Follow(options_.baud)))
                break;
        }
        book.lock();
        // The last socket of a shared record file closes it and waits for the upload.
        if (--book_->users > 0) {
            face_.Ended(unit_, passed_);
            return lost_                ? ExitBadReply
                   : status != ExitGood ? status
                   : passed_ == unit_   ? ExitGood
                                        : ExitDiffers;
        }
        // The last one closes the file; a station that starts on the book again later (a socket whose
        // adapter is back) opens and reads it afresh.
        records_.Close();
        book_->opened = false;
        attempts_.clear();
        unfinished_.clear();
        unseen_.clear();
        fileRecords_.clear();
        std::unique_ptr<RecordUploader> upload = std::move(uploader_);
        book.unlock();
        if (upload) {
            upload->Drain(face_.Stopping() ? DatabaseDrainStopped : DatabaseDrain);
            TellUpload(upload.get());
            const int waiting = upload->Waiting();
            upload.reset();
            if (waiting > 0) {
                StationNote note{
                    StationNote::DatabaseLeft,
                    QStringLiteral("%1 %2 not in the database %3 yet: sgctl records push %4 sends them")
                        .arg(waiting)
                        .arg(waiting == 1 ? QStringLiteral("record is") : QStringLiteral("records are"))
                        .arg(plan_.database->Shown(), plan_.records)};
                note.count = waiting;
                face_.Note(note);
            }
        }
        face_.Ended(unit_, passed_);
        if (lost_)
            return ExitBadReply;
        if (status != ExitGood)
            return status;
        return passed_ == unit_ ? ExitGood : ExitDiffers;
    }

private:
    // Opens the record file and takes in what it holds: how often each unit id was recorded, and the
    // units an earlier run left between the intent of an address change and their record.
    bool OpenRecords() {
        QString why;
        records_ = OpenRecordFile(plan_.records, &why);
        if (!records_.Opened()) {
            Tell(StationNote::RecordFile, QStringLiteral("%1: %2").arg(plan_.records, why));
            return false;
        }
        const RecordFileContents contents = ReadRecordFile(records_.Descriptor());
        if (contents.endsMidLine) {
            // A record cut off by an older program: the next one must not be glued onto it.
            Tell(StationNote::RecordFile,
                 QStringLiteral("%1 ends inside a line (cut off by an earlier run); the next record starts "
                                "on a line of its own")
                     .arg(plan_.records));
            if (const QString failed = AppendWhole(records_, "\n"); !failed.isEmpty()) {
                Tell(StationNote::RecordFile, QStringLiteral("%1: %2").arg(plan_.records, failed));
                return false;
            }
        }
        std::set<QString> closed;
        std::map<QString, QJsonObject> intents;  // by record_id
        for (const StoredRecord& r : contents.objects) {
            const QJsonObject& o = r.object;
            if (IsIntent(o))
                intents[o.value(QLatin1String("record_id")).toString()] = o;
            if (!IsRecord(o))
                continue;
            // Sent again at the start: those the database holds already are left as they are there.
            if (plan_.database)
                fileRecords_ << r;
            closed.insert(o.value(QLatin1String("record_id")).toString());
            if (const QString id = o.value(QLatin1String("unit_id")).toString(); !id.isEmpty())
                ++attempts_[id];
        }
        // A unit cut off and recorded ABORTED stays where it may be until the record of a later unit
        // shows that the station looked at both addresses for it: a run killed again in between (during
        // the recovery itself) must not leave the next run asking only at the factory address while the
        // unit sits at its new one.
        for (const StoredRecord& r : contents.objects) {
            const QJsonObject& o = r.object;
            const QString id = o.value(QLatin1String("record_id")).toString();
            if (IsIntent(o) && !closed.count(id)) {
                unfinished_ << o;
            } else if (IsRecord(o)) {
                const auto intent = intents.find(id);
                if (intent != intents.end() && o.value(QLatin1String("outcome")).toString() ==
                                                   QLatin1String(OutcomeText(UnitOutcome::Aborted)))
                    unseen_ << intent->second;
                else
                    unseen_.clear();
            }
        }
        return true;
    }

    // A unit an earlier run left after its address change and before its record: it is told, recorded
    // as ABORTED (so it is told once), and the first unit is looked for at its new address too.
    bool Recover() {
        // Of a record file several sockets share, each socket takes the units cut off on its own line.
        QList<QJsonObject> unseen, unfinished;
        const auto take = [&](QList<QJsonObject>& from, QList<QJsonObject>& to) {
            for (qsizetype i = 0; i < from.size();) {
                if (from[i].value(QLatin1String("socket")).toString() == plan_.socket)
                    to << from.takeAt(i);
                else
                    ++i;
            }
        };
        take(unseen_, unseen);
        take(unfinished_, unfinished);
        for (const QJsonObject& intent : unseen) {
            const int from = intent.value(QLatin1String("from")).toInt();
            const int to = intent.value(QLatin1String("to")).toInt();
            const QString unitId = intent.value(QLatin1String("unit_id")).toString();
            Tell(StationNote::Recovery,
                 QStringLiteral("%1: unit %2%3 of an earlier run, cut off between its address change "
                                "(%4 -> %5) and its record and recorded ABORTED, has not been found since: "
                                "looking for it at address %4 and %5")
                     .arg(plan_.records)
                     .arg(intent.value(QLatin1String("unit")).toInt())
                     .arg(unitId.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(unitId))
                     .arg(from)
                     .arg(to));
            lookAlso_.insert(static_cast<std::uint8_t>(to));
        }
        for (const QJsonObject& intent : unfinished) {
            const int from = intent.value(QLatin1String("from")).toInt();
            const int to = intent.value(QLatin1String("to")).toInt();
            const QString unitId = intent.value(QLatin1String("unit_id")).toString();
            Tell(StationNote::Recovery,
                 QStringLiteral("%1: unit %2%3 of an earlier run was cut off between its address change "
                                "(%4 -> %5) and its record: looking for it at address %4 and %5")
                     .arg(plan_.records)
                     .arg(intent.value(QLatin1String("unit")).toInt())
                     .arg(unitId.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(unitId))
                     .arg(from)
                     .arg(to));
            lookAlso_.insert(static_cast<std::uint8_t>(to));
            UnitRecord aborted;
            aborted.recordId = intent.value(QLatin1String("record_id")).toString();
            aborted.outcome = UnitOutcome::Aborted;
            aborted.failedStep = "address";
            aborted.errorCode = "aborted";
            aborted.reason = "cut off between the address change to " + std::to_string(to) +
                             " and the record; the unit may answer at either address";
            aborted.started =
                QDateTime::fromString(intent.value(QLatin1String("started")).toString(), Qt::ISODateWithMs);
            aborted.ended = QDateTime::currentDateTimeUtc();
            aborted.addresses = {static_cast<std::uint8_t>(from), static_cast<std::uint8_t>(to)};
            const std::string line = RecordLine(aborted, intent.value(QLatin1String("unit")).toInt(), unitId);
            if (!Append(line, QStringLiteral("the record of the unit cut off")))
                return false;
            if (plan_.database)
                fileRecords_ << Stored(line);
            if (!unitId.isEmpty())
                ++attempts_[unitId];
        }
        return true;
    }

    // Reads lines from the unit ids until one is taken; false at their end or when stopped. A line the
    // pattern refuses is said and the next one is read: nothing is written to a unit without its id.
    bool NextUnitId(QString* id) {
        while (!face_.Stopping()) {
            face_.Step(StationStep::ScanId, unit_ + 1);
            QByteArray line;
            bool ended = false;
            while (true) {
                // While the scanner is silent, what the upload has to say is said all the same.
                const UnitIdSource::Read read = ids_->ReadLine(&line, PollInterval);
                if (read == UnitIdSource::Read::Stopped)
                    return false;
                if (read == UnitIdSource::Read::Quiet) {
                    if (face_.Stopping())
                        return false;
                    TellUpload();
                    continue;
                }
                ended = read == UnitIdSource::Read::Ended;
                break;
            }
            if (ended && line.isEmpty()) {
                Tell(StationNote::IdsEnded,
                     QStringLiteral("the unit ids have run out (%1)")
                         .arg(plan_.unitIdFrom == "-" ? QStringLiteral("standard input") : plan_.unitIdFrom));
                return false;
            }
            const UnitIdCheck check = CheckUnitId(line, plan_.unitIdPattern);
            if (check.refusal.isEmpty()) {
                *id = check.id;
                return true;
            }
            // Message shows the id escaped, as every text from outside.
            StationNote note{StationNote::IdRefused, {}};
            note.subject = check.id.left(80);
            note.reason = check.refusal;
            note.text =
                QStringLiteral("\"%1\" is no unit id (%2): scan it again").arg(note.subject, note.reason);
            face_.Note(note);
            if (ended)
                return false;
        }
        return false;
    }

    // Step 1: asks at the factory address (and where a unit cut off may answer) until something answers
    // there. False when stopped.
    bool WaitForUnit(Outcome* outcome, std::optional<ModuleRegisters>* regs, std::uint8_t* at) {
        face_.Step(StationStep::WaitingForUnit, unit_ + 1);
        bool told = false;
        bool slow = false;
        std::vector<std::uint8_t> where{options_.addr};
        for (const std::uint8_t a : lookAlso_) {
            if (a != options_.addr)
                where.push_back(a);
        }
        while (!face_.Stopping()) {
            QElapsedTimer round;
            round.start();
            const auto firstByte = where.size() > 1 && !slow && !session_.OnNetwork()
                                       ? std::optional<std::chrono::milliseconds>(FirstPassTurnaround)
                                       : std::nullopt;
            for (const std::uint8_t a : where) {
                unitClock_.start();
                unitStarted_ = QDateTime::currentDateTimeUtc();
                const auto read = ReadModule(session_, a, options_.timeout, outcome, firstByte);
                *regs = read ? std::optional(RegistersOfRead(*read)) : std::nullopt;
                // Bytes that came after a short wait was over (waiting on the line at the next request,
                // or beside its reply): a slower module, asked from now on with the whole --timeout.
                slow = slow || !outcome->drained.empty() || !outcome->setAside.empty() ||
                       (outcome->Unanswered() && !outcome->received.empty());
                if (outcome->portLost) {
                    Tell(StationNote::LineLost, QStringLiteral("the line %1: %2")
                                                    .arg(PortName(session_, options_), outcome->message));
                    lost_ = true;
                    return false;
                }
                if (!outcome->Unanswered()) {
                    *at = a;
                    return true;
                }
            }
            TellUpload();
            if (!told) {
                StationNote note{StationNote::Waiting,
                                 QStringLiteral("waiting for unit %1 at address %2 on %3 …")
                                     .arg(unit_ + 1)
                                     .arg(options_.addr)
                                     .arg(PortName(session_, options_))};
                note.unit = unit_ + 1;
                face_.Note(note);
                told = true;
            }
            Pause(PollInterval - std::chrono::milliseconds(round.elapsed()));
        }
        return false;
    }

    // Steps 2 and 3 for the unit that answered `first` at `at`. The output comes last, once the
    // parameters are written and read back (and the address changed): a unit never has its output on
    // with parameters other than wanted.
    UnitRecord Provision(const Outcome& first, const std::optional<ModuleRegisters>& regs, std::uint8_t at,
                         const QString& unitId) {
        UnitRecord record;
        record.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        record.started = unitStarted_;
        record.addresses.insert(at);
        const auto done = [&](UnitOutcome outcome, std::string step, std::string reason, std::string code) {
            record.outcome = outcome;
            record.failedStep = std::move(step);
            record.reason = std::move(reason);
            record.errorCode = std::move(code);
            record.ms = static_cast<double>(unitClock_.nsecsElapsed()) / 1e6;
            record.ended = QDateTime::currentDateTimeUtc();
            return record;
        };
        if (!regs)
            return done(UnitOutcome::Error, "read", OutcomeReason("the first read", first),
                        ErrorCodeOf(first));
        record.values = regs;

        // The output wanted: --output's, else the file's; it is kept out of the fields' write.
        Assignments given = plan_.given;
        std::optional<bool> output = plan_.output;
        for (const auto& [name, value] : given) {
            if (name == "output" && !output)
                output = value == "on";
        }
        given.erase(
            std::remove_if(given.begin(), given.end(), [](const auto& a) { return a.first == "output"; }),
            given.end());
        const SetPlan set = PlanSet(ReadOfRegisters(*regs), given);
        if (!set.refusal.empty())
            return done(UnitOutcome::Error, "write", set.refusal, "value-refused");
        // What the fields' write should leave, and with the output's turn done what the unit should hold.
        const ModuleRegisters fieldsWanted = WantedBy(*regs, set);
        ModuleRegisters wanted = fieldsWanted;
        if (output)
            wanted[sgpanel::OutputRegister] = *output ? 1 : 0;
        record.wanted = wanted;
        const std::vector<std::string> names = NamesOf(given);
        record.names = names;
        if (output)
            record.names.emplace_back("output");
        // On any failure before the output's turn: a unit whose output is to be switched is left with it
        // off; one whose output is not named keeps it as it was. Either way the reason says which.
        const auto failed = [&](UnitOutcome outcome, std::string step, std::string reason, std::string code) {
            return done(outcome, std::move(step), reason + OutputLeft(output.has_value(), at, record),
                        std::move(code));
        };
        Outcome outcome;
        if (set.registers) {
            face_.Step(StationStep::Writing, unit_);
            outcome = WriteRegisters(session_, at, *set.registers, options_.timeout);
            if (!outcome.Good())
                return failed(UnitOutcome::Error, "write", OutcomeReason("the write", outcome),
                              ErrorCodeOf(outcome));
            // A new device baud takes effect once the unit has answered: the station follows it for this
            // unit, and goes back to the factory rate for the next.
            const std::uint16_t code = (*set.registers)[sgpanel::BaudRegister];
            if (code < sgpanel::BaudTexts.size() && BaudText(code) != baud_ && !Follow(BaudText(code)))
                return done(
                    UnitOutcome::Error, "write",
                    "the new baud " + std::string(sgpanel::BaudTexts[code]) + ": the port did not open at it",
                    "port-lost");
        }
        UnitOutcome why = UnitOutcome::Pass;
        face_.Step(StationStep::ReadingBack, unit_);
        if (!Check(at, fieldsWanted, names, "the read-back", &record, &why))
            return failed(why, "read-back", record.reason, record.errorCode);

        if (plan_.newAddress && at != *plan_.newAddress) {
            face_.Step(StationStep::ChangingAddress, unit_);
            // The intent first, synced: killed after the broadcast, the next run knows where to look.
            if (records_.Opened()) {
                JsonObject intentOf;
                intentOf.Add("record_id", record.recordId.toStdString())
                    .Add("intent", "address-change")
                    .Add("unit", unit_)
                    .Add("unit_id", NullOr(unitId))
                    .Add("station", plan_.station.toStdString());
                // The window's socket: the next start looks for the unit on the same line.
                if (!plan_.socket.isEmpty())
                    intentOf.Add("socket", plan_.socket.toStdString());
                const std::string intent = intentOf.Add("from", at)
                                               .Add("to", *plan_.newAddress)
                                               .Add("started", RecordTime(record.started).toStdString())
                                               .Text() +
                                           "\n";
                if (std::lock_guard book(book_->lock); !Append(
                        intent, QStringLiteral("the intent of the address change of unit %1").arg(unit_))) {
                    recordFailed_ = true;
                    return failed(UnitOutcome::Error, "address",
                                  "the intent of the address change could not be recorded", "not-recorded");
                }
            }
            const auto request = sgpanel::BuildAddressChangeRequest(std::to_string(*plan_.newAddress));
            outcome = session_.Broadcast(*request, BroadcastTurnaround);
            if (!outcome.Good())
                return failed(UnitOutcome::Error, "address", OutcomeReason("the address change", outcome),
                              ErrorCodeOf(outcome));
            record.addresses.insert(*plan_.newAddress);
            at = *plan_.newAddress;
            if (!Check(at, fieldsWanted, names, "the new address " + std::to_string(at), &record, &why))
                // Silence at the new address: the unit did not take it (or answers elsewhere).
                return failed(why, "address", record.reason,
                              record.errorCode == "no-reply" ? "address-not-confirmed" : record.errorCode);
            record.addresses = {at};
        }
        if (output) {
            face_.Step(StationStep::SwitchingOutput, unit_);
            outcome = WriteOutput(session_, at, *output, options_.timeout);
            if (!outcome.Good())
                return done(UnitOutcome::Error, "output", OutcomeReason("the output", outcome),
                            ErrorCodeOf(outcome));
            if (!Check(at, wanted, {"output"}, "the output", &record, &why))
                return done(why, "output", record.reason,
                            record.errorCode == "other-values" ? "output-not-confirmed" : record.errorCode);
        }
        return done(UnitOutcome::Pass, {}, {}, {});
    }

    // What became of the output of a unit that failed before the output's turn, as the end of its reason.
    // Named: it must not stay on with parameters other than wanted, so a unit found with it on is switched
    // off. Not named: it is not touched.
    std::string OutputLeft(bool named, std::uint8_t at, const UnitRecord& record) {
        const bool on = record.values && (*record.values)[sgpanel::OutputRegister] != 0;
        if (!named)
            return std::string("; the output was not touched (") + (on ? "on" : "off") +
                   " as the unit had it)";
        if (!on)
            return "; the output was not switched: it stays off";
        const Outcome off = WriteOutput(session_, at, false, options_.timeout);
        return off.Good() ? "; the output was switched off"
                          : "; the output is on and could not be switched off: " + off.message.toStdString();
    }

    // Reopens the port at `baud`; false when it does not open (the station then stops).
    bool Follow(const QString& baud) {
        QString why;
        if (session_.Reopen(ChoosePort(options_.port), baud, &why)) {
            baud_ = baud;
            return true;
        }
        Tell(StationNote::LineLost,
             QStringLiteral("cannot open the port %1 at %2 baud: %3").arg(options_.port, baud, why));
        lost_ = true;
        return false;
    }

    // Reads at `at` and compares with `wanted` over `names`; false with the reason in `record` and in
    // `outcome` whether the unit answered with other values (FAIL) or not as it should (ERROR).
    bool Check(std::uint8_t at, const ModuleRegisters& wanted, const std::vector<std::string>& names,
               const std::string& step, UnitRecord* record, UnitOutcome* outcome) {
        Outcome reply;
        const auto back = ReadRegisters(session_, at, options_.timeout, &reply);
        if (!back) {
            record->reason = OutcomeReason(step.c_str(), reply);
            record->errorCode = ErrorCodeOf(reply);
            *outcome = UnitOutcome::Error;
            return false;
        }
        record->values = back;
        const std::vector<Difference> differences = Differences(*back, wanted, names);
        if (!differences.empty()) {
            record->reason = step + ": " + DifferenceReason(differences);
            record->errorCode = "other-values";
            *outcome = UnitOutcome::Fail;
            return false;
        }
        return true;
    }

    void Tell(StationNote::Kind kind, const QString& text) { face_.Note(StationNote{kind, text}); }

    // Appends one line to the record file whole and synced; false, told, when it is not on the disk.
    bool Append(const std::string& line, const QString& what) {
        const QString failed = AppendWhole(records_, line);
        if (failed.isEmpty())
            return true;
        Tell(StationNote::RecordFile,
             QStringLiteral("%1: cannot append %2: %3; stopped").arg(plan_.records, what, failed));
        return false;
    }

    std::string RecordLine(const UnitRecord& record, int unit, const QString& unitId) {
        const std::uint8_t at = *record.addresses.rbegin();
        const bool pass = record.outcome == UnitOutcome::Pass;
        JsonObject json;
        json.Add("record_id", record.recordId.toStdString())
            .Add("schema_version", RecordSchemaVersion)
            .Add("unit", unit)
            .Add("unit_id", NullOr(unitId))
            .Add("station", plan_.station.toStdString())
            .Add("operator", NullOr(plan_.operatorName))
            .Add("parameter_file", JsonObject()
                                       .Add("name", plan_.parameterFile.toStdString())
                                       .Add("sha256", plan_.parameterSha256.toStdString()))
            .Add("part_number", NullOr(plan_.partNumber))
            .Add("revision", NullOr(plan_.revision))
            .Add("work_order", NullOr(plan_.workOrder))
            .Add("lot", NullOr(plan_.lot))
            .Add("tool", JsonObject()
                             .Add("name", plan_.tool.toStdString())
                             .Add("version", QCoreApplication::applicationVersion().toStdString()))
            .Add("attempt", unitId.isEmpty() ? std::nullopt : std::optional(attempts_[unitId] + 1))
            .Add("started", record.started.isValid() ? std::optional(RecordTime(record.started).toStdString())
                                                     : std::nullopt)
            .Add("ended", RecordTime(record.ended).toStdString())
            .Add("outcome", OutcomeText(record.outcome))
            .Add("failed_step", pass ? std::nullopt : std::optional(record.failedStep))
            .Add("error_code", pass ? std::nullopt : std::optional(record.errorCode))
            .Add("time", RecordTime(record.ended).toStdString())
            .Add("port", options_.port.toStdString())
            .Add("device", session_.DevicePath().toStdString())
            .Add("address", at)
            .Add("result", pass ? "pass" : "fail");
        if (!pass)
            json.Add("reason", record.reason);
        // The window's socket and its adapter: which of the station's sockets made this record.
        if (!plan_.socket.isEmpty())
            json.Add("socket", plan_.socket.toStdString()).Add("instrument", NullOr(plan_.instrument));
        json.AddFixed("ms", record.ms, 1);
        JsonObject fields;
        if (record.wanted) {
            const ModuleValues want = ValuesOfRegisters(*record.wanted);
            const std::optional<ModuleValues> back =
                record.values ? std::optional(ValuesOfRegisters(*record.values)) : std::nullopt;
            for (const std::string& name : record.names)
                fields.Add(
                    name, JsonObject()
                              .Add("wanted", ValueText(want, name))
                              .Add("read_back", back ? std::optional(ValueText(*back, name)) : std::nullopt));
        }
        json.Add("fields", fields);
        if (record.values)
            json.AddRaw("values", ValueJson(ValuesOfRegisters(*record.values)));
        return json.Text() + "\n";
    }

    // Step 4: the record on the disk first, whole and synced; only then the line on standard output, so
    // no unit is called PASS without its record. Without a record file the line alone.
    bool Record(const UnitRecord& record, const QString& unitId) {
        std::unique_lock book(book_->lock);
        const std::string json = RecordLine(record, unit_, unitId);
        if (recordFailed_)
            return false;
        if (records_.Opened() && !Append(json, QStringLiteral("the record of unit %1").arg(unit_))) {
            face_.NotRecorded(unit_);
            return false;
        }
        if (!unitId.isEmpty())
            ++attempts_[unitId];
        const bool pass = record.outcome == UnitOutcome::Pass;
        if (pass)
            ++passed_;
        if (uploader_)
            uploader_->Add(Stored(json));
        UnitResult result;
        result.unit = unit_;
        result.unitId = unitId;
        result.outcome = QString::fromLatin1(OutcomeText(record.outcome));
        result.failedStep = pass ? QString() : QString::fromStdString(record.failedStep);
        result.reason = pass ? QString() : QString::fromStdString(record.reason);
        result.address = *record.addresses.rbegin();
        result.ms = record.ms;
        if (!unitId.isEmpty())
            result.attempt = attempts_[unitId];
        result.ended = record.ended;
        result.record = json;
        book.unlock();
        face_.Unit(result);
        return true;
    }

    // The record line as the upload takes it: its object and its text.
    static StoredRecord Stored(const std::string& line) {
        QByteArray text = QByteArray::fromStdString(line);
        if (text.endsWith('\n'))
            text.chop(1);
        return {QJsonDocument::fromJson(text).object(), text};
    }

    // Says what the upload, on its own thread, has to tell: a database that does not take the records
    // (once, until it answers again), what waited and went in, a record the server refused. The records
    // wait in the record file and in memory meanwhile; the station never waits for the database.
    // `ending`: the upload the last station on the book has taken out of it to drain.
    void TellUpload(RecordUploader* ending = nullptr) {
        std::unique_lock book(book_->lock, std::defer_lock);
        RecordUploader* from = ending;
        if (!from) {
            book.lock();
            from = uploader_.get();
        }
        if (!from)
            return;
        const QList<RecordUploader::News> told = from->TakeNews();
        if (book.owns_lock())
            book.unlock();
        for (const RecordUploader::News& news : told) {
            StationNote note{StationNote::DatabaseDown, {}};
            note.count = news.waiting;
            note.reason = news.reason;
            note.subject = news.recordId;
            switch (news.kind) {
                case RecordUploader::News::NotAnswering:
                    note.kind = StationNote::DatabaseDown;
                    note.text =
                        (QStringLiteral("the database %1 does not take the records: %2; the station goes on: "
                                        "%3 %4 in %5 and %6 sent when it answers")
                             .arg(plan_.database->Shown(), news.reason)
                             .arg(news.waiting)
                             .arg(news.waiting == 1 ? QStringLiteral("record waits")
                                                    : QStringLiteral("records wait"))
                             .arg(plan_.records,
                                  news.waiting == 1 ? QStringLiteral("is") : QStringLiteral("are")));
                    break;
                case RecordUploader::News::AnswersAgain:
                    note.kind = StationNote::DatabaseBack;
                    note.text =
                        (QStringLiteral("the database %1 answers again: %2 waiting %3 sent")
                             .arg(plan_.database->Shown())
                             .arg(news.waiting)
                             .arg(news.waiting == 1 ? QStringLiteral("record") : QStringLiteral("records")));
                    break;
                case RecordUploader::News::Refused:
                    note.kind = StationNote::DatabaseRefused;
                    note.text =
                        (QStringLiteral("1 record refused by the database: %1 (record_id %2); it stays in %3")
                             .arg(news.reason, news.recordId, plan_.records));
                    break;
            }
            face_.Note(note);
        }
    }

    // Step 5: until the unit no longer answers where it may. False when stopped.
    bool WaitUntilGone(const UnitRecord& record) {
        face_.Step(StationStep::TakeOff, unit_);
        StationNote note{StationNote::TakeOff,
                         QStringLiteral("unit %1 done: take it off the line").arg(unit_)};
        note.unit = unit_;
        face_.Note(note);
        int silentRounds = 0;
        while (!face_.Stopping() && silentRounds < SilentRoundsGone) {
            QElapsedTimer round;
            round.start();
            bool answered = false;
            for (const std::uint8_t at : record.addresses) {
                Outcome outcome;
                ReadRegisters(session_, at, options_.timeout, &outcome);
                if (outcome.portLost) {
                    Tell(
                        StationNote::LineLost,
                        QStringLiteral("the line %1: %2").arg(PortName(session_, options_), outcome.message));
                    lost_ = true;
                    return false;
                }
                answered = answered || !outcome.Unanswered();
            }
            silentRounds = answered ? 0 : silentRounds + 1;
            TellUpload();
            Pause(PollInterval - std::chrono::milliseconds(round.elapsed()));
        }
        return !face_.Stopping();
    }

    const Options& options_;
    const ProvisionPlan& plan_;
    // The record file and what it holds, this station's own or shared with the other sockets of one
    // window: every use of it is under its lock.
    std::shared_ptr<RecordBook> book_;
    sgpanel::JsonLinesFile& records_ = book_->records;
    StationFace& face_;
    UnitIdSource* ids_;
    int unit_ = 0;
    int passed_ = 0;
    bool lost_ = false;
    bool recordFailed_ = false;
    std::map<QString, int>& attempts_ = book_->attempts;
    QList<QJsonObject>& unfinished_ = book_->unfinished;
    std::set<std::uint8_t> lookAlso_;  // where the next unit may answer besides --addr
    QList<QJsonObject>& unseen_ = book_->unseen;
    std::unique_ptr<RecordUploader>& uploader_ = book_->uploader;
    QList<StoredRecord>& fileRecords_ = book_->fileRecords;
    QString baud_ = options_.baud;  // the rate the port is open at now
    QElapsedTimer unitClock_;       // started with the read that found the unit in hand
    QDateTime unitStarted_;
    Session session_;
};

}  // namespace

int RunStation(const Options& options, const ProvisionPlan& plan, StationFace& face, UnitIdSource* ids,
               std::shared_ptr<RecordBook> book) {
    return Station(options, plan, face, ids, std::move(book)).Run();
}

std::shared_ptr<RecordBook> NewRecordBook() {
    return std::make_shared<RecordBook>();
}

}  // namespace sgctl
