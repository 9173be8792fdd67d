#include "desk/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "base/paths.h"
#include "base/strings.h"

namespace desk {

namespace {

using base::json;
using base::ordered_json;

// Nesting beyond this is refused before anything recursive (dump, copy) can
// meet it; no configuration the cloud writes comes near it.
constexpr std::size_t kMaxDepth = kMaxJsonDepth;

// The vector under an ordered_json object.
using OrderedPairs = std::vector<std::pair<const std::string, ordered_json>>;

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimJson(std::string_view s) {
  while (!s.empty() && isJsonSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A validating reader over JSON text that keeps values as slices of the input,
// so raw members reach the PCs with their member order and spelling intact.
// Iterative, with a depth limit: hostile nesting cannot exhaust the stack.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;
  bool tooDeep = false;

  bool atEnd() const { return pos >= s.size(); }
  char peek() const { return pos < s.size() ? s[pos] : '\0'; }
  void ws() {
    while (pos < s.size() && isJsonSpace(s[pos])) ++pos;
  }

  bool hex4(std::uint32_t& out) {
    if (s.size() - pos < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(s[pos + i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    pos += 4;
    return true;
  }

  // A string token at pos; decoded into `out` when given. Surrogate escapes
  // must pair up, as the DOM parser demands.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++pos;
    while (pos < s.size()) {
      char c = s[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        ++pos;
        continue;
      }
      if (++pos >= s.size()) return false;
      char e = s[pos++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (s.substr(pos, 2) != "\\u") return false;
            pos += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendUtf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
    return false;
  }

  bool digits() {
    std::size_t b = pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    return pos > b;
  }

  bool number() {
    const std::size_t begin = pos;
    if (peek() == '-') ++pos;
    if (peek() == '0') {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos;
      if (peek() == '+' || peek() == '-') ++pos;
      if (!digits()) return false;
    }
    // The DOM parser refuses a number beyond a double's range; a slice taken
    // here must parse there too.
    const std::string text(s.substr(begin, pos - begin));
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }

  bool word(std::string_view w) {
    if (s.substr(pos, w.size()) != w) return false;
    pos += w.size();
    return true;
  }

  bool scalar() {
    switch (peek()) {
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return (peek() == '-' || isDigit(peek())) && number();
    }
  }

  // `"key":` with the white space around it; the key decoded into `out` when given.
  bool key(std::string* out) {
    ws();
    if (!string(out)) return false;
    ws();
    if (peek() != ':') return false;
    ++pos;
    return true;
  }

  // One complete value at pos (no leading white space skipped).
  bool value() {
    std::vector<char> open;  // the closing bracket of every container entered
    for (;;) {
      // A value is expected here.
      ws();
      char c = peek();
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxDepth) {
          tooDeep = true;
          return false;
        }
        ++pos;
        ws();
        char close = c == '{' ? '}' : ']';
        if (peek() != close) {
          open.push_back(close);
          if (c == '{' && !key(nullptr)) return false;
          continue;
        }
        ++pos;
      } else if (!scalar()) {
        return false;
      }
      // After a value: close what ends here, then go on with the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (peek() == open.back()) {
          ++pos;
          open.pop_back();
          continue;
        }
        if (peek() != ',') return false;
        ++pos;
        if (open.back() == '}' && !key(nullptr)) return false;
        break;
      }
    }
  }
};

struct Member {
  std::string key;
  std::string_view value;
};

// The members of the object at the start of `raw`, in order of first
// appearance, a repeated key replacing the earlier value in place. Input that
// ends before the closing brace gives what was read.
std::optional<std::vector<Member>> readObject(std::string_view raw) {
  Reader r{trimJson(raw)};
  if (r.peek() != '{') return std::nullopt;
  ++r.pos;
  std::vector<Member> out;
  std::unordered_map<std::string, std::size_t> index;
  for (bool first = true;; first = false) {
    r.ws();
    if (r.atEnd() || r.peek() == '}') return out;
    if (!first) {
      if (r.peek() != ',') return std::nullopt;
      ++r.pos;
      r.ws();
      if (r.atEnd()) return out;
    }
    std::string key;
    if (!r.key(&key)) return std::nullopt;
    r.ws();
    std::size_t begin = r.pos;
    if (!r.value()) return std::nullopt;
    std::string_view v = r.s.substr(begin, r.pos - begin);
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) {
      out.push_back({std::move(key), v});
    } else {
      out[it->second].value = v;
    }
  }
}

const Member* findMember(const std::vector<Member>& ms, std::string_view key) {
  for (const auto& m : ms)
    if (m.key == key) return &m;
  return nullptr;
}

// The elements of an array at the start of already validated text.
std::vector<std::string_view> readArray(std::string_view raw) {
  std::vector<std::string_view> out;
  Reader r{trimJson(raw)};
  if (r.peek() != '[') return out;
  ++r.pos;
  for (;;) {
    r.ws();
    if (r.atEnd() || r.peek() == ']') return out;
    if (!out.empty()) {
      if (r.peek() != ',') return out;
      ++r.pos;
      r.ws();
    }
    std::size_t begin = r.pos;
    if (!r.value()) return out;
    out.push_back(r.s.substr(begin, r.pos - begin));
  }
}

// Checks that `text` is exactly one JSON value; the error names where it broke.
base::Status validate(std::string_view text) {
  Reader r{text};
  r.ws();
  if (r.atEnd()) return base::fail("JSON 格式错误：内容为空", base::ErrKind::Decode);
  if (!r.value()) {
    if (r.tooDeep) return base::fail(fmt::format("JSON 嵌套超过 {} 层", kMaxDepth), base::ErrKind::Decode);
    return base::fail(fmt::format("JSON 格式错误（第 {} 字节）", r.pos + 1), base::ErrKind::Decode);
  }
  r.ws();
  if (!r.atEnd()) return base::fail(fmt::format("JSON 之后有多余内容（第 {} 字节）", r.pos + 1), base::ErrKind::Decode);
  return base::ok();
}

std::optional<std::string> decodeString(std::string_view raw) {
  Reader r{trimJson(raw)};
  std::string out;
  if (!r.string(&out) || !r.atEnd()) return std::nullopt;
  return out;
}

// Builds an ordered_json keeping member order; a repeated key replaces its
// earlier value in place. The library's own ordered parser looks keys up
// linearly, which a large object would turn quadratic. With `exact`, a
// number that is not an integer (or does not fit 64 bits) is kept as its
// text in a binary node, which JSON text never produces.
class OrderedBuilder {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;

