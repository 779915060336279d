// Parameter files are kept by people: edited by hand, checked into version control, used on a line for
// months. So the reader is strict where a slip would pass unnoticed (a misspelt name, a name given
// twice) and takes a number as it is written, never through a binary floating-point value: 1.005 must
// stay 1.005, as the panel's own rounding of that text depends on every digit.

#include <algorithm>
#include <cstdint>
#include <string>

#include "protocol/parameter_file.h"

namespace sgpanel {

namespace {

// "pwm-volt, pwm-freq, … output": the names for a message that refuses another.
std::string NameList() {
    // Built from ParameterNames on each call, so a refusal lists the names that table holds, in
    // its order. The separator is left out while the list is still empty.
    std::string list;
    for (const std::string_view name : ParameterNames) list.append(list.empty() ? "" : ", ").append(name);
    return list;
}

// A decimal reduced to one spelling per value: no leading or trailing zeros, no "-0".
std::optional<Decimal> Canonical(std::string_view text) {
    std::optional<Decimal> d = ReadNumber(text);
    if (!d)
        return std::nullopt;
    // Zeros go only while decimals remain: digits 1250 with scale 2 become 125 with scale 1, but
    // digits 100 with scale 0 stay, since those zeros carry value.
    while (d->scale > 0 && !d->digits.empty() && d->digits.back() == '0') {
        d->digits.pop_back();
        --d->scale;
    }
    const auto first = d->digits.find_first_not_of('0');
    d->digits = first == std::string::npos ? std::string() : d->digits.substr(first);
    // No digits left means the value is zero. Sign and scale are cleared so that 0, 0.00 and -0
    // end up as the same three members, which SameNumber compares one by one.
    if (d->digits.empty()) {
        d->negative = false;
        d->scale = 0;
    }
    return d;
}

// Built by appending: GCC 12 at -O3 takes `"\"" + std::string(...)` for an overlapping copy (-Wrestrict).
std::string Quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    // Shown escaped: the text may come from a file or an argument and holds anything.
    quoted.append(1, '"').append(ShownText(text)).append(1, '"');
    return quoted;
}

}  // namespace

// No value has two meanings here: the name is unknown, or it names a parameter that has no panel
// field. A caller that must tell the two apart asks IsParameterName.
std::optional<Field> FieldOfName(std::string_view name) {
    const Parameter* p = ParameterNamed(name);
    return p ? p->field : std::nullopt;
}

bool IsParameterName(std::string_view name) {
    return ParameterNamed(name) != nullptr;
}

// Returns the reason for refusing the value, or no value when it is accepted. baud and output are
// judged by their own rules first; whatever reaches the FieldOfName test without a panel field is
// refused as unknown, so a new parameter without a field needs its own branch above that test.
std::optional<std::string> RefuseValue(std::string_view name, std::string_view value) {
    const std::string quoted = Quoted(value);
    if (name == "baud") {
        // The rate must match one of the listed texts character for character; a form such as
        // 09600 is not read as a number here.
        if (std::find(BaudTexts.begin(), BaudTexts.end(), value) != BaudTexts.end() || BaudCodeOfText(value))
            return std::nullopt;
        return "baud: " + quoted +
               " is not one of the module's rates 4800, 9600, 19200, 38400, 57600, 115200 (nor code:N, a "
               "code as read)";
    }
    if (name == "output") {
        if (value == "on" || value == "off")
            return std::nullopt;
        return "output: " + quoted + " is neither on nor off";
    }
    if (!FieldOfName(name))
        return "unknown parameter " + Quoted(name) + " (the names are " + NameList() + ")";
    // An empty text is accepted for a panel field; the test for it stands in front so that it does
    // not depend on what ReadNumber makes of nothing.
    if (value.empty() || ReadNumber(value))
        return std::nullopt;
    return std::string(name) + ": " + quoted + " holds no number";
}

