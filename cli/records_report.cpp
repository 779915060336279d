/*
 * Turns production records into one HTML page held in a string. ReportPage drops what is not a
 * finished record, puts the rest in record order and has them summarised in total, by the caller's
 * groups and by hour or day. One pass over the same records then gathers failures, units and
 * parameter files, and each section is appended to the page from those maps. The helpers above it
 * return finished markup, so text from a record has to go through Esc before it reaches them or
 * the page. The record order matters beyond the sort itself: the time range, the example reasons
 * and the outcome sequences rely on it.
 */
#include "cli/records_report.h"

#include <algorithm>
#include <map>
#include <set>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonValue>

namespace sgctl {

namespace {

// The chart's drawing area in SVG units; the page scales it to its width.
constexpr int ChartWidth = 760;
constexpr int ChartHeight = 260;
constexpr int ChartLeft = 48;  // room for the axis labels
// Leaves space below the base line for two rows of labels, which ParetoChart sets 16 and 32 units
// under it.
constexpr int ChartBottom = 56;
// More days than this and the yield is charted per day, not per hour.
constexpr int HourlyDays = 2;

// Escaped for the page; a percent sign too, so that no text of a record is taken for a place of arg().
QString Esc(const QString& text) {
    // The percent sign is replaced after the HTML escaping; the other way round, the ampersand of
    // its entity would be escaped too and the page would show the entity's text. Without the
    // replacement, a step named "%3" would be filled in by the next chained arg().
    return text.toHtmlEscaped().replace(QLatin1Char('%'), QStringLiteral("&#37;"));
}

// A key that is missing, null or not a string gives an empty string, so callers test for emptiness
// only.
QString TextOf(const QJsonObject& record, const char* key) {
    const QJsonValue v = record.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Takes a fraction, so 0.5 becomes 50.0 with a narrow space and a percent sign. The result is
// markup already: passing it through Esc would break its entities, and the sign is an entity so
// that a later arg() finds no place in it.
QString Percent(double fraction) {
    return QString::number(fraction * 100.0, 'f', 1) + QStringLiteral("&#8239;&#37;");
}

// `shown` goes in as markup, unescaped, so that it can hold the entities of Percent; text from a
// record must be escaped by the caller.
QString Cell(const char* field, const QString& shown) {
    return QStringLiteral("<td data-field=\"%1\">%2</td>").arg(QLatin1String(field), shown);
}

// Each row starts with one heading cell per part of its key, so the keys must have been made with
// the same groups as `by`, in the same order, or the columns shift against the header. With `by`
// empty there are no such cells and the row's group is named "all".
QString SummaryTableHtml(const std::vector<SummaryRow>& rows, const std::vector<SummaryGroup>& by,
                         const QString& name) {
    QString out = QStringLiteral("<table data-summary=\"%1\"><thead><tr>").arg(name);
    for (const SummaryGroup g : by) out += QStringLiteral("<th>%1</th>").arg(GroupName(g));
    out += QStringLiteral(
        "<th>units</th><th>records</th><th>passed</th><th>failed</th><th>errors</th><th>aborted</th>"
        "<th>first-pass yield</th><th>final yield</th><th>retests</th><th>failed steps</th></tr></thead>"
        "<tbody>");
    // The cells below follow the order of the fixed headings above; a new figure has to be added
    // at the same position in both.
    for (const SummaryRow& row : rows) {
        const QString group = by.empty() ? QStringLiteral("all") : row.key.join(QLatin1Char('/'));
        out += QStringLiteral("<tr data-group=\"%1\">").arg(Esc(group));
        // An empty key part is shown as a dash, so that records without that value still have a
        // visible heading, while data-group keeps the part empty: the parts "A" and "" give "A/".
        for (const QString& k : row.key)
            out += QStringLiteral("<th scope=\"row\">%1</th>")
                       .arg(k.isEmpty() ? QStringLiteral("&#8211;") : Esc(k));
        QStringList steps;
        for (const StepCount& s : row.topFailedSteps)
            steps << QStringLiteral("%1 %2").arg(Esc(s.step)).arg(s.count);
        out += Cell("units", QString::number(row.units)) + Cell("records", QString::number(row.records)) +
               Cell("passed", QString::number(row.passed)) + Cell("failed", QString::number(row.failed)) +
               Cell("errors", QString::number(row.errors)) + Cell("aborted", QString::number(row.aborted)) +
               Cell("first_pass_yield", Percent(row.FirstPassYield())) +
               Cell("final_yield", Percent(row.FinalYield())) +
               Cell("retests", QString::number(row.retests)) +
               Cell("top_failed_steps", steps.join(QStringLiteral(", "))) + QStringLiteral("</tr>");
    }
    return out + QStringLiteral("</tbody></table>");
}

// First-pass yield per period as bars from 0 to 100 %, each with its value above it.
QString YieldChart(const std::vector<SummaryRow>& rows, const QString& period) {
    QString svg =
        QStringLiteral(
            "<svg class=\"chart\" data-chart=\"first_pass_yield\" viewBox=\"0 0 %1 %2\" role=\"img\" "
            "aria-label=\"first-pass yield per %3\" xmlns=\"http://www.w3.org/2000/svg\">")
            .arg(ChartWidth)
            .arg(ChartHeight)
            .arg(period);
    // With the sizes above the plot is 260 - 56 - 16 = 188 units high, from y = 16 at 100 % down
    // to y = 204 at 0 %. SVG counts y downwards, hence the 1.0 minus the share: the 75 % line lies
    // at 16 + 188 * 0.25 = 63.
    const int plotHeight = ChartHeight - ChartBottom - 16;
    const int top = 16;
    for (const int percent : {0, 25, 50, 75, 100}) {
        const double y = top + plotHeight * (1.0 - percent / 100.0);
        svg += QStringLiteral(
                   "<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"grid\"/>"
                   "<text x=\"%4\" y=\"%5\" class=\"axis\" text-anchor=\"end\">%6&#8239;&#37;</text>")
                   .arg(ChartLeft)
                   .arg(ChartWidth)
                   .arg(y, 0, 'f', 1)
                   .arg(ChartLeft - 6)
                   .arg(y + 4, 0, 'f', 1)
                   .arg(percent);
    }
    // At least one slot, so that an empty summary draws the bare grid instead of dividing by zero.
    // Ten periods get 71.2 units each with bars 49.8 wide; with eight or fewer the cap of 60 keeps
    // the bars from growing into blocks.
    const int n = std::max<int>(1, static_cast<int>(rows.size()));
    const double slot = double(ChartWidth - ChartLeft) / n;
    const double bar = std::min(slot * 0.7, 60.0);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const SummaryRow& row = rows[static_cast<std::size_t>(i)];
        const double yield = row.FirstPassYield();
        const double h = plotHeight * yield;
        // Centres the bar in its slot. A yield of 0.5 gives a height of 94, so the bar's top is at
        // y = 110 and its value stands at 106.
        const double x = ChartLeft + slot * i + (slot - bar) / 2;
        const QString label = row.key.value(0);
        // Each arg() fills the lowest-numbered place still left, so the calls must stay in the
        // order of the numbers; swapping two of them would put a coordinate in the wrong attribute
        // without any error. For hours the axis label drops the first five characters of the key
        // and keeps the next eight, to fit the slot; the tooltip has the key in full.
        svg += QStringLiteral(
                   "<g data-period=\"%1\"><title>%1: %2 (%3 of %4 units)</title>"
                   "<rect x=\"%5\" y=\"%6\" width=\"%7\" height=\"%8\" class=\"bar\"/>"
                   "<text x=\"%9\" y=\"%10\" class=\"value\" text-anchor=\"middle\" "
                   "data-field=\"first_pass_yield\">%2</text>"
                   "<text x=\"%9\" y=\"%11\" class=\"axis\" text-anchor=\"middle\">%12</text></g>")
                   .arg(Esc(label), Percent(yield))
                   .arg(row.firstPassUnits)
                   .arg(row.units)
                   .arg(x, 0, 'f', 1)
                   .arg(top + plotHeight - h, 0, 'f', 1)
                   .arg(bar, 0, 'f', 1)
                   .arg(h, 0, 'f', 1)
                   .arg(x + bar / 2, 0, 'f', 1)
                   .arg(top + plotHeight - h - 4, 0, 'f', 1)
                   .arg(top + plotHeight + 16)
                   .arg(Esc(period == QLatin1String("hour") ? label.mid(5, 8) + QStringLiteral("h") : label));
    }
    return svg + QStringLiteral("</svg>");
}

// One bar of the pareto and one row of the failures table: the records that did not pass with this
// step and code. `example` is the first non-empty reason among them.
struct Failure {
    QString step, code, example;
    int count = 0;
};

// The failures by step and code, most first, as bars with their running share as a line.
QString ParetoChart(const std::vector<Failure>& failures, int total) {
    QString svg = QStringLiteral(
                      "<svg class=\"chart\" data-chart=\"pareto\" viewBox=\"0 0 %1 %2\" role=\"img\" "
                      "aria-label=\"failures by step and code\" xmlns=\"http://www.w3.org/2000/svg\">")
                      .arg(ChartWidth)
                      .arg(ChartHeight);
    const int top = 16;
    const int plotHeight = ChartHeight - ChartBottom - top;
    // The 1 only keeps the divisor valid; with no failures the loop does not run and just the base
    // line is drawn.
    const int most = failures.empty() ? 1 : failures.front().count;
    const int n = std::max<int>(1, static_cast<int>(failures.size()));
    const double slot = double(ChartWidth - ChartLeft) / n;
    const double bar = std::min(slot * 0.7, 80.0);
    svg += QStringLiteral("<line x1=\"%1\" x2=\"%2\" y1=\"%3\" y2=\"%3\" class=\"grid\"/>")
               .arg(ChartLeft)
               .arg(ChartWidth)
               .arg(top + plotHeight);
    QStringList line;
    int running = 0;
    for (int i = 0; i < static_cast<int>(failures.size()); ++i) {
        const Failure& f = failures[static_cast<std::size_t>(i)];
        // Bars and line use different scales: a bar is measured against the largest count, the
        // line against all failures. Counts of 3 and 1 give bars 188 and 62.7 high, while the line
        // passes through 75 % (y = 63) and 100 % (y = 16).
        running += f.count;
        const double h = plotHeight * double(f.count) / most;
        const double x = ChartLeft + slot * i + (slot - bar) / 2;
        const double share = total == 0 ? 0.0 : double(running) / total;
        line << QStringLiteral("%1,%2")
                    .arg(x + bar / 2, 0, 'f', 1)
                    .arg(top + plotHeight * (1.0 - share), 0, 'f', 1);
        svg += QStringLiteral(
                   "<g data-failure=\"%1 %2\"><title>%1, %2: %3</title>"
                   "<rect x=\"%4\" y=\"%5\" width=\"%6\" height=\"%7\" class=\"bar fail\"/>"
                   "<text x=\"%8\" y=\"%9\" class=\"value\" text-anchor=\"middle\" "
                   "data-field=\"count\">%3</text>"
                   "<text x=\"%8\" y=\"%10\" class=\"axis\" text-anchor=\"middle\">%1</text>"
                   "<text x=\"%8\" y=\"%11\" class=\"axis\" text-anchor=\"middle\">%2</text></g>")
                   .arg(Esc(f.step), Esc(f.code))
                   .arg(f.count)
                   .arg(x, 0, 'f', 1)
                   .arg(top + plotHeight - h, 0, 'f', 1)
                   .arg(bar, 0, 'f', 1)
                   .arg(h, 0, 'f', 1)
                   .arg(x + bar / 2, 0, 'f', 1)
                   .arg(top + plotHeight - h - 4, 0, 'f', 1)
                   .arg(top + plotHeight + 16)
                   .arg(top + plotHeight + 32);
    }
    if (!line.isEmpty())
        svg += QStringLiteral("<polyline points=\"%1\" class=\"share\"/>").arg(line.join(QLatin1Char(' ')));
    return svg + QStringLiteral("</svg>");
}

}  // namespace

// `all` may be in any order and may hold intents. With no records left after the filter, the page
// is still made, with empty times and tables without failures, units or files.
QString ReportPage(const QList<QJsonObject>& all, const std::vector<SummaryGroup>& by) {
    QList<QJsonObject> records;
    for (const QJsonObject& r : InRecordOrder(all)) {
        // An intent only announces a record, so counting it would add a unit or a failure that has
        // no outcome.
        if (r.contains(QLatin1String("outcome")) && !r.contains(QLatin1String("intent")))
            records << r;
    }
    const std::vector<SummaryRow> total = Summarize(records, {});
    // Counts the days that hold records, not the span between the first and the last: records on
    // the 1st and the 20th alone make two days and are charted per hour.
    std::set<QString> days;
    for (const QJsonObject& r : records) days.insert(GroupOf(r, SummaryGroup::Day));
    const bool hourly = static_cast<int>(days.size()) <= HourlyDays;
    const SummaryGroup period = hourly ? SummaryGroup::Hour : SummaryGroup::Day;
    const std::vector<SummaryRow> perPeriod = Summarize(records, {period});

    // The failures by step and code, and the units with more than one record.
    std::map<std::pair<QString, QString>, Failure> failuresBy;
    std::map<QString, QList<QJsonObject>> byUnit;
    // Keyed by name and hash together, so a file whose content changed under the same name gets a
    // row of its own. Records that name no parameter file share one row with both empty.
    std::map<std::pair<QString, QString>, int> files;
    std::map<std::pair<QString, QString>, std::pair<QString, QString>> parts;
    int failedRecords = 0;
    for (const QJsonObject& r : records) {
        byUnit[UnitKey(r)] << r;
        const QJsonObject file = r.value(QLatin1String("parameter_file")).toObject();
        const auto fileKey = std::pair(TextOf(file, "name"), TextOf(file, "sha256"));
        ++files[fileKey];
        // Overwritten by each record, so a file's row shows the part number and revision of the
        // last record, in record order, that used it.
        parts[fileKey] = {TextOf(r, "part_number"), TextOf(r, "revision")};
        // Everything but PASS counts as a failure here, aborted runs and errors included.
        if (TextOf(r, "outcome") == QLatin1String("PASS"))
            continue;
        ++failedRecords;
        // The dash stands in for a missing step or code, so that such failures form a group with a
        // visible label instead of an empty one.
        const QString step =
            TextOf(r, "failed_step").isEmpty() ? QStringLiteral("-") : TextOf(r, "failed_step");
        const QString code =
            TextOf(r, "error_code").isEmpty() ? QStringLiteral("-") : TextOf(r, "error_code");
        Failure& f = failuresBy[{step, code}];
        f.step = step;
        f.code = code;
        if (f.example.isEmpty())
            f.example = TextOf(r, "reason");
        // Raised once for each record counted in failedRecords, so the counts add up to that total
        // and the running share ends at exactly 1.
        ++f.count;
    }
    std::vector<Failure> failures;
    for (const auto& [key, f] : failuresBy) failures.push_back(f);
    // Stable, so that equal counts keep the map's order, by step and then code, and the same
    // records give the same page.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const Failure& a, const Failure& b) { return a.count > b.count; });

    const QString first = records.isEmpty() ? QString() : TextOf(records.front(), "ended");
    const QString last = records.isEmpty() ? QString() : TextOf(records.back(), "ended");
    // The policy has to allow inline styles, or the browser would ignore the page's own style
    // element. This text is not passed through arg(); each later piece is filled in before it is
    // appended, so nothing already on the page is searched for places.
    QString page = QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        // Nothing from anywhere: no script, no font, no image but the page's own SVG.
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">"
        "<meta name=\"viewport\" content=\"width=device-width\">"
        "<title>Production records</title><style>"
        "body{font-family:sans-serif;margin:24px;color:#222;max-width:1100px}"
        "h1{font-size:22px}h2{font-size:17px;margin-top:28px}"
        "table{border-collapse:collapse;margin:8px 0;font-size:13px}"
        "th,td{border:1px solid #bbb;padding:3px 8px;text-align:right}"
        "thead th{background:#eee}tbody th{text-align:left;font-weight:normal}"
        "td.text,td[data-field=top_failed_steps]{text-align:left}.chart{width:100%;max-width:760px;height:"
        "auto;display:block}"
        ".grid{stroke:#ccc;stroke-width:1}.axis{font-size:11px;fill:#555}.value{font-size:11px;fill:#222}"
        ".bar{fill:#3a7bd5}.bar.fail{fill:#d55a3a}.share{fill:none;stroke:#222;stroke-width:1.5}"
        "code{font-size:12px;white-space:nowrap}"
        "</style></head><body>");
    page += QStringLiteral(
                "<h1>Production records</h1><p>%1 records of %2 units, ended from %3 to %4 (UTC); "
                "made by sgctl %5.</p>")
                .arg(records.size())
                .arg(total.empty() ? 0 : total.front().units)
                .arg(Esc(first), Esc(last), Esc(QCoreApplication::applicationVersion()));
    page += QStringLiteral("<h2>Summary</h2>") + SummaryTableHtml(total, {}, QStringLiteral("all"));
    if (!by.empty()) {
        QStringList names;
        for (const SummaryGroup g : by) names << GroupName(g);
        page += QStringLiteral("<h2>Per %1</h2>").arg(names.join(QStringLiteral(" and "))) +
                SummaryTableHtml(Summarize(records, by), by, QStringLiteral("groups"));
    }
    page += QStringLiteral("<h2>First-pass yield per %1 (UTC)</h2>").arg(GroupName(period)) +
            YieldChart(perPeriod, GroupName(period));
    page += QStringLiteral("<h2>Failures by step and code</h2>") + ParetoChart(failures, failedRecords);
    page += QStringLiteral(
        "<table data-table=\"failures\"><thead><tr><th>step</th><th>code</th><th>records</th>"
        "<th>share so far</th><th>a reason</th></tr></thead><tbody>");
    int running = 0;
    // The division needs no guard: a failure in the list means at least one failed record. Counts
    // of 3 and 1 show shares of 75.0 and 100.0.
    for (const Failure& f : failures) {
        running += f.count;
        page += QStringLiteral(
                    "<tr data-failure=\"%1 %2\"><td class=\"text\">%1</td><td class=\"text\"><code>%2"
                    "</code></td>%3%4<td class=\"text\">%5</td></tr>")
                    .arg(Esc(f.step), Esc(f.code), Cell("count", QString::number(f.count)),
                         Cell("share", Percent(double(running) / failedRecords)), Esc(f.example));
    }
    page += QStringLiteral("</tbody></table>");

