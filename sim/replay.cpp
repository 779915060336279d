#include "replay.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "files/safe_open.h"

namespace sgsim {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool Blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BytesOfHex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (Blank(text[i])) {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) {
            return std::nullopt;
        }
        const int hi = HexValue(text[i]);
        const int lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return bytes;
}

namespace {

// One line of a traffic log, read as the JSON object it must be: a flat object whose values are strings,
// numbers, true, false or null. Each key with its value as text; a null is kept as no value. No value at
// all for anything else, a line cut short or damaged in the middle included, so that such a line is never
// played as an exchange it does not hold whole.
using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;

class FlatObject {
public:
    explicit FlatObject(std::string_view text) : text_(text) {}

    std::optional<Fields> Parse() {
        Fields fields;
        Skip();
        if (!Take('{')) {
            return std::nullopt;
        }
        Skip();
        if (!Take('}')) {
            do {
                Skip();
                auto key = String();
                Skip();
                if (!key || !Take(':')) {
                    return std::nullopt;
                }
                Skip();
                std::optional<std::string> value;
                if (Peek() == '"') {
                    value = String();
                    if (!value) {
                        return std::nullopt;
                    }
                } else if (!Word("null")) {
                    value = Scalar();
                    if (!value) {
                        return std::nullopt;
                    }
                }
                fields.emplace_back(std::move(*key), std::move(value));
                Skip();
            } while (Take(','));
            if (!Take('}')) {
                return std::nullopt;
            }
        }
        Skip();
        if (at_ != text_.size()) {
            return std::nullopt;
        }
        return fields;
    }

private:
    char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool Take(char c) {
        if (Peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }
    void Skip() {
        while (at_ < text_.size() && Blank(text_[at_])) {
            ++at_;
        }
    }
    bool Word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    // A string with its escapes; the hex texts of a log hold none, and \uXXXX is kept as it is written.
    std::optional<std::string> String() {
        if (!Take('"')) {
            return std::nullopt;
        }
        std::string value;
        while (at_ < text_.size() && text_[at_] != '"') {
            const char c = text_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    return std::nullopt;
                }
                value += text_[at_++];
                continue;
            }
            value += c;
        }
        if (!Take('"')) {
            return std::nullopt;
        }
        return value;
    }
    // A number, true or false, as written.
    std::optional<std::string> Scalar() {
        if (Word("true")) {
            return "true";
        }
        if (Word("false")) {
            return "false";
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) ||
                                      std::string_view("+-.eE").find(text_[at_]) != std::string_view::npos)) {
            ++at_;
        }
        if (at_ == start) {
            return std::nullopt;
        }
        return std::string(text_.substr(start, at_ - start));
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

const std::optional<std::string>* Field(const Fields& fields, std::string_view key) {
    for (const auto& [name, value] : fields) {
        if (name == key) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::vector<Recorded>> ReadTrafficLog(const std::string& path, std::string* error) {
    // By the programs' one opening rule: a FIFO at the name would hang the start until someone wrote to
    // it, a device (a link to /dev/zero) would be read without end, and a link another user planted is
    // not followed to a file of root's.
    sgpanel::SafeFile file = sgpanel::OpenForReading(QString::fromLocal8Bit(path.c_str()));
    if (!file.Opened()) {
        *error =
            path + ": " +
            (file.missing ? std::string(std::strerror(ENOENT)) : file.refusal.toLocal8Bit().toStdString());
        return std::nullopt;
    }
    std::string text;
    for (char buffer[65536];;) {
        const ssize_t n = ::read(file.fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream in(std::move(text));
    std::vector<Recorded> records;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (std::all_of(line.begin(), line.end(), Blank)) {
            continue;
        }
        const auto refuse = [&](const std::string& why) {
            *error = path + ":" + std::to_string(number) + ": not an exchange of a traffic log (" + why + ")";
            return std::nullopt;
        };
        const auto fields = FlatObject(line).Parse();
        if (!fields) {
            return refuse("not one whole JSON object: the line is damaged or cut short");
        }
        const auto* sentText = Field(*fields, "sent");
        const auto sent = sentText && *sentText ? BytesOfHex(**sentText) : std::nullopt;
        if (!sent || sent->empty()) {
            return refuse("no request in \"sent\"");
        }
        // Silence is recorded as an empty text or as null: both replay as no answer. A record without the
        // key, or with a text that is no whole bytes, is not one to play.
        const auto* receivedText = Field(*fields, "received");
        const auto received = receivedText ? BytesOfHex(receivedText->value_or("")) : std::nullopt;
        if (!received) {
            return refuse("\"received\" is missing or holds no whole bytes");
        }
        records.push_back(Recorded{*sent, *received});
    }
    return records;
}

const Recorded* Replay::Answer(std::span<const std::uint8_t> request, std::size_t* index) {
    const Recorded* last = nullptr;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        if (!std::equal(request.begin(), request.end(), records_[i].sent.begin(), records_[i].sent.end())) {
            continue;
        }
        *index = i + 1;
        if (!used_[i]) {
            used_[i] = true;
            return &records_[i];
        }
        last = &records_[i];
    }
    if (last != nullptr) {
        *index = static_cast<std::size_t>(last - records_.data()) + 1;
    }
    return last;
}

}  // namespace sgsim