// Reads the code:N form of a baud value: code:12 gives 12, and leading zeros are allowed, so
// code:00012 gives 12 too. A missing prefix, no digits, any other character or a number past 65535
// gives no value.
std::optional<std::uint16_t> BaudCodeOfText(std::string_view text) {
    constexpr std::string_view prefix = "code:";
    if (!text.starts_with(prefix))
        return std::nullopt;
    const std::string_view digits = text.substr(prefix.size());
    // Five digits are enough for 65535 and keep the sum below at 99999 or less, so it cannot
    // overflow before the range test.
    if (digits.empty() || digits.size() > 5)
        return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Compares by value, so that 12.50 and 12.5 count as the same setting. When either side holds no
// number the texts themselves must be identical.
bool SameNumber(std::string_view a, std::string_view b) {
    const auto x = Canonical(a);
    const auto y = Canonical(b);
    if (!x || !y)
        return a == b;
    return x->negative == y->negative && x->digits == y->digits && x->scale == y->scale;
}

namespace {

// A file nests no deeper than a comment's array; anything far deeper is no parameter file.
constexpr int MaxDepth = 32;

// Literal stands for true, false and null together; Value::text tells which one it was.
enum class Kind { String, Number, Literal, Array, Object };

// One parsed value. For an array or an object text stays empty, because the elements are checked
// and then dropped; only allStrings is remembered of an array, and it stays true for an empty one.
struct Value {
    Kind kind = Kind::Literal;
    std::string text;        // a string's decoded text, a number's literal text, true/false/null as written
    bool allStrings = true;  // an array: every element a string
};

// A JSON text (RFC 8259) read from its bytes. Only the top-level object's members are kept; nested
// values are checked and passed over.
class Reader {
public:
    // The reader keeps a view, so the bytes must outlive it. The members it hands out own their
    // strings and may outlive both.
    explicit Reader(std::string_view text) : text_(text) {}

    // Repeated keys are kept as separate members; it is ReadParameterFile that refuses the second
    // one, using the line stored here.
    struct Member {
        std::string key;
        Value value;
        int line = 1;  // of the key
    };

    // The top-level object's members in the order written; false with Error() set on the first fault.
    bool ReadObject(std::vector<Member>* members) {
        // A byte-order mark, as some Windows editors write one.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            at_ = 3;
        SkipBlanks();
        // A start that belongs to another kind of JSON value gets a message about what the file
        // should hold instead of the damaged-file wording. This path sets no line, so ErrorLine()
        // stays 0. Any other wrong start falls through to Expect.
        if (at_ < text_.size() && text_[at_] != '{') {
            if (text_[at_] == '[' || text_[at_] == '"' || text_[at_] == '-' || IsDigit(text_[at_]) ||
                text_.substr(at_, 4) == "true" || text_.substr(at_, 5) == "false" ||
                text_.substr(at_, 4) == "null") {
                error_ = "a parameter file holds one JSON object, such as {\"pwm-volt\": 10.0}";
                return false;
            }
        }
        if (!Expect('{', "a JSON object, starting with {"))
            return false;
        SkipBlanks();
        // The empty object is handled before the loop, because the loop demands a name each time
        // round. That demand is also what refuses a comma right before the closing brace.
        if (Peek() == '}') {
            ++at_;
            return End();
        }
        while (true) {
            SkipBlanks();
            Member member;
            if (Peek() != '"')
                return Fail("a name in quotes");
            // The line is taken before ReadString moves at_ past the key, so it is the line where
            // the key begins.
            member.line = LineAt(at_);
            if (!ReadString(&member.key) || !Colon())
                return false;
            if (!ReadValue(&member.value, 1))
                return false;
            members->push_back(std::move(member));
            SkipBlanks();
            if (Peek() == ',') {
                ++at_;
                continue;
            }
            if (!Expect('}', "a comma or the object's closing }"))
                return false;
            return End();
        }
    }

    const std::string& Error() const { return error_; }
    int ErrorLine() const { return errorLine_; }

private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Gives a null character at the end of the text, so callers can compare without a bounds test.
    // Where a real null byte must be told from the end, as in ReadString and End, at_ is compared
    // with the size instead.
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void SkipBlanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Lines count from 1 and only a newline starts a new one, so a carriage return and newline
    // pair counts once.
    int LineAt(std::size_t at) const {
        int line = 1;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) line += text_[i] == '\n';
        return line;
    }

    // "damaged file: expected …, at line 3, column 14": where an editor puts the cursor.
    bool Fail(const std::string& what) {
        // The first fault wins: a later call leaves the message and line alone. The constant false
        // result lets a caller write return Fail(...).
        if (!error_.empty())
            return false;
        int line = 1;
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                lineStart = i + 1;
            }
        }
        errorLine_ = line;
        error_ = "damaged file: expected " + what + " at line " + std::to_string(line) + ", column " +
                 std::to_string(at_ - lineStart + 1);
        return false;
    }

    // Skips blanks before the test, so a fault is reported at the character that was found and not
    // at the blanks in front of it.
    bool Expect(char c, const char* what) {
        SkipBlanks();
        if (Peek() != c)
            return Fail(what);
        ++at_;
        return true;
    }

    bool Colon() { return Expect(':', "a colon after the name"); }

    bool End() {
        SkipBlanks();
        if (at_ != text_.size())
            return Fail("nothing after the object's closing }");
        return true;
    }

    // Encodes one code point in one to four bytes: the lead byte holds the top bits, each
    // following byte six more. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The caller
    // has already joined or refused surrogates.
    static void AppendUtf8(std::string* out, std::uint32_t c) {
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | c >> 6));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | c >> 12));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | c >> 18));
            out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    bool ReadHex4(std::uint32_t* value) {
        *value = 0;
        // at_ moves with the loop, so on a bad digit it still points at that character, and that
        // is the column Fail reports.
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = Peek();
            const int digit = IsDigit(c)               ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0)
                return Fail("four hex digits after \\u");
            *value = *value << 4 | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Called with at_ on the opening quote; on success at_ is just behind the closing one. The
    // decoded text is appended to out, which may hold a partial text after a failure.
    bool ReadString(std::string* out) {
        ++at_;  // the opening quote
        while (true) {
            if (at_ >= text_.size())
                return Fail("the closing quote of a text");
            const char c = text_[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            // The cast matters: where char is signed, the bytes of a UTF-8 sequence are negative
            // and would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return Fail("no control character inside a text (write \\n, \\t or \\u00XX)");
            if (c != '\\') {
                out->push_back(c);
                ++at_;
                continue;
            }
            ++at_;
            const char e = Peek();
            ++at_;
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out->push_back(e);
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'n':
                    out->push_back('\n');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'u': {
                    std::uint32_t c1 = 0;
                    if (!ReadHex4(&c1))
                        return false;
                    // A character past U+FFFF is written as two escapes. D83D then DE00 gives
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A first half without its second,
                    // or a second half on its own, stands for no character and is refused.
                    if (c1 >= 0xD800 && c1 < 0xDC00) {
                        std::uint32_t c2 = 0;
                        if (text_.substr(at_, 2) != "\\u")
                            return Fail("the second half of a surrogate pair");
                        at_ += 2;
                        if (!ReadHex4(&c2))
                            return false;
                        if (c2 < 0xDC00 || c2 >= 0xE000)
                            return Fail("the second half of a surrogate pair");
                        c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                    } else if (c1 >= 0xDC00 && c1 < 0xE000) {
                        return Fail("a character, not half a surrogate pair");
                    }
                    AppendUtf8(out, c1);
                    break;
                }
                default:
                    // Steps back onto the character after the backslash, so the reported column is
                    // that of the bad escape. When the text ends after the backslash this also
                    // brings at_ back to the end.
                    --at_;
                    return Fail("an escape: \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\uXXXX");
            }
        }
    }

    // The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, kept as written.
    bool ReadNumberText(std::string* out) {
        // The text is only checked and copied, not converted, so 1.50 keeps its last zero for the
        // parameter that uses it.
        const std::size_t start = at_;
        if (Peek() == '-')
            ++at_;
        if (Peek() == '0') {
            ++at_;
        } else if (IsDigit(Peek())) {
            while (IsDigit(Peek())) ++at_;
        } else {
            return Fail("a digit");
        }
        if (Peek() == '.') {
            ++at_;
            if (!IsDigit(Peek()))
                return Fail("a digit after the decimal point");
            while (IsDigit(Peek())) ++at_;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-')
                ++at_;
            if (!IsDigit(Peek()))
                return Fail("a digit in the exponent");
            while (IsDigit(Peek())) ++at_;
        }
        // Only a single leading 0 can leave a digit here, because the other digit runs are read to
        // their end: in 007 the first 0 is taken and the next one is refused. Any other character
        // is left for the caller, which expects a comma or a closing bracket.
        if (IsDigit(Peek()))
            return Fail("no leading zero in a number");
        *out = std::string(text_.substr(start, at_ - start));
        return true;
    }

    // Calls itself for nested values with depth one higher, starting from 1 for a top-level
    // member. The limit bounds the recursion, so a file of many thousand opening brackets ends in
    // a message and not in an exhausted stack.
    bool ReadValue(Value* value, int depth) {
        if (depth > MaxDepth)
            return Fail("fewer nested arrays and objects");
        SkipBlanks();
        const char c = Peek();
        if (c == '"') {
            value->kind = Kind::String;
            return ReadString(&value->text);
        }
        if (c == '-' || IsDigit(c)) {
            value->kind = Kind::Number;
            return ReadNumberText(&value->text);
        }
        // Only the beginning is compared, so truex passes as true here and then fails on the x,
        // where a comma or a closing bracket is due.
        for (const std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(at_, literal.size()) == literal) {
                value->kind = Kind::Literal;
                value->text = std::string(literal);
                at_ += literal.size();
                return true;
            }
        }
        if (c == '[') {
            value->kind = Kind::Array;
            ++at_;
            SkipBlanks();
            if (Peek() == ']') {
                ++at_;
                return true;
            }
            while (true) {
                Value element;
                if (!ReadValue(&element, depth + 1))
                    return false;
                // One element of another kind makes this false for good; ReadParameterFile uses it
                // to accept a comment given as a list of texts.
                value->allStrings = value->allStrings && element.kind == Kind::String;
                SkipBlanks();
                if (Peek() == ',') {
                    ++at_;
                    continue;
                }
                return Expect(']', "a comma or the array's closing ]");
            }
        }
        if (c == '{') {
            value->kind = Kind::Object;
            ++at_;
            SkipBlanks();
            if (Peek() == '}') {
                ++at_;
                return true;
            }
            while (true) {
                SkipBlanks();
                // Names and values inside a nested object are read only to check the grammar; both
                // are dropped at the end of each round.
                std::string key;
                Value member;
                if (Peek() != '"')
                    return Fail("a name in quotes");
                if (!ReadString(&key) || !Colon() || !ReadValue(&member, depth + 1))
                    return false;
                SkipBlanks();
                if (Peek() == ',') {
                    ++at_;
                    continue;
                }
                return Expect('}', "a comma or the object's closing }");
            }
        }
        return Fail("a value: a number, a text in quotes, true, false, null, [ or {");
    }

    std::string_view text_;
    std::size_t at_ = 0;
    // Empty as long as nothing went wrong; Fail relies on that to recognise the first fault.
    std::string error_;
    int errorLine_ = 0;
};

