// sgctl's parameter files: whatever bytes a file holds, read as verify, set and provision read them.
//
// Input: the file's bytes.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/parameters.h"
#include "fuzz_check.h"

namespace {

using sgpanel::fuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view contents(reinterpret_cast<const char*>(data), size);
    const sgctl::ParameterFile file = sgctl::ReadParameterFile(contents, "f.json");
    if (!file.error.empty()) {
        Require(file.values.empty(), "a refused file gives no values");
        Require(file.error.rfind("f.json: ", 0) == 0, "a refusal names the file");
        return 0;
    }
    // What is taken: parameter names, each once and in parameter order, each value one RefuseValue takes.
    std::size_t next = 0;
    for (const auto& [name, value] : file.values) {
        const auto at = std::find(sgctl::ParameterNames.begin() + static_cast<std::ptrdiff_t>(next),
                                  sgctl::ParameterNames.end(), name);
        Require(at != sgctl::ParameterNames.end(), "a name taken once, in parameter order");
        next = static_cast<std::size_t>(at - sgctl::ParameterNames.begin()) + 1;
        Require(!sgctl::RefuseValue(name, value), "every value taken is one a NAME=VALUE would be");
    }
    // Written back as texts, as read --json writes them, the file reads the same.
    std::string again = "{";
    for (const auto& [name, value] : file.values)
        again += (again.size() > 1 ? "," : "") + sgctl::JsonString(name) + ":" + sgctl::JsonString(value);
    again += "}";
    const sgctl::ParameterFile reread = sgctl::ReadParameterFile(again, "f.json");
    Require(reread.error.empty() && reread.values == file.values, "the values written as texts read back");
    return 0;
}
