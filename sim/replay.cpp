#include "replay.h"

#include <algorithm>
#include <fstream>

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

std::optional<std::string> JsonStringField(std::string_view line, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    std::size_t at = 0;
    while ((at = line.find(quoted, at)) != std::string_view::npos) {
        std::size_t i = at + quoted.size();
        while (i < line.size() && Blank(line[i])) {
            ++i;
        }
        // A string value that merely contains the key's text is not the key.
        if (i >= line.size() || line[i] != ':') {
            at = i;
            continue;
        }
        ++i;
        while (i < line.size() && Blank(line[i])) {
            ++i;
        }
        if (i >= line.size() || line[i] != '"') {
            return std::nullopt;
        }
        std::string value;
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                ++i;
            }
            value += line[i];
        }
        if (i >= line.size()) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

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

std::optional<std::vector<Recorded>> ReadTrafficLog(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return std::nullopt;
    }
    std::vector<Recorded> records;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (std::all_of(line.begin(), line.end(), Blank)) {
            continue;
        }
        const auto sentText = JsonStringField(line, "sent");
        const auto sent = sentText ? BytesOfHex(*sentText) : std::nullopt;
        // Silence is recorded as an empty text or as null: both replay as no answer.
        const auto receivedText = JsonStringField(line, "received").value_or("");
        const auto received = BytesOfHex(receivedText);
        if (!sent || sent->empty() || !received) {
            *error = path + ":" + std::to_string(number) + ": not an exchange of a traffic log";
            return std::nullopt;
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