  OrderedBuilder(ordered_json& root, const OrderedLimits& limits) : root_(root), limits_(limits) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t& text) {
    if (!limits_.exactNumbers) return put(v) != nullptr;
    return put(ordered_json::binary(ordered_json::binary_t::container_type(text.begin(), text.end()))) != nullptr;
  }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(ordered_json::object()); }
  bool start_array(std::size_t) { return open(ordered_json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    OrderedPairs& pairs = f.node->get_ref<ordered_json::object_t&>();
    auto [it, fresh] = f.index.try_emplace(k, pairs.size());
    if (fresh) pairs.emplace_back(k, nullptr);
    f.slot = &pairs[it->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    ordered_json* node;
    std::unordered_map<std::string, std::size_t> index;
    ordered_json* slot = nullptr;
  };

  ordered_json* put(ordered_json v) {
    if (++values_ > limits_.maxValues) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      auto& arr = f.node->get_ref<ordered_json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    if (!f.slot) return nullptr;
    *f.slot = std::move(v);
    ordered_json* at = f.slot;
    f.slot = nullptr;
    return at;
  }
  bool open(ordered_json v) {
    if (stack_.size() >= limits_.maxDepth) return false;
    ordered_json* node = put(std::move(v));
    if (!node) return false;
    stack_.push_back(Frame{node, {}, nullptr});
    return true;
  }
  bool close() {
    if (stack_.empty()) return false;
    stack_.pop_back();
    return true;
  }

  ordered_json& root_;
  OrderedLimits limits_;
  std::vector<Frame> stack_;
  std::size_t values_ = 0;
};

std::optional<ordered_json> rawToOrdered(std::string_view raw) { return parseOrdered(raw, {}); }

std::optional<std::int64_t> asInt(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

void takeIds(const json& obj, std::string_view key, std::vector<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const auto& e : *it)
    if (auto n = asInt(e)) out.push_back(*n);
}

template <class T, class F>
void takeRecords(const json& obj, std::string_view key, std::vector<T>& out, F parse) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return;
  for (const auto& e : *it)
    if (e.is_object()) out.push_back(parse(e));
}

template <class F>
auto takeRecord(const json& obj, std::string_view key, F parse) -> std::optional<decltype(parse(obj))> {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return std::nullopt;
  return parse(*it);
}

void takeOptBool(const json& obj, std::string_view key, std::optional<bool>& out) {
  bool b = false;
  if (base::take(obj, key, b)) out = b;
}

Group parseGroup(const json& j) {
  Group g;
  base::take(j, "id", g.id);
  base::take(j, "name", g.name);
  base::take(j, "scheme_id", g.schemeId);
  return g;
}

Scheme parseScheme(const json& j) {
  Scheme s;
  base::take(j, "id", s.id);
  base::take(j, "name", s.name);
  base::take(j, "mode", s.mode);
  base::take(j, "interval_sec", s.intervalSec);
  base::take(j, "fit", s.fit);
  takeIds(j, "items", s.items);
  return s;
}

Wallpaper parseWallpaper(const json& j) {
  Wallpaper w;
  base::take(j, "id", w.id);
  base::take(j, "name", w.name);
  base::take(j, "type", w.type);
  base::take(j, "url", w.url);
  base::take(j, "sha256", w.sha256);
  base::take(j, "size", w.size);
  base::take(j, "ext", w.ext);
  takeIds(j, "assets", w.assets);
  return w;
}

MachineCfg parseMachine(const json& j) {
  MachineCfg m;
  base::take(j, "mac", m.mac);
  base::take(j, "name", m.name);
  base::take(j, "group_id", m.groupId);
  return m;
}

Release parseRelease(const json& j) {
  Release r;
  base::take(j, "version", r.version);
  base::take(j, "url", r.url);
  base::take(j, "sha256", r.sha256);
  base::take(j, "size", r.size);
  return r;
}

WatchRule parseWatchRule(const json& j) {
  WatchRule w;
  base::take(j, "id", w.id);
  base::take(j, "match", w.match);
  base::take(j, "deep", w.deep);
  return w;
}

// The path of a URL (no scheme, host, query or fragment), percent-decoded;
// nullopt when the URL cannot be read.
std::optional<std::string> urlPath(std::string_view u) {
  for (char c : u)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  u = u.substr(0, u.find('#'));
  u = u.substr(0, u.find('?'));
  if (!u.empty() && isAsciiAlpha(u[0])) {
    std::size_t i = 1;
    while (i < u.size() && (isAsciiAlpha(u[i]) || isDigit(u[i]) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
    if (i < u.size() && u[i] == ':') {
      u.remove_prefix(i + 1);
      if (!u.starts_with('/')) return std::string();  // opaque, like mailto:x
    }
  }
  if (u.starts_with("//")) {
    std::size_t slash = u.find('/', 2);
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (u[i] != '%') {
      out += u[i];
      continue;
    }
    if (i + 2 >= u.size()) return std::nullopt;
    int hi = hexValue(u[i + 1]), lo = hexValue(u[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Builds the items of one configuration; the id lookups are indexed once so a
// long playlist of designs stays linear in the catalogue size.
class ItemMaker {
 public:
  ItemMaker(const Sync& s, std::string_view baseUrl) : sync_(s), baseUrl_(baseUrl) {}

  const Wallpaper* byId(std::int64_t id) {
    index();
    auto it = first_.find(id);
    return it == first_.end() ? nullptr : it->second;
  }

  std::optional<Item> make(const Wallpaper& w) {
    if (w.type == "url") {
      Item it;
      it.id = w.id;
      it.name = w.name;
      it.type = "url";
      it.url = w.url;
      return it;
    }
    if (w.type == "design") {
      if (!trimJson(w.design).starts_with('{')) return std::nullopt;
      Item it;
      it.id = w.id;
      it.name = w.name;
      it.type = "design";
      it.ext = "";
      it.design = w.design;
      it.hasAssets = true;
      std::unordered_map<std::string, std::size_t> at;
      index();
      for (std::int64_t id : w.assets) {
        auto found = firstMedia_.find(id);
        if (found == firstMedia_.end()) continue;
        auto asset = make(*found->second);
        if (!asset) continue;
        std::string key = std::to_string(id);
        auto [pos, fresh] = at.try_emplace(key, it.assets.size());
        if (fresh) {
          it.assets.emplace_back(std::move(key), std::move(*asset));
        } else {
          it.assets[pos->second].second = std::move(*asset);
        }
      }
      return it;
    }
    if (!isHex64(w.sha256)) return std::nullopt;
    Item it;
    it.id = w.id;
    it.name = w.name;
    it.type = w.type;
    it.sha256 = base::toLowerAscii(w.sha256);
    it.ext = wallpaperExt(w);
    it.size = w.size;
    it.url = std::string(baseUrl_) + "/lan/files/" + it.sha256 + "." + *it.ext;
    return it;
  }

 private:
  void index() {
    if (indexed_) return;
    indexed_ = true;
    for (const auto& w : sync_.wallpapers) {
      first_.try_emplace(w.id, &w);
      if (w.type != "design") firstMedia_.try_emplace(w.id, &w);
    }
  }

  const Sync& sync_;
  std::string_view baseUrl_;
  bool indexed_ = false;
  std::unordered_map<std::int64_t, const Wallpaper*> first_;
  std::unordered_map<std::int64_t, const Wallpaper*> firstMedia_;  // first non-design wallpaper per id
};

// A decimal integer as text: sign and digits without leading zeros; a text
// that is not one counts as zero. Compared without a width limit, so a huge
// part still orders correctly.
struct Decimal {
  bool negative = false;
  std::string_view digits;  // empty for zero
};

Decimal decimalOf(std::string_view s) {
  Decimal d;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    d.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  for (char c : s)
    if (!isDigit(c)) return {};
  while (!s.empty() && s[0] == '0') s.remove_prefix(1);
  if (s.empty()) return {};
  d.digits = s;
  return d;
}

int compareDecimal(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int mag = 0;
  if (a.digits.size() != b.digits.size()) {
    mag = a.digits.size() < b.digits.size() ? -1 : 1;
  } else {
    int c = a.digits.compare(b.digits);
    mag = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.negative ? -mag : mag;
}

}  // namespace

Cafe parseCafe(const json& j) {
  Cafe c;
  base::take(j, "id", c.id);
  base::take(j, "name", c.name);
  base::take(j, "expire_at", c.expireAt);
  base::take(j, "max_machines", c.maxMachines);
  base::take(j, "expired", c.expired);
  return c;
}

base::Result<Sync> parseSync(std::string_view raw) {
  // Invalid UTF-8 becomes U+FFFD, so every slice kept below is valid text.
  const std::string text = base::sanitizeUtf8(raw);
  if (auto ok = validate(text); !ok) return base::fail(ok.error());
  auto top = readObject(text);
  if (!top) return base::fail("配置不是 JSON 对象", base::ErrKind::Decode);
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail("JSON 格式错误", base::ErrKind::Decode);

  Sync s;
  base::take(doc, "config_version", s.configVersion);
  s.cafe = takeRecord(doc, "cafe", parseCafe);
  if (const Member* m = findMember(*top, "settings")) s.settingsRaw = std::string(m->value);
  takeRecords(doc, "groups", s.groups, parseGroup);
  base::take(doc, "default_group_id", s.defaultGroupId);
  takeRecords(doc, "schemes", s.schemes, parseScheme);
  takeRecords(doc, "machines", s.machines, parseMachine);
  s.clientRelease = takeRecord(doc, "client_release", parseRelease);

  // Wallpapers: typed members from the DOM, `design` as the slice of the text.
  const Member* wallMember = findMember(*top, "wallpapers");
  if (auto arrIt = doc.find("wallpapers"); wallMember && arrIt != doc.end() && arrIt->is_array()) {
    const json& arr = *arrIt;
    std::vector<std::string_view> rawItems = readArray(wallMember->value);
    for (std::size_t i = 0; i < arr.size() && i < rawItems.size(); ++i) {
      if (!arr[i].is_object()) continue;
      Wallpaper w = parseWallpaper(arr[i]);
      if (auto members = readObject(rawItems[i]))
        if (const Member* d = findMember(*members, "design"); d && d->value != "null") w.design = std::string(d->value);
      s.wallpapers.push_back(std::move(w));
    }
  }
  s.settings = parseSettings(s.settingsRaw);
  return s;
}

Settings parseSettings(std::string_view raw) {
  Settings s;
  const std::string text = base::sanitizeUtf8(raw);
  std::string_view t = trimJson(text);
  if (!t.starts_with('{') || !validate(t)) return s;
  json j = json::parse(t, nullptr, false);
  auto members = readObject(t);
  if (j.is_discarded() || !j.is_object() || !members) return s;

  base::take(j, "pause_on_fullscreen", s.pauseOnFullscreen);
  base::take(j, "muted", s.muted);
  base::take(j, "volume", s.volume);
  base::take(j, "show_clock", s.showClock);
  base::take(j, "overlay_text", s.overlayText);
  base::take(j, "show_cafe_name", s.showCafeName);
  base::take(j, "no_anim", s.noAnim);
  if (const Member* m = findMember(*members, "game_tuning"); m && m->value.starts_with('{'))
    s.gameTuning = std::string(m->value);
  if (const Member* m = findMember(*members, "shell"); m && m->value.starts_with('{')) s.shell = std::string(m->value);
  takeOptBool(j, "sec_log", s.secLog);
  if (auto it = j.find("watch"); it != j.end() && it->is_array()) {
    std::vector<WatchRule> rules;
    takeRecords(j, "watch", rules, parseWatchRule);
    s.watch = std::move(rules);
  }
  takeOptBool(j, "rec_log", s.recLog);
  takeOptBool(j, "desktop", s.desktop);
  return s;
}

const Group* groupOf(const Sync& s, std::string_view mac) {
  std::int64_t want = s.defaultGroupId;
  for (const auto& m : s.machines) {
    if (base::iequalsAscii(normalizeMac(m.mac), mac)) {
      if (m.groupId != 0) want = m.groupId;
      break;
    }
  }
  for (std::int64_t id : {want, s.defaultGroupId})
    for (const auto& g : s.groups)
      if (g.id == id) return &g;
  return s.groups.empty() ? nullptr : &s.groups.front();
}

const Scheme* schemeOf(const Sync& s, const Group* g) {
  if (g)
    for (const auto& sc : s.schemes)
      if (sc.id == g->schemeId) return &sc;
  return s.schemes.empty() ? nullptr : &s.schemes.front();
}

const Wallpaper* wallpaperById(const Sync& s, std::int64_t id) {
  for (const auto& w : s.wallpapers)
    if (w.id == id) return &w;
  return nullptr;
}

std::optional<Item> makeItem(const Wallpaper& w, std::string_view baseUrl, const Sync& s) {
  return ItemMaker(s, baseUrl).make(w);
}

std::string wallpaperExt(const Wallpaper& w) {
  std::string_view e = w.ext;
  if (e.starts_with('.')) e.remove_prefix(1);
  if (safeExt(e)) return base::toLowerAscii(e);
  if (auto path = urlPath(w.url)) {
    auto dot = path->rfind('.');
    if (dot != std::string::npos && path->find_first_of("/\\", dot) == std::string::npos) {
      std::string_view fromUrl = std::string_view(*path).substr(dot + 1);
      if (safeExt(fromUrl)) return base::toLowerAscii(fromUrl);
    }
  }
  return w.type == "video" ? "mp4" : "jpg";
}

std::filesystem::path wallpaperPath(const std::filesystem::path& cacheDir, const Wallpaper& w) {
  // The name comes from the cloud: only a real digest may become a file name.
  if (!isHex64(w.sha256)) return {};
  return cacheDir / base::u8path(base::toLowerAscii(w.sha256) + "." + wallpaperExt(w));
}

Settings settingsFor(const Group* g, const Settings& s) {
  Settings out = s;
  if (!out.gameTuning || !trimJson(*out.gameTuning).starts_with('{')) return out;
  auto pairs = deskObject(*out.gameTuning);
  if (!pairs) return out;
  ObjectPairs kept;
  std::optional<std::string> groupTiers;
  for (auto& [k, v] : *pairs) {
    if (k == "tier") continue;
    if (k == "group_tiers") {
      groupTiers = std::move(v);
      continue;
    }
    kept.emplace_back(std::move(k), std::move(v));
  }
  std::string tier = "auto";
  if (g && groupTiers) {
    if (auto tiers = deskObject(*groupTiers)) {
      const std::string key = std::to_string(g->id);
      for (const auto& [k, v] : *tiers) {
        if (k != key) continue;
        if (auto name = decodeString(v); name && !name->empty()) tier = *name;
        break;
      }
    }
  }
  kept.emplace_back("tier", base::dumpJson(ordered_json(tier)));
  out.gameTuning = deskObjectJSON(kept);
  return out;
}

Playlist playlistFor(const Sync& s, const Group* g, std::string_view baseUrl) {
  Playlist p;
  const Scheme* sc = schemeOf(s, g);
  if (!sc) return p;
  if (!sc->mode.empty()) p.mode = sc->mode;
  if (sc->intervalSec > 0) p.intervalSec = sc->intervalSec;
  if (!sc->fit.empty()) p.fit = sc->fit;
  ItemMaker maker(s, baseUrl);
  for (std::int64_t id : sc->items)
    if (const Wallpaper* w = maker.byId(id))
      if (auto it = maker.make(*w)) p.items.push_back(std::move(*it));
  return p;
}

ordered_json toJson(const Item& it) {
  ordered_json j = ordered_json::object();
  j["id"] = it.id;
  j["name"] = it.name;
  j["type"] = it.type;
  j["url"] = it.url;
  j["sha256"] = it.sha256;
  j["ext"] = it.ext ? ordered_json(*it.ext) : ordered_json(nullptr);
  j["size"] = it.size;
  if (!it.design.empty())
    if (auto d = rawToOrdered(it.design)) j["design"] = std::move(*d);
  if (it.hasAssets) {
    // Keys are unique as stored; appending directly avoids the ordered map's
    // linear lookup per key.
    ordered_json assets = ordered_json::object();
    OrderedPairs& pairs = assets.get_ref<ordered_json::object_t&>();
    for (const auto& [key, asset] : it.assets) pairs.emplace_back(key, toJson(asset));
    j["assets"] = std::move(assets);
  }
  return j;
}

ordered_json toJson(const Settings& s) {
  ordered_json j = ordered_json::object();
  j["pause_on_fullscreen"] = s.pauseOnFullscreen;
  j["muted"] = s.muted;
  j["volume"] = s.volume;
  j["show_clock"] = s.showClock;
  j["overlay_text"] = s.overlayText;
  j["show_cafe_name"] = s.showCafeName;
  j["no_anim"] = s.noAnim;
  if (s.gameTuning)
    if (auto v = rawToOrdered(*s.gameTuning)) j["game_tuning"] = std::move(*v);
  if (s.shell)
    if (auto v = rawToOrdered(*s.shell)) j["shell"] = std::move(*v);
  if (s.secLog) j["sec_log"] = *s.secLog;
  if (s.watch) {
    ordered_json rules = ordered_json::array();
    for (const auto& w : *s.watch) {
      ordered_json r = ordered_json::object();
      r["id"] = w.id;
      r["match"] = w.match;
      r["deep"] = w.deep;
      rules.push_back(std::move(r));
    }
    j["watch"] = std::move(rules);
  }
  if (s.recLog) j["rec_log"] = *s.recLog;
  if (s.desktop) j["desktop"] = *s.desktop;
  return j;
}

ordered_json toJson(const Playlist& p) {
  ordered_json j = ordered_json::object();
  j["mode"] = p.mode;
  j["interval_sec"] = p.intervalSec;
  j["fit"] = p.fit;
  ordered_json items = ordered_json::array();
  for (const auto& it : p.items) items.push_back(toJson(it));
  j["items"] = std::move(items);
  return j;
}

ordered_json toJson(const Cafe& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["expire_at"] = c.expireAt;
  j["max_machines"] = c.maxMachines;
  j["expired"] = c.expired;
  return j;
}

std::optional<ObjectPairs> deskObject(std::string_view raw) {
  auto members = readObject(raw);
  if (!members) return std::nullopt;
  ObjectPairs out;
  out.reserve(members->size());
  for (auto& m : *members) out.emplace_back(std::move(m.key), std::string(m.value));
  return out;
}

base::Status checkJson(std::string_view text) {
  return validate(text);
}

std::string deskObjectJSON(const ObjectPairs& pairs) {
  std::string out = "{";
  for (const auto& [k, v] : pairs) {
    if (out.size() > 1) out += ',';
    out += base::dumpJson(ordered_json(k));
    out += ':';
    out += v;
  }
  out += '}';
  return out;
}

std::optional<ordered_json> parseOrdered(std::string_view raw, const OrderedLimits& limits) {
  ordered_json out;
  OrderedBuilder b(out, limits);
  try {
    if (!ordered_json::sax_parse(raw.begin(), raw.end(), &b)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

std::string normalizeMac(std::string_view s) {
  if (s.empty()) return {};
  std::string hex;
  for (char c : s)
    if (hexValue(c) >= 0) hex += c;
  if (hex.size() != 12) return base::toUpperAscii(base::trimView(s));
  hex = base::toUpperAscii(hex);
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) out += '-';
    out.append(hex, i, 2);
  }
  return out;
}

bool safeExt(std::string_view s) {
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!isAsciiAlpha(c) && !isDigit(c)) return false;
  return true;
}

int compareVersion(std::string_view a, std::string_view b) {
  auto pa = base::split(a, '.');
  auto pb = base::split(b, '.');
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    Decimal x = i < pa.size() ? decimalOf(pa[i]) : Decimal{};
    Decimal y = i < pb.size() ? decimalOf(pb[i]) : Decimal{};
    if (int c = compareDecimal(x, y)) return c;
  }
  return 0;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (hexValue(c) < 0) return false;
  return true;
}

base::ordered_json toJson(const Manifest& m) {
  base::ordered_json j;
  j["version"] = m.version;
  j["files"] = base::ordered_json::array();
  for (const auto& f : m.files) {
    base::ordered_json e;
    e["path"] = f.path;
    e["sha256"] = f.sha256;
    e["size"] = f.size;
    j["files"].push_back(std::move(e));
  }
  if (m.baseUrl)
    j["base_url"] = *m.baseUrl;
  else
    j["base_url"] = nullptr;
  return j;
}

}  // namespace desk
