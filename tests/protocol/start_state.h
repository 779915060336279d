#pragma once

// The panel as the window opens it, written out from the worked figures rather than computed by the codec:
// the start defaults with their masks, Combo6 at "9600", and the staged values a set command derives
// from them.

#include "protocol/codec.h"

namespace sgpanel::test {

inline PanelFields StartFields() {
    PanelFields f;
    f.text = {"10.0", "1000", "50", "0.000", "0.010", "0.010", "50", "5.00", "4.00", "1", "50"};
    f.baud = "9600";
    return f;
}

inline StagedValues StartStaged() {
    StagedValues s;
    s.PwmVolt = 100;
    s.PwmFreq = 1000;
    s.PwmFreqHigh = 0;
    s.PwmFreqLow = 1000;
    s.PwmDuty = 50;
    s.PulseDt = 0;
    s.PulseHt = 10;
    s.PulseLt = 10;
    s.PulseNum = 50;
    s.VoltSource = 500;
    s.CurrSource = 400;
    s.SineFreq = 50;
    s.WorkMode = 1;
    s.BaudCode = 1;
    return s;
}

}  // namespace sgpanel::test
