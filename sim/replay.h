#pragma once

// A traffic log played back: each request the panel or sgctl recorded, with the bytes that came back for
// it, so that a line met in the field answers the same way at the desk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sgsim {

struct Recorded {
    std::vector<std::uint8_t> sent;
    std::vector<std::uint8_t> received;  // everything that came, an echo of the line included
};

// "01 03 1C": hex digit pairs, blanks between them ignored; no value for anything else.
std::optional<std::vector<std::uint8_t>> BytesOfHex(std::string_view text);

// Every exchange of the log, in its order; blank lines are passed over. No value (and the line number with
// the reason in `error`) for a line that is not one whole flat JSON object (a line damaged or cut short),
// holds no "sent" hex text, or has no "received" that is hex text of whole bytes, an empty text or null.
std::optional<std::vector<Recorded>> ReadTrafficLog(const std::string& path, std::string* error);

class Replay {
public:
    explicit Replay(std::vector<Recorded> records) : records_(std::move(records)), used_(records_.size()) {}

    // The record that answers `request`: the first of its records not yet played, so a sequence of the
    // same request plays as it was met; once all are played, the last one again. Null when the log holds
    // no such request. `index` is the record's line among the exchanges, from 1.
    const Recorded* Answer(std::span<const std::uint8_t> request, std::size_t* index);
    std::size_t Size() const { return records_.size(); }

private:
    std::vector<Recorded> records_;
    std::vector<bool> used_;
};

}  // namespace sgsim
