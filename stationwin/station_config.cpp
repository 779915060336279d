/*
 * Turns the JSON station file into a StationConfig, one check after another, and stops at the
 * first that fails with its reason in `why`. The order matters in places: the parameter file is
 * loaded first because its part number and revision are defaults that the station file's own keys
 * replace, and the sockets are read before the new address, which is compared with theirs. At the
 * end the parameter values are tried in a planned set without any module. The caller gets a config
 * only when every check has passed.
 */
#include "stationwin/station_config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QSysInfo>

#include "cli/commands.h"
#include "cli/parameters.h"
#include "cli/records.h"
#include "files/safe_open.h"
#include "files/system_reason.h"
#include "protocol/parameter_file.h"

namespace sgstation {

namespace {

// A station file is a few hundred bytes; far more is not one.
constexpr qint64 MaxConfigBytes = 64 * 1024;

// A file the station file names, taken from the station file's own folder when it is relative: the
// station is started from the desktop menu, whose working folder is nobody's choice.
QString Beside(const QString& config, const QString& name) {
    // An absolute name, an empty one and one with a colon are passed on as they stand. Otherwise
    // "p.json" named in /home/line/station.json becomes /home/line/p.json.
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.contains(QLatin1Char(':')))
        return name;
    return QFileInfo(config).dir().filePath(name);
}

}  // namespace

