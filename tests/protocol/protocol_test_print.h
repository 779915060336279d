/*
 * Turns the codec's value types into text, so that a failed QCOMPARE shows what both sides held.
 * The toString overloads live in the types' own namespace, where QtTest finds them by
 * argument-dependent lookup, and pass on what Describe builds. Their result comes from qstrdup
 * because QtTest frees it with delete[].
 */
#pragma once

// Readable failure messages for the protocol's value types in QCOMPARE.

#include <QMetaType>
#include <QTest>

#include <string>

#include "protocol/codec.h"

Q_DECLARE_METATYPE(sgpanel::PanelFields)
Q_DECLARE_METATYPE(sgpanel::StagedValues)
Q_DECLARE_METATYPE(sgpanel::PanelState)

namespace sgpanel {

inline std::string Describe(const PanelFields& f) {
    std::string s;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        s += std::string(FieldName(static_cast<Field>(i))) + "=\"" + f.text[i] + "\" ";
    }
    return s + "Combo6=\"" + f.baud + "\"";
}

inline std::string Describe(const StagedValues& v) {
    // Seventeen significant digits tell any two doubles apart: 1.001 * 1000 prints as
    // 1000.9999999999999 and not as 1001, which would make unequal values look the same.
    const auto d = [](double x) { return QByteArray::number(x, 'g', 17).toStdString(); };
    return "PwmVolt=" + d(v.PwmVolt) + " PwmDuty=" + d(v.PwmDuty) + " PulseDt=" + d(v.PulseDt) +
           " PulseHt=" + d(v.PulseHt) + " PulseLt=" + d(v.PulseLt) + " PulseNum=" + d(v.PulseNum) +
           " VoltSource=" + d(v.VoltSource) + " CurrSource=" + d(v.CurrSource) +
           " PwmFreq=" + std::to_string(v.PwmFreq) + " PwmFreqHigh=" + std::to_string(v.PwmFreqHigh) +
           " PwmFreqLow=" + std::to_string(v.PwmFreqLow) + " SineFreq=" + std::to_string(v.SineFreq) +
           " WorkMode=" + std::to_string(v.WorkMode) + " BaudCode=" + std::to_string(v.BaudCode);
}

inline char* toString(const PanelFields& f) {
    return qstrdup(Describe(f).c_str());
}
inline char* toString(const StagedValues& v) {
    return qstrdup(Describe(v).c_str());
}
inline char* toString(const PanelState& s) {
    return qstrdup(
        (Describe(s.fields) + " | " + Describe(s.staged) + " | OutState=" + std::to_string(s.OutState))
            .c_str());
}

}  // namespace sgpanel
