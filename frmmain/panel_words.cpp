/*
 * Puts the shared code's English reasons into Chinese by running each text through an ordered
 * phrase table, and supplies the panel's own words for ranges, rates, advice and commands. The
 * table is turned once, on first use, into a list that PanelReason walks from top to bottom, each
 * replacement working on what the earlier ones left. Expressions compiled on the way stay in that
 * shared list for later calls. The panel's own sentences go the opposite way: their source text is
 * Chinese, and Qt's translator looks up the other language when they are asked for.
 */
#include "frmmain/panel_words.h"

#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QRegularExpression>

#include "frmmain/language.h"
#include "protocol/codec.h"

namespace sgpanel {

namespace {

// One English phrase of the shared code and its Chinese, \1 … \9 standing for what the phrase captured.
struct Phrase {
    // The raw strings need the ~ delimiter because some phrases hold a bracket followed by a
    // quote, as in "([^"]*)", which would end a plain R"( literal early. Blanks at either end
    // belong to the phrase and are replaced with it.
    const char* english;  // a regular expression
    // An ordinary literal, so a capture is written with a doubled backslash. Captures may change
    // places: "a short reply: 3 of the 5 registers asked came" becomes "应答不完整：请求 5 个寄存器，只收到 3 个",
    // with \2 before \1.
    const char* chinese;
};

// Longer phrases first: a phrase is put into Chinese before a shorter one inside it could be. The
// sorting's reasons (protocol/exchange.cpp WhatCame and AsideText), the settling of a copy
// (command_cycle.cpp), the link's reasons (serial/), the parameter-file reader's
// (protocol/parameter_file.cpp) and the system's most common errors.
const Phrase Phrases[] = {
    // The sorting.
    {R"~(only a copy of the request came: the module's reply or the line's echo, which a read on this line tells apart)~",
     "只收到请求的一份副本：可能是模块的应答，也可能是线路的回送，在本线路上读一次即可分辨"},
    {R"~(only a copy of the request came, the module's reply or the line's echo; the read of register (\d+) that tells them apart got: )~",
     "只收到请求的一份副本（模块的应答或线路的回送）；用以分辨的寄存器 \\1 读请求得到："},
    {R"~( \(the read of register (\d+) sent after it came back as a copy as well: the line echoes\))~",
     "（随后发出的寄存器 \\1 读请求也原样返回：线路有回送）"},
    {R"~((\d+) bytes? came: the line's echo of the request, then )~", "共收到 \\1 字节：先是线路回送的请求，然后是"},
    {R"~(a short reply: (\d+) of the (\d+) registers asked came)~", "应答不完整：请求 \\2 个寄存器，只收到 \\1 个"},
    {R"~((\d+) bytes? of noise, then )~", "先是 \\1 字节噪声，然后是"},
    {R"~(the module's whole reply \((\d+) bytes?\))~", "模块的完整应答（\\1 字节）"},
    {R"~(, then (\d+) bytes? of noise)~", "，之后是 \\1 字节噪声"},
    {R"~((\d+) bytes? came: )~", "共收到 \\1 字节："},
    {R"~(the rest of a frame from unit (\d+) \((\d+) bytes?\) was set aside)~", "单元 \\1 的一帧的后半部分（\\2 字节）已略过"},
    {R"~(the start of a frame from unit (\d+) \((\d+) bytes?\) was set aside)~", "单元 \\1 的一帧的前半部分（\\2 字节）已略过"},
    {R"~(the port refused the request)~", "串口拒绝了该请求"},
    {R"~(only the line's echo of the request came)~", "只收到线路回送的请求"},
    {R"~(nothing came)~", "什么也没有收到"},
    {R"~(no reply came)~", "没有收到应答"},
    {R"~((\d+) bytes? with a damaged checksum came)~", "收到 \\1 字节，校验和已损坏"},
    {R"~((\d+) bytes? with a damaged checksum)~", "\\1 字节，校验和已损坏"},
    {R"~((\d+) bytes? came, the reply has (\d+))~", "收到 \\1 字节，而应答应有 \\2 字节"},
    {R"~((\d+) bytes? where the reply has (\d+))~", "\\1 字节，而应答应有 \\2 字节"},
    {R"~((\d+) bytes? came that are no Modbus reply \(a byte count or length that does not fit\))~",
     "收到 \\1 字节，不是有效的应答（字节数或长度不符）"},
    {R"~((\d+) bytes? that are no Modbus reply \(a byte count or length that does not fit\))~",
     "\\1 字节，不是有效的应答（字节数或长度不符）"},
    {R"~(a reply from address (\d+), not (\d+))~", "收到地址 \\1 的应答，而不是地址 \\2 的"},
    {R"~(the module refused the request: exception code (\d+) )~", "模块拒绝了请求：异常码 \\1 "},
    {R"~(\(illegal function\))~", "（非法功能）"},
    {R"~(\(illegal data address\))~", "（非法数据地址）"},
    {R"~(\(illegal data value\))~", "（非法数据值）"},
    {R"~(\(server device failure\))~", "（从站设备故障）"},
    {R"~(\(acknowledge\))~", "（已受理）"},
    {R"~(\(server device busy\))~", "（从站设备忙）"},
    {R"~(\(memory parity error\))~", "（存储器奇偶校验错误）"},
    {R"~(\(gateway path unavailable\))~", "（网关路径不可用）"},
    {R"~(\(gateway target device failed to respond\))~", "（网关目标设备无响应）"},
    {R"~(\(unknown code\))~", "（未知代码）"},
    {R"~(a reply for function ([0-9A-F]{2}), the request was function ([0-9A-F]{2}))~",
     "收到功能码 \\1 的应答，而请求的功能码是 \\2"},
    {R"~(a reply that answers another request than this one)~", "收到的应答答的是另一个请求"},
    {R"~((\d+) frames from (\d+) other units)~", "其他 \\2 个单元的 \\1 帧"},
    {R"~((\d+) frames? from unit (\d+))~", "单元 \\2 的 \\1 帧"},
    {R"~( (?:was|were) set aside)~", "已略过"},
    // The address change's confirming read.
    {R"~(no module answers at the new address (\d+): )~", "新地址 \\1 上没有模块应答："},
    {R"~(a reply that is no read of register (\d+))~", "收到的应答不是寄存器 \\1 的读应答"},
    // The link.
    {R"~(COM(\d): no serial device is there \(plug one in, or name one with (SGPANEL_COM\d)\))~",
     "COM\\1：这里没有串口设备（请插入一个，或用 \\2 指定）"},
    {R"~(COM(\d+): the ports are COM1 … COM9)~", "COM\\1：串口只有 COM1 … COM9"},
    {R"~(COM(\d): looking for the device…)~", "COM\\1：正在查找设备…"},
    {R"~(No COM port is selected)~", "未选择串口"},
    {R"~(another program has the port open for exclusive use )~", "另一个程序以独占方式打开了此串口"},
    {R"~(another program holds the port )~", "另一个程序占用了此串口"},
    {R"~(lock file (\S+), held by process (\d+))~", "锁文件 \\1，由进程 \\2 持有"},
    {R"~(lock file (\S+), left by a program that has ended)~", "锁文件 \\1，其程序已结束"},
    {R"~(lock file )~", "锁文件 "},
    {R"~(the device stopped delivering data \(unplugged or hung up\))~", "设备不再送出数据（已拔出或已挂断）"},
    {R"~(writing failed: )~", "写入失败："},
    {R"~(the device became unavailable: )~", "设备已不可用："},
    {R"~(the settings "([^"]*)" cannot be used \(baud rate, parity, data bits, stop bits\))~",
     "设置“\\1”无法使用（波特率、校验位、数据位、停止位）"},
    {R"~(these line settings cannot be used on this port)~", "此串口不能使用这些线路设置"},
    {R"~(another device is there now)~", "现在那里是另一个设备"},
    {R"~(the port has failed)~", "串口已出故障"},
    {R"~(the port is not open)~", "串口未打开"},
    {R"~(: no device)~", "：没有此设备"},
    // The port list's tooltips (serial/com_ports.cpp).
    {R"~(serial-device server on the network)~", "网络上的串口服务器"},
    {R"~(not present)~", "不存在"},
    {R"~(built-in serial port)~", "主板串口"},
    {R"~(set by )~", "指定自 "},
    {R"~(serial )~", "序列号 "},
    // The parameter-file reader.
    {R"~(unknown parameter "([^"]*)" \(the names are ([a-z, -]+); besides them a file may hold ([^)]*)\))~",
     "未知参数“\\1”（参数名为 \\2；此外文件可含 \\3）"},
    {R"~(([a-z_]+): must be a text in quotes, not empty)~", "\\1：须是带引号的文字，不可为空"},
    {R"~("([^"]*)" is given twice)~", "“\\1”出现了两次"},
    {R"~(([a-z-]+): "([^"]*)" holds no number)~", "\\1：“\\2”不是数字"},
    {R"~(baud: "([^"]*)" is not one of the module's rates ([0-9, ]+) \(nor code:N, a code as read\))~",
     "baud：“\\1”不是模块的波特率之一 \\2（也不是读出的 code:N）"},
    {R"~(output: "([^"]*)" is neither on nor off)~", "output：“\\1”既不是 on 也不是 off"},
    {R"~(is no value: write a number \(12\.5\) or a text in quotes \("12\.5"\))~",
     "不是取值：请写数字（12.5）或带引号的文字（\"12.5\"）"},
    {R"~(an array or an object)~", "数组或对象"},
    {R"~(\$schema: must be the schema's address in quotes)~", "$schema：须是带引号的模式地址"},
    {R"~(comment: must be a text in quotes, or a list of them)~", "comment：须是带引号的文字或其列表"},
    {R"~(a parameter file holds one JSON object, such as \{"pwm-volt": 10\.0\})~",
     "参数文件只含一个对象，例如 {\"pwm-volt\": 10.0}"},
    {R"~(damaged file: expected (.+) at line (\d+), column (\d+))~", "文件已损坏：第 \\2 行第 \\3 列处应为\\1"},
    {R"~(a JSON object, starting with \{)~", "以 { 开始的对象"},
    {R"~(a name in quotes)~", "带引号的名称"},
    {R"~(a comma or the object's closing \})~", "逗号或对象的结尾 }"},
    {R"~(a comma or the array's closing \])~", "逗号或数组的结尾 ]"},
    {R"~(a colon after the name)~", "名称后的冒号"},
    {R"~(nothing after the object's closing \})~", "对象结尾 } 之后没有内容"},
    {R"~(the closing quote of a text)~", "文字的结尾引号"},
    {R"~(a digit after the decimal point)~", "小数点后的数字"},
    {R"~(a digit in the exponent)~", "指数中的数字"},
    {R"~(no leading zero in a number)~", "数字不以 0 开头"},
    {R"~(a digit)~", "数字"},
    {R"~(a value: a number, a text in quotes, true, false, null, \[ or \{)~", "一个值：数字、带引号的文字、true、false、null、[ 或 {"},
    // The system's words (strerror) for the usual faults of a port or a file.
    {R"~(No such file or directory)~", "没有那个文件或目录"},
    {R"~(Permission denied)~", "权限不够"},
    {R"~(Device or resource busy)~", "设备或资源忙"},
    {R"~(Input/output error)~", "输入/输出错误"},
    {R"~(No such device or address)~", "没有那个设备或地址"},
    {R"~(No such device)~", "没有那个设备"},
    {R"~(Connection refused)~", "连接被拒绝"},
    {R"~(Is a directory)~", "是一个目录"},
    {R"~(No space left on device)~", "设备上没有空间"},
    {R"~(Read-only file system)~", "只读文件系统"},
    // What is left of the glue between phrases.
    {R"~(; )~", "；"},
    {R"~(, and )~", "和"},
    {R"~( and )~", "和"},
};

// A phrase's regular expression is made only for a text that holds the phrase's longest plain run of
// words: a tooltip of a port or a reason meets a handful of the phrases, and each one compiled (and
// JIT-compiled by Qt on its first match) costs memory the window need not carry.
// A phrase without captures or alternatives is replaced as plain text, with no expression at all.
struct LazyPhrase {
    // Looked for in the text before anything else is tried. Empty when the phrase has no run long
    // enough, as with "; ", and such a phrase is tried on every text.
    QString anchor;
    QString english;
    QString chinese;
    // Settled when the list is built. Where it holds a value, compiled stays empty for good.
    std::optional<QString> literal;
    // Filled by PanelReason the first time a text holds the anchor, then kept as long as the
    // program runs.
    std::optional<QRegularExpression> compiled;
};

// Gives the text a pattern stands for when it can match only that one text, and no value as soon
// as it meets a construct that could match anything else. "\(illegal function\)" gives "(illegal
// function)", while "(\d+) bytes?" gives up at its first bracket.
std::optional<QString> Literal(const QString& pattern) {
    QString plain;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern[i];
        // An escaped punctuation mark stands for itself, so the backslash is dropped and the mark
        // kept: "12\.5" becomes "12.5". A backslash before another character, as in \d or \S, or
        // at the very end, falls through to the test below and ends the attempt.
        if (c == QLatin1Char('\\') && i + 1 < pattern.size() &&
            QStringLiteral("().$[]{}").contains(pattern[i + 1])) {
            plain += pattern[++i];
            continue;
        }
        if (QStringLiteral("()[]{}?*+|^$.\\").contains(c))
            return std::nullopt;
        plain += c;
    }
    return plain;
}

// Chooses the plain words that PanelReason searches for before it spends an expression on the
// phrase. For "(\d+) bytes? of noise, then " the runs are "d", " bytes", " of noise" and " then ",
// so the anchor is " of noise", nine characters with its leading blank.
QString Anchor(const QString& pattern) {
    // The longest run of letters, blanks and apostrophes, three characters at least.
    QString longest, run;
    // The added null character is no letter, so it closes a run that reaches the end of the
    // pattern. Without it the last run would never be compared, and "nothing came" would get no
    // anchor.
    for (const QChar c : pattern + QChar(0)) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
            c == QLatin1Char(' ') || c == QLatin1Char('\'')) {
            run += c;
            continue;
        }
        // The minimum of three drops the stray letter of an escape such as \d, which counts as a
        // run of its own. Of two runs equally long the first one stays.
        if (run.size() >= 3 && run.size() > longest.size())
            longest = run;
        run.clear();
    }
    return longest;
}

// Returns the list itself and not a copy, since PanelReason stores compiled expressions in it.
// That storing takes no lock, so the callers have to share one thread.
std::vector<LazyPhrase>& Lazy() {
    static std::vector<LazyPhrase> phrases = [] {
        std::vector<LazyPhrase> out;
        for (const Phrase& p : Phrases) {
            const QString english = QString::fromUtf8(p.english);
            // Keeps the table's order, which the replacing depends on. Both texts are decoded as
            // UTF-8, since the English has characters such as "…" too.
            out.push_back({Anchor(english), english, QString::fromUtf8(p.chinese), Literal(english), std::nullopt});
        }
        return out;
    }();
    return phrases;
}

// The context must be the same as in the QT_TRANSLATE_NOOP marks below: those only mark a text for
// Qt's extraction tool, and the lookup happens here. A text without a translation comes back as
// its Chinese source.
QString Tr(const char* source) {
    return QCoreApplication::translate("sgpanel::PanelWords", source);
}

}  // namespace

// Whatever no phrase covers, such as a device path or a number, passes through as it came, so an
// unknown reason shows in English and is not lost.
QString PanelReason(const QString& english) {
    if (PanelSpeaksEnglish() || english.isEmpty())
        return english;
    QString text = english;
    // Order decides the outcome: were "No such device" replaced before "No such device or
    // address", the words " or address" would be left behind in English. The joining words " and "
    // and "; " come last, after the phrases that contain them.
    for (LazyPhrase& p : Lazy()) {
        // The search is in the text as replaced so far. Once "3 bytes of noise, then " is in
        // Chinese, the later phrase for trailing noise no longer finds " of noise" and is passed
        // over uncompiled.
        if (!p.anchor.isEmpty() && !text.contains(p.anchor))
            continue;
        if (p.literal) {
            // This overload inserts the Chinese as it stands and expands no \1, which fits because
            // a literal phrase has no captures.
            text.replace(*p.literal, p.chinese);
            continue;
        }
        if (!p.compiled)
            p.compiled.emplace(p.english);
        // The overload for expressions fills \1, \2 and so on from each match, and replaces every
        // match in the text.
        text.replace(*p.compiled, p.chinese);
    }
    return text;
}

// Both bounds go through the field's own mask, so they read like the values typed there. Where
// FormatMask gives no value, the bare number is shown.
QString RangeWords(Field field) {
    const Parameter& p = ParameterOf(field);
    const auto bound = [&](int n) {
        return QString::fromStdString(FormatMask(std::to_string(n), p.mask).value_or(std::to_string(n)));
    };
    return bound(p.low) + QStringLiteral(" … ") + bound(p.high);
}

QString BaudListWords() {
    QStringList rates;
    // A string_view need not end in a null character, so its length is passed along.
    for (const std::string_view rate : BaudTexts) rates << QString::fromLatin1(rate.data(), qsizetype(rate.size()));
    return rates.join(QStringLiteral(", "));
}

QString AddressRangeWords() {
    // A fixed text, unlike RangeWords, which follows the register map.
    return QStringLiteral("0 … 255");
}

QString AdviceFor(ReplyFault fault) {
    switch (fault) {
        case ReplyFault::Silence:
        case ReplyFault::EchoOnly:
            return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "请检查地址、波特率（模块自己的波特率）和接线。"));
        case ReplyFault::BadChecksum:
            return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords",
                                        "应答在途中被改动（线路噪声，或两台设备同时应答）：请重试，并检查电缆及其终端电阻。"));
        case ReplyFault::WrongLength:
            return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "应答丢失了一部分，或混入了噪声或其他设备的字节：请检查波特率和接线。"));
        case ReplyFault::Malformed:
            return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "这是本模块吗？波特率对吗？"));
        case ReplyFault::WrongUnit:
            return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "两个模块共用一条线路，或线路上另有主站。"));
        // The faults without advice are named instead of left to a default, so a compiler can warn
        // when ReplyFault gains a value this switch does not handle.
        case ReplyFault::None:
        case ReplyFault::Exception:
        case ReplyFault::WrongFunction:
        case ReplyFault::OtherRequest:
            break;
    }
    return {};
}

// The comparison is exact, capitals included. A command outside the four is returned unchanged,
// and an empty one stays empty.
QString CommandWords(const QString& command) {
    if (command == QLatin1String("set"))
        return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "设置"));
    if (command == QLatin1String("read"))
        return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "读取"));
    if (command == QLatin1String("output"))
        return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "输出开关"));
    if (command == QLatin1String("address"))
        return Tr(QT_TRANSLATE_NOOP("sgpanel::PanelWords", "修改地址"));
    return command;
}

}  // namespace sgpanel