std::optional<StationConfig> ReadStationConfig(const QString& path, QString* why) {
    // Fills `why` and returns nullopt, so that `return refuse(...)` leaves the function in one
    // step. An empty key means that the file as a whole is at fault and drops the middle part of
    // the message. Both texts go in with one arg() call, so a percent sign in the path is not
    // taken for a place marker.
    const auto refuse = [&](const QString& key, const QString& reason) {
        *why = key.isEmpty() ? QStringLiteral("%1: %2").arg(path, reason)
                             : QStringLiteral("%1: %2: %3").arg(path, key, reason);
        return std::nullopt;
    };
    // Asks for one byte more than is allowed, so that a file too large can be told from one that
    // just fits: 65536 bytes pass the size check below, 65537 do not.
    const sgpanel::FileContent content = sgpanel::ReadFileBytes(path, MaxConfigBytes + 1);
    if (!content.Read())
        return refuse({}, content.missing ? sgpanel::SystemReason(ENOENT) : content.refusal);
    if (content.bytes.size() > MaxConfigBytes)
        return refuse({}, QStringLiteral("larger than %1 bytes: no station file").arg(MaxConfigBytes));
    QJsonParseError parse{};
    const QJsonDocument document = QJsonDocument::fromJson(content.bytes, &parse);
    if (parse.error != QJsonParseError::NoError)
        return refuse({},
                      QStringLiteral("not JSON at byte %1: %2").arg(parse.offset).arg(parse.errorString()));
    // Valid JSON may also be a list at the top, which has no keys to read.
    if (!document.isObject())
        return refuse({}, QStringLiteral("not a JSON object"));
    const QJsonObject o = document.object();

    StationConfig config;
    config.path = path;
    sgctl::ProvisionPlan& plan = config.plan;
    plan.tool = QStringLiteral("sgstation");

    // A text key: absent is empty; anything but a string is refused.
    bool bad = false;
    // A lambda cannot return from the function around it, so a refusal is left in `bad` and `why`,
    // and each call must be followed by a test of `bad` before its value is used. `required`
    // refuses only an absent or null key; an empty text still comes back, and the caller has to
    // check for it.
    const auto text = [&](const char* key, bool required) -> QString {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) {
            if (required) {
                refuse(QLatin1String(key), QStringLiteral("missing"));
                bad = true;
            }
            return {};
        }
        if (!v.isString()) {
            refuse(QLatin1String(key), QStringLiteral("not a text"));
            bad = true;
            return {};
        }
        return v.toString();
    };

    const QString parameterFile = text("parameter_file", true);
    if (bad)
        return std::nullopt;
    if (parameterFile.isEmpty())
        return refuse(QStringLiteral("parameter_file"), QStringLiteral("empty"));
    plan.parameterFile = Beside(path, parameterFile);
    QByteArray parsed;
    const sgctl::ParameterFile values = sgctl::LoadParameterFile(plan.parameterFile, &parsed);
    if (!values.error.empty())
        return refuse(QStringLiteral("parameter_file"), QString::fromStdString(values.error));
    plan.given = values.values;
    // The digest is taken over the bytes the loader handed back, not over a second read, so a file
    // replaced in the meantime cannot leave a digest that belongs to other values.
    plan.parameterSha256 =
        QString::fromLatin1(QCryptographicHash::hash(parsed, QCryptographicHash::Sha256).toHex());

    // The part the parameter file is for, from the same bytes; the station file's own keys over it.
    const sgpanel::PartOfFile part = sgpanel::ReadPartOfFile(parsed.toStdString());
    // Set before the loop below, which only overwrites with a text that is not empty: revision B
    // in the parameter file stays B when the station file has no such key or an empty one, and
    // becomes C when it says C.
    plan.partNumber = QString::fromStdString(part.partNumber);
    plan.revision = QString::fromStdString(part.revision);
    for (const auto& [key, into] :
         {std::pair{"part_number", &plan.partNumber}, std::pair{"revision", &plan.revision},
          std::pair{"work_order", &plan.workOrder}, std::pair{"lot", &plan.lot}}) {
        const QString value = text(key, false);
        if (bad)
            return std::nullopt;
        if (!value.isEmpty())
            *into = value;
    }

    const QString station = text("station", false);
    if (bad)
        return std::nullopt;
    // Without a name of its own the station goes by the computer's host name.
    plan.station = station.isEmpty() ? QSysInfo::machineHostName() : station;
    const QString operatorName = text("operator", false);
    if (bad)
        return std::nullopt;
    // May stay empty: main() then asks for a name before it builds the window.
    plan.operatorName = operatorName;

    const QJsonValue sockets = o.value(QLatin1String("sockets"));
    if (!sockets.isArray() || sockets.toArray().isEmpty())
        return refuse(QStringLiteral("sockets"),
                      sockets.isUndefined() ? QStringLiteral("missing")
                                            : QStringLiteral("not a list of sockets ({\"port\": …})"));
    // Counts from 0 as JSON paths do, so sockets[0] in a refusal is the socket the window shows as
    // number 1.
    int n = 0;
    for (const QJsonValue& s : sockets.toArray()) {
        const QString key = QStringLiteral("sockets[%1]").arg(n++);
        if (!s.isObject())
            return refuse(key, QStringLiteral("not an object ({\"port\": …})"));
        const QJsonObject so = s.toObject();
        StationSocket socket;
        if (!so.value(QLatin1String("port")).isString() ||
            so.value(QLatin1String("port")).toString().isEmpty())
            return refuse(key + QStringLiteral(".port"), QStringLiteral("missing or not a text"));
        socket.port = so.value(QLatin1String("port")).toString();
        const QJsonValue baud = so.value(QLatin1String("baud"));
        // The rate when the key is absent. A null is not absent here, unlike for the text keys,
        // and is refused.
        socket.baud = QStringLiteral("9600");
        if (!baud.isUndefined()) {
            // toInt gives -1 for anything but a whole number, so 9600.5 is looked up as "-1". The
            // text "9600" in quotes is refused too, since the key takes a number.
            const QString b = QString::number(baud.toInt(-1));
            if (!baud.isDouble() || std::find(sgpanel::BaudTexts.begin(), sgpanel::BaudTexts.end(),
                                              b.toStdString()) == sgpanel::BaudTexts.end())
                return refuse(key + QStringLiteral(".baud"), QStringLiteral("not one of the module's rates"));
            socket.baud = b;
        }
        const QJsonValue address = so.value(QLatin1String("address"));
        if (!address.isUndefined()) {
            // The range is checked before the cast to eight bits below, which would turn 257 into
            // 1. A fraction or a text gives -1 and falls out at the lower end. Without the key the
            // address stays 1.
            const int a = address.toInt(-1);
            if (!address.isDouble() || a < 1 || a > sgctl::MaxNewAddress)
                return refuse(key + QStringLiteral(".address"),
                              QStringLiteral("not a slave address 1-%1").arg(sgctl::MaxNewAddress));
            socket.address = static_cast<std::uint8_t>(a);
        }
        // Only the sockets before this one are in the list yet, so the refusal names the later of
        // the two.
        for (const StationSocket& other : config.sockets) {
            if (other.port == socket.port)
                return refuse(key + QStringLiteral(".port"),
                              QStringLiteral("%1 is named twice: one socket a port").arg(socket.port));
        }
        config.sockets << socket;
    }

    const QJsonValue newAddress = o.value(QLatin1String("new_address"));
    if (!newAddress.isUndefined() && !newAddress.isNull()) {
        const int a = newAddress.toInt(-1);
        if (!newAddress.isDouble() || a < 1 || a > sgctl::MaxNewAddress)
            return refuse(QStringLiteral("new_address"),
                          QStringLiteral("not a slave address 1-%1").arg(sgctl::MaxNewAddress));
        // Needs the finished list of sockets. A socket without an address key has address 1, so a
        // new address of 1 is refused there as well.
        for (const StationSocket& socket : config.sockets) {
            if (socket.address == a)
                return refuse(QStringLiteral("new_address"),
                              QStringLiteral("the factory address of a socket: leave it out"));
        }
        plan.newAddress = static_cast<std::uint8_t>(a);
    }
    const QString output = text("output", false);
    if (bad)
        return std::nullopt;
    // Without the key plan.output is left as it was; "off" is a setting of its own and not the
    // same as leaving the key out.
    if (!output.isEmpty()) {
        if (output != QLatin1String("on") && output != QLatin1String("off"))
            return refuse(QStringLiteral("output"), QStringLiteral("takes \"on\" or \"off\""));
        plan.output = output == QLatin1String("on");
    }
    const QString pattern = text("unit_id_pattern", false);
    if (bad)
        return std::nullopt;
    if (!pattern.isEmpty()) {
        // Compiled here only to find a mistake at start instead of at the first scan; the plan
        // carries the pattern as text.
        const QRegularExpression check(pattern);
        if (!check.isValid())
            return refuse(QStringLiteral("unit_id_pattern"), check.errorString());
        plan.unitIdPattern = pattern;
    }
    const QString records = text("records", true);
    if (bad)
        return std::nullopt;
    // The key is required, but text() lets an empty value through, so that is caught here.
    if (records.isEmpty())
        return refuse(QStringLiteral("records"), QStringLiteral("empty: every unit is recorded"));
    plan.records = Beside(path, records);
    const QString database = text("database", false);
    if (bad)
        return std::nullopt;
    // Without a URL the plan has no database, and the window says so in its database line.
    if (!database.isEmpty()) {
        QString reason;
        plan.database = sgctl::ParseDatabaseUrl(database, &reason);
        if (!plan.database)
            return refuse(QStringLiteral("database"), reason);
    }
    const QString language = text("language", false);
    if (bad)
        return std::nullopt;
    // Empty is allowed and leaves the choice to --lang or the default.
    if (!language.isEmpty() && language != QLatin1String("zh") && language != QLatin1String("en"))
        return refuse(QStringLiteral("language"), QStringLiteral("takes \"zh\" or \"en\""));
    config.language = language;
    const QJsonValue sound = o.value(QLatin1String("sound"));
    if (!sound.isUndefined() && !sound.isBool())
        return refuse(QStringLiteral("sound"), QStringLiteral("takes true or false"));
    // An absent key means sound on. A null does not get this far: it is neither absent nor a bool.
    config.sound = sound.toBool(true);

    // A value no set can carry is refused here, not on every unit.
    const sgctl::SetPlan check = sgctl::PlanSet(sgctl::ReadOfRegisters(sgctl::ModuleRegisters{}), plan.given);
    // Planned against a default set of registers, since no module is connected yet. The refusal is
    // put down to the parameter file, where the values come from.
    if (!check.refusal.empty())
        return refuse(QStringLiteral("parameter_file"), QString::fromStdString(check.refusal));
    // An empty parameter file is accepted only when a new address or the output still gives the
    // station something to set.
    if (plan.given.empty() && !plan.newAddress && !plan.output)
        return refuse(QStringLiteral("parameter_file"), QStringLiteral("names no parameter"));
    plan.unitIdFrom = QStringLiteral("the scanner");
    return config;
}

}  // namespace sgstation
