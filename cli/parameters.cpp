/*
 * Turns NAME=VALUE texts and parameter files into assignments, and module values back into text.
 * One function words a single value, and the three printers walk the same name list through it, so
 * lines, single line and JSON agree in order and spelling. Loading a file only fetches its bytes
 * and bounds their number; the panel's reader judges what they say.
 */
#include "cli/parameters.h"

#include "cli/shown.h"
#include "protocol/json_object.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <QFile>

#include "files/safe_open.h"
#include "files/system_reason.h"

namespace sgctl {

std::optional<std::string> AddAssignment(Assignments& into, std::string_view nameEqualsValue) {
    // Split at the first '=', so "a=b=c" gives the name "a" and the value "b=c".
    const auto eq = nameEqualsValue.find('=');
    if (eq == std::string_view::npos)
        return std::string(1, '"').append(Shown(nameEqualsValue)).append("\" is not NAME=VALUE");
    const std::string_view name = nameEqualsValue.substr(0, eq);
    const std::string_view value = nameEqualsValue.substr(eq + 1);
    // Checked before `into` is touched, so a refused text leaves the earlier assignments as they
    // were.
    if (auto refusal = RefuseValue(name, value))
        return refusal;
    // A repeated name keeps its first place in the list and takes the new value, so each name
    // added here stands once.
    const auto same = std::find_if(into.begin(), into.end(), [&](const auto& a) { return a.first == name; });
    if (same != into.end())
        same->second = std::string(value);
    else
        into.emplace_back(std::string(name), std::string(value));
    return std::nullopt;
}

std::string ValueText(const ModuleValues& values, std::string_view name) {
    // With no baud text and register code 9 this gives "code:9".
    if (name == "baud")
        return values.fields.baud.empty() ? "code:" + std::to_string(values.baudCode) : values.fields.baud;
    if (name == "output")
        return values.OutState == 1 ? "on" : "off";
    if (const auto field = FieldOfName(name))
        return values.fields[*field];
    return {};
}

std::string ValueLines(const ModuleValues& values) {
    std::string out;
    for (const std::string_view name : ParameterNames)
        out += std::string(name) + "=" + ValueText(values, name) + "\n";
    return out;
}

std::string ValueLine(const ModuleValues& values) {
    std::string out;
    for (const std::string_view name : ParameterNames) {
        if (!out.empty())
            out += ' ';
        out += std::string(name) + "=" + ValueText(values, name);
    }
    return out;
}

std::string ValueJson(const ModuleValues& values) {
    sgpanel::JsonObject out;
    for (const std::string_view name : ParameterNames) out.Add(name, ValueText(values, name));
    return out.Text();
}

ParameterFile LoadParameterFile(const QString& path, QByteArray* read) {
    const std::string where = Shown(path.toStdString());
    QByteArray contents;
    if (path == QLatin1String("-")) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return {{}, where + ": " + in.errorString().toStdString(), {}, 0, {}};
        // Asks for one byte over the limit: a full read then proves the input too large without
        // taking all of it.
        contents = in.read(MaxParameterFileBytes + 1);
    } else {
        // By the programs' one rule: a FIFO or a device at the name is refused at once, and a link another
        // user planted is not followed to a file of root's.
        sgpanel::FileContent file = sgpanel::ReadFileBytes(path, MaxParameterFileBytes + 1);
        if (!file.Read())
            return {
                {},
                where + ": " + (file.missing ? sgpanel::SystemReason(ENOENT) : file.refusal).toStdString(),
                {},
                0,
                {}};
        contents = std::move(file.bytes);
    }
    // Handed over before the size check, so an oversized input still fills `read`, while one that
    // could not be opened leaves it untouched.
    if (read)
        *read = contents;
    if (contents.size() > MaxParameterFileBytes)
        return {{}, where + ": too large for a parameter file", {}, 0, {}};
    return ReadParameterFile(
        std::string_view(contents.constData(), static_cast<std::size_t>(contents.size())), where);
}

}  // namespace sgctl