// Keys a file may hold besides the parameters: the schema an editor checks the file against, and a note
// of the person who keeps it.
constexpr std::string_view SchemaKey = "$schema";
constexpr std::string_view CommentKey = "comment";
// What the file makes of a unit, for the records; no part of the module's registers.
constexpr std::string_view PartNumberKey = "part_number";
constexpr std::string_view RevisionKey = "revision";

// A refusal that names the member's key and its line, for a reader that points at both.
ParameterFile::Fault Refused(const Reader::Member& member, std::string error) {
    return {std::move(error), member.key, member.line};
}

}  // namespace

// Works in two stages. A text that is not well-formed gives a single fault without a key and no
// values at all. Otherwise each member is judged on its own, so the caller learns of every refused
// member at once, with error, key and line repeating the first. Each message begins with source.
ParameterFile ReadParameterFile(std::string_view contents, std::string_view source) {
    const std::string where = std::string(source) + ": ";
    Reader reader(contents);
    std::vector<Reader::Member> members;
    if (!reader.ReadObject(&members)) {
        ParameterFile damaged{{}, where + reader.Error(), {}, reader.ErrorLine(), {}};
        damaged.faults.push_back({damaged.error, {}, damaged.line});
        return damaged;
    }
    ParameterFile file;
    const auto check = [&](std::size_t i) -> std::optional<ParameterFile::Fault> {
        const std::string& key = members[i].key;
        const Value& value = members[i].value;
        // Looks only at earlier members, so the first of two equal keys is judged by its value and
        // the later one takes the fault. It stands before the special keys, so a repeated comment
        // is refused as well.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].key == key)
                return Refused(members[i], where + JsonString(key) + " is given twice");
        }
        if (key == SchemaKey) {
            if (value.kind != Kind::String)
                return Refused(members[i], where + "$schema: must be the schema's address in quotes");
            return std::nullopt;
        }
        if (key == CommentKey) {
            if (value.kind != Kind::String && !(value.kind == Kind::Array && value.allStrings))
                return Refused(members[i], where + "comment: must be a text in quotes, or a list of them");
            return std::nullopt;
        }
        if (key == PartNumberKey || key == RevisionKey) {
            if (value.kind != Kind::String || value.text.empty())
                return Refused(members[i], where + key + ": must be a text in quotes, not empty");
            return std::nullopt;
        }
        if (!IsParameterName(key))
            return Refused(members[i],
                           where + "unknown parameter " + JsonString(key) + " (the names are " + NameList() +
                               "; besides them a file may hold $schema, comment, part_number and revision)");
        // A number and a text are treated alike from here on, since both carry their characters in
        // text: 12.5 and "12.5" give the same value. For true, false and null the message shows
        // the word itself.
        if (value.kind != Kind::String && value.kind != Kind::Number)
            return Refused(members[i],
                           where + key + ": " + value.text +
                               (value.kind == Kind::Literal ? "" : "an array or an object") +
                               " is no value: write a number (12.5) or a text in quotes (\"12.5\")");
        if (auto refusal = RefuseValue(key, value.text))
            return Refused(members[i], where + *refusal);
        return std::nullopt;
    };
    std::vector<bool> faulted(members.size(), false);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (auto fault = check(i)) {
            file.faults.push_back(std::move(*fault));
            faulted[i] = true;
        }
    }
    const bool refused = !file.faults.empty();
    if (refused) {
        const ParameterFile::Fault& first = file.faults.front();
        file.error = first.error;
        file.key = first.key;
        file.line = first.line;
    }
    // In parameter order, as the rest of sgctl lists them.
    Assignments& taken = refused ? file.unrefused : file.values;
    std::vector<int>& lines = refused ? file.unrefusedLines : file.lines;
    for (const std::string_view name : ParameterNames) {
        // Each name matches at most one member that is not faulted, because a repeated key is
        // always faulted. Values and line numbers are pushed together and so stay in step by
        // index.
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Reader::Member& member = members[i];
            if (member.key == name && !faulted[i]) {
                taken.emplace_back(member.key, member.value.text);
                lines.push_back(member.line);
            }
        }
    }
    return file;
}