    page += QStringLiteral(
        "<h2>Units tested more than once</h2><table data-table=\"retested\"><thead><tr><th>unit</th>"
        "<th>records</th><th>outcomes, first to last</th><th>stations</th></tr></thead><tbody>");
    // Units come in the order of their keys. Each list was filled in record order, so the outcomes
    // read first to last, such as FAIL → PASS, and a station is named once, where it first
    // appears.
    for (const auto& [unit, list] : byUnit) {
        if (list.size() < 2)
            continue;
        QStringList outcomes, stations;
        for (const QJsonObject& r : list) {
            outcomes << TextOf(r, "outcome");
            if (!stations.contains(TextOf(r, "station")))
                stations << TextOf(r, "station");
        }
        page += QStringLiteral(
                    "<tr data-unit=\"%1\"><th scope=\"row\">%1</th>%2<td class=\"text\">%3</td>"
                    "<td class=\"text\">%4</td></tr>")
                    .arg(Esc(unit), Cell("records", QString::number(list.size())),
                         Esc(outcomes.join(QStringLiteral(" \u2192 "))),
                         Esc(stations.join(QStringLiteral(", "))));
    }
    page += QStringLiteral("</tbody></table>");

    page += QStringLiteral(
        "<h2>Parameter files</h2><table data-table=\"parameter-files\"><thead><tr><th>file</th>"
        "<th>SHA-256</th><th>part number</th><th>revision</th><th>records</th></tr></thead><tbody>");
    // `parts` got an entry in the same step as `files`, so the look-ups below find every key and
    // add none.
    for (const auto& [file, count] : files) {
        page += QStringLiteral(
                    "<tr><td class=\"text\">%1</td><td class=\"text\"><code>%2</code></td>"
                    "<td class=\"text\">%3</td><td class=\"text\">%4</td>%5</tr>")
                    .arg(Esc(file.first), Esc(file.second), Esc(parts[file].first), Esc(parts[file].second),
                         Cell("records", QString::number(count)));
    }
    page += QStringLiteral("</tbody></table></body></html>\n");
    return page;
}

}  // namespace sgctl
