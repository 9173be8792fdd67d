// Raw bytes as the cloud desktop's configuration document: decoding, what a
// PC is given from it (group, playlist, settings) and the JSON written for
// it; the ordered reader of raw objects on the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "desk/model.h"

namespace {

constexpr std::string_view kBase = "http://192.168.1.2:18900";

base::json mustParse(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) __builtin_trap();
  return std::move(*j);
}

template <class T>
bool pointsInto(const T* p, const std::vector<T>& v) {
  return p >= v.data() && p < v.data() + v.size();
}

void checkSettings(const desk::Group* g, const desk::Settings& in) {
  desk::Settings out = desk::settingsFor(g, in);
  if (!mustParse(base::dumpJson(desk::toJson(out))).is_object()) __builtin_trap();
  if (!in.gameTuning) return;
  // The tuning a PC gets names its tier, whatever the cafe's tuning held.
  if (!out.gameTuning) __builtin_trap();
  base::json t = mustParse(*out.gameTuning);
  if (!t.is_object() || !t.contains("tier") || !t["tier"].is_string() || t.contains("group_tiers")) __builtin_trap();
}

std::size_t depth(const base::json& j) {
  if (!j.is_structured()) return 0;
  std::size_t d = 0;
  for (const auto& e : j) d = std::max(d, depth(e));
  return d + 1;
}

// The members read in order must make an object again with the same members;
// for text the DOM parser takes as an object, the very same object (nesting
// far beyond any configuration's is refused on purpose).
void checkObject(std::string_view raw) {
  auto pairs = desk::deskObject(raw);
  auto dom = base::parseJson(raw);
  if (dom && dom->is_object() && !pairs && depth(*dom) <= 200) __builtin_trap();
  if (!pairs) return;
  std::string text = desk::deskObjectJSON(*pairs);
  auto back = base::parseJson(text);
  if (!back) __builtin_trap();
  if (!back->is_object() || back->size() != pairs->size()) __builtin_trap();
  if (dom && dom->is_object() && *back != *dom) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto s = desk::parseSync(raw)) {
    std::vector<std::string> macs = {"", "00-00-00-00-00-00"};
    for (std::size_t i = 0; i < s->machines.size() && i < 4; ++i)
      macs.push_back(desk::normalizeMac(s->machines[i].mac));
    for (const auto& mac : macs) {
      const desk::Group* g = desk::groupOf(*s, mac);
      if (g ? !pointsInto(g, s->groups) : !s->groups.empty()) __builtin_trap();
      const desk::Scheme* sc = desk::schemeOf(*s, g);
      if (sc ? !pointsInto(sc, s->schemes) : !s->schemes.empty()) __builtin_trap();
      desk::Playlist p = desk::playlistFor(*s, g, kBase);
      if (p.items.size() > (sc ? sc->items.size() : 0)) __builtin_trap();
      base::json pj = mustParse(base::dumpJson(desk::toJson(p)));
      if (!pj.is_object() || !pj["items"].is_array() || pj["items"].size() != p.items.size()) __builtin_trap();
      checkSettings(g, s->settings);
    }
    if (s->cafe && !mustParse(base::dumpJson(desk::toJson(*s->cafe))).is_object()) __builtin_trap();

    const std::filesystem::path cache = base::u8path("cache");
    std::size_t n = 0;
    for (const auto& w : s->wallpapers) {
      if (++n > 16) break;
      // A file name from the cloud stays one name inside the cache folder.
      if (!desk::safeExt(desk::wallpaperExt(w))) __builtin_trap();
      auto path = desk::wallpaperPath(cache, w);
      if (!path.empty() &&
          (path.parent_path() != cache || path.filename().u8string().find_first_of(u8"/\\:") != std::u8string::npos))
        __builtin_trap();
      if (auto item = desk::makeItem(w, kBase, *s)) {
        if (!mustParse(base::dumpJson(desk::toJson(*item))).is_object()) __builtin_trap();
        if (item->type != "url" && item->type != "design" && !item->url.starts_with(kBase)) __builtin_trap();
      }
    }
  }

  // Settings on their own, as a cached document's member would be read.
  desk::Settings settings = desk::parseSettings(raw);
  checkSettings(nullptr, settings);

  // What the PCs are sent is valid text; raw bytes that are not are only
  // checked once made valid.
  if (base::isValidUtf8(raw)) checkObject(raw);
  checkObject(base::sanitizeUtf8(raw));
  return 0;
}
