#pragma once

// The station window's texts in its two languages: Chinese by default, English with --lang en or the
// station file's "language". One table, so that a text never shows in one language beside the other's.

#include <QString>

#include "station/station.h"

namespace sgstation {

struct Words {
    bool english = false;

    QString Title(const QString& station) const;
    QString OperatorQuestion() const;
    QString OperatorLine(const QString& name) const;
    QString Socket(int number, const QString& port) const;
    QString Socket(int number) const;
    QString Step(sgctl::StationStep step) const;
    QString FailedStep(const QString& step) const;
    QString IdRefused(const QString& id, const sgctl::UnitIdCheck& check, const QString& pattern) const;
    QString TimeTaken(double ms) const;
    QString Attempt(int attempt) const;
    QString Shift(int units, int passed, int failed, const QString& yield, int retests) const;
    QString NoDatabase(const QString& records) const;
    QString DatabaseTaking(const QString& database) const;
    QString DatabaseDown(const QString& database, const QString& reason, int waiting) const;
    QString DatabaseRefused(int refused, const QString& reason) const;
    QString LineLost(const QString& reason) const;
    QString AdapterAway() const;
    QString NotOpened(const QString& reason) const;
    QString RecordFileFailed(const QString& reason) const;
    QString NotRecorded() const;
    QString Finishing() const;
    QString Stopped() const;
    QString ClosingAgain() const;
    QString Results() const;
    QString ChartTitle() const;
    QString ChartUnits() const;
    QString ChartYield() const;
    QString ChartHour(const QString& hour, int units, int firstPassed, int firstAttempts) const;
};

}  // namespace sgstation
