// Parameter files are kept by people: edited by hand, checked into version control, used on a line for
// months. So the reader is strict where a slip would pass unnoticed (a misspelt name, a name given
// twice) and takes a number as it is written, never through a binary floating-point value: 1.005 must
// stay 1.005, as the panel's own rounding of that text depends on every digit.

#include <cstdint>
#include <string>

#include <QFile>

#include "cli/parameters.h"
#include "cli/shown.h"

namespace sgctl {

namespace {

// A file nests no deeper than a comment's array; anything far deeper is no parameter file.
constexpr int MaxDepth = 32;

// Literal stands for true, false and null together; which of them it was is told only by
// Value::text.
enum class Kind { String, Number, Literal, Array, Object };

// What is kept of a parsed value. For an array or an object, text stays empty, as the elements are
// checked and dropped, so a message about one has to describe it in words.
struct Value {
    Kind kind = Kind::Literal;
    std::string text;        // a string's decoded text, a number's literal text, true/false/null as written
    // Starts true and is only ever lowered, so an empty array counts as a list of strings. It
    // looks at direct elements alone: a nested array makes it false, whatever that array holds.
    bool allStrings = true;  // an array: every element a string
};

// A JSON text (RFC 8259) read from its bytes. Only the top-level object's members are kept; nested
// values are checked and passed over.
class Reader {
public:
    // The reader holds a view, not a copy: the bytes behind text must outlive it.
    explicit Reader(std::string_view text) : text_(text) {}

    struct Member {
        std::string key;
        Value value;
    };

    // The top-level object's members in the order written; false with Error() set on the first fault.
    bool ReadObject(std::vector<Member>* members) {
        // A byte-order mark, as some Windows editors write one.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF")
            at_ = 3;
        SkipBlanks();
        if (at_ < text_.size() && text_[at_] != '{') {
            // A text that starts like some other JSON value gets a message on what a parameter
            // file is. Anything else, an empty file included, falls through to Expect and is
            // reported as damage with its position.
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
        if (Peek() == '}') {
            ++at_;
            return End();
        }
        // After a comma the loop demands another name in quotes, so a comma before the closing }
        // is refused.
        while (true) {
            SkipBlanks();
            Member member;
            if (Peek() != '"')
                return Fail("a name in quotes");
            if (!ReadString(&member.key) || !Colon())
                return false;
            // A top-level member's value counts as depth 1; ReadValue adds one for each array or
            // object it enters.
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

private:
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Gives '\0' at the end of the text, so callers can test the next character without a bounds
    // check. A real NUL byte looks the same, which is why End and ReadString compare at_ with the
    // size instead.
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void SkipBlanks() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // "damaged file: expected …, at line 3, column 14": where an editor puts the cursor.
    bool Fail(const std::string& what) {
        // The first fault wins: a later call while the error is passed up cannot overwrite its
        // position.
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
        error_ = "damaged file: expected " + what + " at line " + std::to_string(line) + ", column " +
                 std::to_string(at_ - lineStart + 1);
        // Always false, so that a caller can report and give up in one return statement.
        return false;
    }

    // Skips blanks before looking, so the position in a message is that of the unexpected
    // character and not of the blanks before it.
    bool Expect(char c, const char* what) {
        SkipBlanks();
        if (Peek() != c)
            return Fail(what);
        ++at_;
        return true;
    }

    bool Colon() { return Expect(':', "a colon after the name"); }

    // Only blanks may follow the closing }. A second object or stray text behind it fails the
    // whole file instead of being ignored.
    bool End() {
        SkipBlanks();
        if (at_ != text_.size())
            return Fail("nothing after the object's closing }");
        return true;
    }

    // Writes one code point as one to four UTF-8 bytes: the lead byte holds the length mark and
    // the top bits, each further byte six bits under 0x80. U+00E9 becomes 0xC0 | 3 = 0xC3, then
    // 0x80 | 0x29 = 0xA9. ReadString refuses lone surrogates before they get here.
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

    // Takes exactly four digits, so a fifth belongs to the text that follows. at_ moves with each
    // digit, which leaves a failure pointing at the first character that is not one.
    bool ReadHex4(std::uint32_t* value) {
        *value = 0;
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

    // Called with at_ on the opening quote, which the callers have checked. Appends the decoded
    // text to out and leaves at_ behind the closing quote; on failure out may hold part of the
    // text.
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
            // The cast matters where char is signed: without it the bytes of a UTF-8 sequence,
            // 0x80 and up, would be negative and be refused as control characters.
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
                    // Characters above U+FFFF are written as two escapes, a high half and then a
                    // low half, and only the pair means anything. A high half without a low half
                    // right behind it is refused.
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
                    // Steps back so that the message points at the character after the backslash.
                    // If the text ends there, this also brings at_ back to the end, after the
                    // increment above took it one past.
                    --at_;
                    return Fail("an escape: \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\uXXXX");
            }
        }
    }

    // The JSON number grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, kept as written.
    bool ReadNumberText(std::string* out) {
        // Remembered so that the number can be cut out of the text as it stands: 1.50 stays "1.50"
        // and 1e3 stays "1e3".
        const std::size_t start = at_;
        if (Peek() == '-')
            ++at_;
        // A leading 0 is taken alone. In 012 the 1 is then still unread, and the last check of
        // this method reports it as a leading zero.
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
        if (IsDigit(Peek()))
            return Fail("no leading zero in a number");
        *out = std::string(text_.substr(start, at_ - start));
        return true;
    }

    // Reads one value of any kind and leaves at_ right behind it. Arrays and objects call back
    // into it, and the depth check at the top bounds that recursion, so a long run of [ cannot
    // exhaust the stack.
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
        // Compares only the literal's own length. In trueish the word true is taken here, and the
        // caller then fails on the i, where it expects a comma or a closing bracket.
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
                // The element itself is dropped after this; its kind is all that the array
                // remembers.
                value->allStrings = value->allStrings && element.kind == Kind::String;
                SkipBlanks();
                if (Peek() == ',') {
                    ++at_;
                    continue;
                }
                return Expect(']', "a comma or the array's closing ]");
            }
        }
        // An object passes here if its syntax is right, though ReadParameterFile takes none as a
        // value. Its names are not compared with each other, only those of the top level are.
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
    // Offset of the next unread byte. It moves forward only, apart from the one step back in
    // ReadString.
    std::size_t at_ = 0;
    std::string error_;
};

// Keys a file may hold besides the parameters: the schema an editor checks the file against, and a note
// of the person who keeps it.
constexpr std::string_view SchemaKey = "$schema";
constexpr std::string_view CommentKey = "comment";

}  // namespace

