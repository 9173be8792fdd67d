#include "base/json.h"

#include <limits>
#include <sstream>

namespace base {

std::string dumpJson(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string dumpJson(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

Result<json> parseFirstJson(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return fail(e.what(), ErrKind::Decode);
  }
}

Result<json> parseJson(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("JSON 格式错误", ErrKind::Decode);
  return j;
}

namespace {
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

bool take(const json& obj, std::string_view key, std::string& out) {
  const json* m = member(obj, key);
  if (!m || !m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

bool take(const json& obj, std::string_view key, bool& out) {
  const json* m = member(obj, key);
  if (!m || !m->is_boolean()) return false;
  out = m->get<bool>();
  return true;
}

bool take(const json& obj, std::string_view key, std::int64_t& out) {
  const json* m = member(obj, key);
  if (!m) return false;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (m->is_number_integer()) {
    out = m->get<std::int64_t>();
    return true;
  }
  return false;
}

bool take(const json& obj, std::string_view key, double& out) {
  const json* m = member(obj, key);
  if (!m || !m->is_number()) return false;
  out = m->get<double>();
  return true;
}

bool take(const json& obj, std::string_view key, std::vector<std::string>& out) {
  const json* m = member(obj, key);
  if (!m || !m->is_array()) return false;
  out.clear();
  for (const auto& e : *m)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return true;
}

}  // namespace base
