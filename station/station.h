#pragma once

// The production station: units given their parameters one after another, each checked and recorded.
// Built on the Session, the panel's codec and the comparison of verify.h; the station adds the loop and
// the record, never a judgement of its own of the bytes on the line.
//
// One engine, two faces: `sgctl provision` prints what it tells, `sgstation` draws it. The engine prints
// nothing and knows no widget: it takes a plan, the unit ids from a source the face gives it, and tells
// each step, each note and each unit's outcome to its face as data. The record file, its format, the
// upload to the database and the durability rules are the engine's alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QString>

#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/records.h"
#include "cli/verify.h"

namespace sgctl {

struct ProvisionPlan {
    Assignments given;  // from the parameter file, checked by RefuseValue
    std::optional<std::uint8_t> newAddress;
    std::optional<bool> output;
    std::optional<int> count;  // units to provision; without it, until stopped
    QString records;           // the record file; empty: none
    QString parameterFile;     // the parameter file's name as given, and the SHA-256 of its bytes
    QString parameterSha256;
    QString unitIdFrom;     // where the unit ids come from, as the face names it; empty: no ids
    QString unitIdPattern;  // what a unit id must match whole; empty: 1 … 64 printable characters
    QString station;        // the station's name in every record
    QString operatorName;   // empty: none recorded
    // What is made and for whom, on every record: --part-number and --revision, else the parameter
    // file's part_number and revision; --work-order and --lot. Empty: null in the record.
    QString partNumber, revision, workOrder, lot;
    QString socket;         // the station window's socket the unit sits in; empty: not recorded
    QString instrument;     // that socket's adapter by its USB serial number; empty: none known
    QString tool = QStringLiteral("sgctl");  // the program named in every record
    std::optional<DatabaseUrl> database;     // each record also inserted there
};

// What the unit in hand is doing now.
enum class StationStep {
    ScanId,          // the next unit's id is awaited
    WaitingForUnit,  // asked at its address until it answers
    Writing,
    ReadingBack,
    ChangingAddress,
    SwitchingOutput,
    TakeOff,  // done: waiting until it no longer answers
};

// One line of the station's account besides the units' outcomes. `text` is sgctl's own words; the other
// fields carry what a face that says it in other words needs.
struct StationNote {
    enum Kind {
        PortNotOpen,      // the port did not open; the station stops
        LineLost,         // the port went away; the station stops
        RecordFile,       // the record file: refused, cut off, cannot append
        Recovery,         // a unit of an earlier run cut off mid-change
        IdsRefused,       // the unit ids' source cannot be read
        IdRefused,        // `subject` is no unit id; `reason` why
        IdsEnded,         // no more unit ids
        Waiting,          // waiting for unit `unit`
        TakeOff,          // unit `unit` done: take it off
        DatabaseDown,     // `reason`; `count` records wait
        DatabaseBack,     // `count` waiting records sent
        DatabaseRefused,  // one record refused: `reason`, `subject` its record_id
        DatabaseLeft,     // at the end, `count` records not in the database yet
    };
    StationNote(Kind kind, QString text = {}) : kind(kind), text(std::move(text)) {}
    Kind kind;
    QString text;
    int unit = 0;
    int count = 0;
    QString subject;
    QString reason;
};

// How one unit ended, as its record says it.
struct UnitResult {
    int unit = 0;
    QString unitId;              // empty: none
    QString outcome;             // PASS, FAIL, ERROR
    QString failedStep;          // read, write, read-back, address, output; empty when passed
    QString reason;              // the reason in the station's words; empty when passed
    int address = 0;             // where it answers now
    double ms = 0;               // from the read that found it to its record
    std::optional<int> attempt;  // this unit id's attempt, 1 for its first
    QDateTime ended;
    std::string record;  // the record line as written, with its newline
};

// Where the unit ids come from: a file, standard input, a window's box.
class UnitIdSource {
public:
    virtual ~UnitIdSource() = default;
    // Opens the source; false with the reason in `why`.
    virtual bool Open(QString* why) = 0;
    enum class Read { Line, Quiet, Ended, Stopped };
    // One line into `line` (without its newline), waiting at most `within`: Quiet when none came.
    virtual Read ReadLine(QByteArray* line, std::chrono::milliseconds within) = 0;
};

// What the engine tells, in the order it happens. Called on the engine's own thread.
class StationFace {
public:
    virtual ~StationFace() = default;
    // The station is open and about to look for units: a face that takes over Ctrl+C does so now.
    virtual void Armed() {}
    virtual void Step(StationStep step, int unit) = 0;
    virtual void Note(const StationNote& note) = 0;
    virtual void Unit(const UnitResult& result) = 0;
    // The record of unit `unit` could not be written: no result is given for it.
    virtual void NotRecorded(int unit) = 0;
    // True once the face asked the station to stop after the unit in hand.
    virtual bool Stopping() const = 0;
    // The station has ended: `units` provisioned, `passed` of them passed.
    virtual void Ended(int units, int passed) = 0;
};

// A line as the scanner typed it, cleaned (blanks and control characters around it dropped: a scanner's
// STX/ETX, a CR before the LF) and checked: `refusal` says why it is no unit id, empty when it is one.
struct UnitIdCheck {
    QString id;
    QString refusal;
};
// `pattern`: what a unit id must match whole; empty: 1 … 64 printable characters.
UnitIdCheck CheckUnitId(const QByteArray& line, const QString& pattern);

// The record file of the station and what it holds. Several stations of one process (the window's
// sockets) share one: it is opened and read once, each record is appended whole under its lock, a unit
// id's attempts count over every socket, and the last station to end closes it and drains the upload.
struct RecordBook;
std::shared_ptr<RecordBook> NewRecordBook();

// Runs the station until the plan's count, the end of the ids, a stop or a lost line; the exit status
// as sgctl's (ExitGood, ExitDiffers, ExitBadReply, ExitNoPort, ExitUsage). `ids` may be null: no ids;
// `book` null: a record file of this station's own.
int RunStation(const Options& options, const ProvisionPlan& plan, StationFace& face, UnitIdSource* ids,
               std::shared_ptr<RecordBook> book = nullptr);

}  // namespace sgctl