// Gives the part number and revision only when the whole file is accepted; one refused parameter
// leaves both empty. A key the file does not hold leaves its text empty too.
PartOfFile ReadPartOfFile(std::string_view contents) {
    PartOfFile part;
    if (!ReadParameterFile(contents, {}).error.empty())
        return part;
    Reader reader(contents);
    std::vector<Reader::Member> members;
    // The result needs no test: the same bytes were read without an error just above.
    reader.ReadObject(&members);
    for (const Reader::Member& member : members) {
        if (member.key == PartNumberKey)
            part.partNumber = member.value.text;
        else if (member.key == RevisionKey)
            part.revision = member.value.text;
    }
    return part;
}

// Writes the values in the order given and does not check names or values. The comma goes in front
// of every member but the first, since ReadObject refuses one before the closing brace. No values
// at all give an opening and a closing brace on two lines.
std::string WriteParameterFile(const Assignments& values) {
    // One member to a line, as a person edits it and a version-control diff shows it; texts, so that the
    // digits are kept exactly as the panel shows them.
    std::string out = "{";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += std::string(i == 0 ? "\n  " : ",\n  ") + JsonString(values[i].first) + ": " +
               JsonString(values[i].second);
    return out + "\n}\n";
}

Comparison CompareWithModule(const PanelFields& module, const Assignments& file) {
    Comparison out;
    // The file's values are laid over the module's, so that NormaliseFields sees a complete set
    // even when the file names only a few parameters.
    PanelFields given = module;
    for (const auto& [name, value] : file) {
        if (const auto field = FieldOfName(name))
            given[*field] = value;
        else if (name == "baud")
            given.baud = value;
    }
    const NormaliseResult tidied = NormaliseFields(given);
    // When the values cannot be tidied, the comparison goes on with them as the file wrote them.
    out.wanted = tidied.failed ? given : tidied.fields;
    // Sorts each parameter but output into one of three lists: leftOut when the file does not name
    // it, otherwise agree or differ. A difference carries the tidied text, which need not be the
    // spelling in the file.
    for (const std::string_view name : ParameterNames) {
        if (name == "output")
            continue;
        const auto named =
            std::find_if(file.begin(), file.end(), [&](const auto& member) { return member.first == name; });
        if (named == file.end()) {
            out.leftOut.emplace_back(name);
            continue;
        }
        const auto field = FieldOfName(name);
        const std::string& held = field ? module[*field] : module.baud;
        const std::string& wanted = field ? out.wanted[*field] : out.wanted.baud;
        // Panel fields are compared by value, so 5.0 and 5.00 agree; baud is compared as text,
        // because it may be a code:N form and not a number.
        if (field ? SameNumber(held, wanted) : held == wanted)
            out.agree.emplace_back(name);
        else
            out.differ.push_back({std::string(name), held, wanted});
    }
    return out;
}

}  // namespace sgpanel
