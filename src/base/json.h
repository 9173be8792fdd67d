// JSON helpers over nlohmann/json.
//
// Bodies built from maps use `json` (keys sorted); record bodies use
// `ordered_json` (field order). Always serialise through dumpJson: the
// library's default dump throws on invalid UTF-8, ours replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text, invalid UTF-8 replaced by U+FFFD. Never throws.
std::string dumpJson(const json& j);
std::string dumpJson(const ordered_json& j);

// Decodes the first JSON value of `text`; what follows it is ignored.
Result<json> parseFirstJson(std::string_view text);
// Decodes `text` as exactly one JSON value.
Result<json> parseJson(std::string_view text);

// Lenient member access: assigns obj[key] to `out` only when the member exists
// and has the right type; otherwise `out` keeps its value. Returns whether it
// assigned. Integers accept any JSON integer that fits.
bool take(const json& obj, std::string_view key, std::string& out);
bool take(const json& obj, std::string_view key, bool& out);
bool take(const json& obj, std::string_view key, std::int64_t& out);
bool take(const json& obj, std::string_view key, double& out);
// An array of strings; elements of another type are skipped.
bool take(const json& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace base