// Parses the whole text first, then checks the members in the order written and stops at the first
// refusal. A failure returns no values at all, only a message that starts with source, so a caller
// never gets half a file.
ParameterFile ReadParameterFile(std::string_view contents, std::string_view source) {
    const std::string where = std::string(source) + ": ";
    Reader reader(contents);
    std::vector<Reader::Member> members;
    if (!reader.ReadObject(&members))
        return {{}, where + reader.Error()};
    ParameterFile file;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string& key = members[i].key;
        const Value& value = members[i].value;
        // Done before the key is looked at, so a second $schema or comment is refused as well.
        // Comparing with all earlier members is quadratic, which the short list of allowed names
        // keeps small for a good file.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].key == key)
                return {{}, where + JsonString(key) + " is given twice"};
        }
        if (key == SchemaKey) {
            if (value.kind != Kind::String)
                return {{}, where + "$schema: must be the schema's address in quotes"};
            continue;
        }
        if (key == CommentKey) {
            // An array passes only if every element is a string; the empty array passes too.
            if (value.kind != Kind::String && !(value.kind == Kind::Array && value.allStrings))
                return {{}, where + "comment: must be a text in quotes, or a list of them"};
            continue;
        }
        if (!IsParameterName(key))
            return {{},
                    where + "unknown parameter " + JsonString(key) +
                        " (the names are pwm-volt, pwm-freq, pwm-duty, pulse-dt, pulse-ht, pulse-lt, "
                        "pulse-num, volt-source, curr-source, work-mode, sine-freq, baud, output; besides "
                        "them a file may hold $schema and comment)"};
        // A number and a text in quotes are treated alike from here on: 12.5 and "12.5" both hand
        // the text 12.5 to RefuseValue. A literal is named in the message by its own text, true
        // for instance; arrays and objects have none.
        if (value.kind != Kind::String && value.kind != Kind::Number)
            return {{},
                    where + key + ": " + value.text +
                        (value.kind == Kind::Literal ? "" : "an array or an object") +
                        " is no value: write a number (12.5) or a text in quotes (\"12.5\")"};
        if (auto refusal = RefuseValue(key, value.text))
            return {{}, where + *refusal};
    }
    // In parameter order, as the rest of sgctl lists them.
    for (const std::string_view name : ParameterNames) {
        // Names are unique by now, so at most one member matches each parameter. Parameters that
        // the file leaves out are left out of values too, and $schema and comment match no name
        // here.
        for (const Reader::Member& member : members) {
            if (member.key == name)
                file.values.emplace_back(member.key, member.value.text);
        }
    }
    return file;
}

ParameterFile LoadParameterFile(const QString& path) {
    QFile in;
    // The comma expression sets the name before the file is opened. For "-" no name is set, and
    // messages show the dash as the source.
    const bool opened = path == QLatin1String("-") ? in.open(stdin, QIODevice::ReadOnly)
                                                   : (in.setFileName(path), in.open(QIODevice::ReadOnly));
    const std::string where = Shown(path.toStdString());
    if (!opened)
        return {{}, where + ": " + in.errorString().toStdString()};
    // Asks for one byte more than allowed: getting it proves that the input is too large without
    // reading all of it, which also bounds an endless standard input.
    const QByteArray contents = in.read(MaxParameterFileBytes + 1);
    if (contents.size() > MaxParameterFileBytes)
        return {{}, where + ": too large for a parameter file"};
    return ReadParameterFile(
        std::string_view(contents.constData(), static_cast<std::size_t>(contents.size())), where);
}

}  // namespace sgctl
