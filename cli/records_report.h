#pragma once

// The summary as one page for a browser: the figures per group, the first-pass yield per hour (or per day
// when the records span more than two days) as a chart, a pareto of the failures by step and code, the
// units tested more than once and the parameter files used. One self-contained HTML file: the charts are
// inline SVG, the style is in the page, and its content policy lets it load nothing, so it opens the same
// on a station without a network and sends nothing anywhere.
//
// Every figure the page shows carries what it is in a data-field attribute (and its row's group in
// data-group), so a reader of the page's DOM finds the numbers without scraping the layout.

#include <vector>

#include <QJsonObject>
#include <QList>
#include <QString>

#include "cli/records_summary.h"

namespace sgctl {

QString ReportPage(const QList<QJsonObject>& records, const std::vector<SummaryGroup>& by);

}  // namespace sgctl
