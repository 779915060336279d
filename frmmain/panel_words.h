#pragma once

// The panel's words for what the shared code says in English: the reasons a reply was no reply (the
// sorting's WhatCame, which sgctl prints as they are), the link's reasons behind "串口不存在！" and
// "串口已断开！", and the parameter-file reader's refusals. Under Chinese they are put into Chinese phrase
// by phrase, numbers, hex bytes, device paths and sgctl's keys kept as they came; under English they are
// shown as they came. Also the words the window adds of its own: what a field takes, the advice for a
// fault, the command of an exchange.

#include <string>

#include <QString>

#include "protocol/exchange.h"
#include "protocol/register_map.h"

namespace sgpanel {

// The reason as the panel shows it in its language.
QString PanelReason(const QString& english);
inline QString PanelReason(const std::string& english) {
    return PanelReason(QString::fromStdString(english));
}

// What a field takes, from the register map: "1.0 … 24.0" (both bounds in the field's mask).
QString RangeWords(Field field);
// The six rates of "修改波特率": "4800, 9600, 19200, 38400, 57600, 115200".
QString BaudListWords();
// What an address box takes: "0 … 255".
QString AddressRangeWords();

// What to check for a fault, as sgctl advises it (without its options); empty where there is no advice.
QString AdviceFor(ReplyFault fault);

// The command of a traffic record (set, read, output, address) in the panel's words.
QString CommandWords(const QString& command);

}  // namespace sgpanel
