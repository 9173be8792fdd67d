// The cloud-desktop configuration as the cloud sends it, and what a cafe PC
// is given from it: its group, playlist and settings. Pure functions over the
// records; the module keeps the current configuration behind its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace desk {

struct Cafe {
  std::int64_t id = 0;
  std::string name;
  std::int64_t expireAt = 0;     // carried, not interpreted
  std::int64_t maxMachines = 0;  // carried, not interpreted
  bool expired = false;
};

struct Group {
  std::int64_t id = 0;
  std::string name;
  std::int64_t schemeId = 0;
};

struct Scheme {
  std::int64_t id = 0;
  std::string name;
  std::string mode;  // handed to the PC unchanged
  std::int64_t intervalSec = 0;
  std::string fit;                  // handed to the PC unchanged
  std::vector<std::int64_t> items;  // wallpaper ids in play order
};

struct Wallpaper {
  std::int64_t id = 0;
  std::string name;
  std::string type;  // "url", "design", "video"; anything else is an image
  std::string url;
  std::string sha256;  // 64 hex digits, either case
  std::int64_t size = 0;
  std::string ext;     // with or without a leading "."
  std::string design;  // raw JSON text; empty when absent
  std::vector<std::int64_t> assets;
};

struct MachineCfg {
  std::string mac;  // any notation
  std::string name;
  std::int64_t groupId = 0;  // 0: the default group
};

struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

struct WatchRule {
  std::int64_t id = 0;
  std::string match;
  bool deep = false;
};

// Cafe-wide settings of the client program, with their defaults.
struct Settings {
  bool pauseOnFullscreen = true;
  bool muted = true;
  std::int64_t volume = 30;
  bool showClock = false;
  std::string overlayText;
  bool showCafeName = false;
  bool noAnim = false;
  std::optional<std::string> gameTuning;  // raw JSON object text
  std::optional<std::string> shell;       // raw JSON object text
  std::optional<bool> secLog;
  std::optional<std::vector<WatchRule>> watch;
  std::optional<bool> recLog;
  std::optional<bool> desktop;
};

struct Sync {
  std::int64_t configVersion = 0;
  std::optional<Cafe> cafe;
  std::string settingsRaw;  // the `settings` member as sent; empty when absent
  std::vector<Group> groups;
  std::int64_t defaultGroupId = 0;
  std::vector<Scheme> schemes;
  std::vector<Wallpaper> wallpapers;
  std::vector<MachineCfg> machines;
  std::optional<Release> clientRelease;
  Settings settings;  // parsed from settingsRaw, not serialized
};

// The file list of an unpacked client release (also its `_manifest.json`).
struct ManifestFile {
  std::string path;  // "/"-separated, relative to the release directory
  std::string sha256;
  std::int64_t size = 0;
};
struct Manifest {
  std::string version;
  std::vector<ManifestFile> files;
  std::optional<std::string> baseUrl;
};

// One playlist entry of a PC.
struct Item {
  // Not an aggregate: clang would otherwise need the pair of `assets` complete
  // while Item is still incomplete.
  Item() = default;

  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::string url;
  std::string sha256;
  std::optional<std::string> ext;  // null for "url"
  std::int64_t size = 0;
  std::string design;  // raw JSON; left out when empty
  bool hasAssets = false;
  // Keyed by the decimal asset id (the item's own id), in the order the
  // object is written.
  std::vector<std::pair<std::string, Item>> assets;
};

struct Playlist {
  std::string mode = "sequence";
  std::int64_t intervalSec = 300;
  std::string fit = "cover";
  std::vector<Item> items;
};

// Ordered members of a JSON object: key and raw value text.
using ObjectPairs = std::vector<std::pair<std::string, std::string>>;

// Lenient decoding: members of the wrong type are skipped, unknown members
// ignored. A body that is not JSON fails; so does one that is not an object
// (an empty configuration must never replace a good one).
base::Result<Sync> parseSync(std::string_view raw);
Settings parseSettings(std::string_view raw);
Cafe parseCafe(const base::json& j);  // lenient; a non-object gives the zero record

// Lookups used by the LAN routes and the report. `mac` is already normalized.
const Group* groupOf(const Sync& s, std::string_view mac);
const Scheme* schemeOf(const Sync& s, const Group* g);
const Wallpaper* wallpaperById(const Sync& s, std::int64_t id);
std::optional<Item> makeItem(const Wallpaper& w, std::string_view baseUrl, const Sync& s);
std::string wallpaperExt(const Wallpaper& w);
// <cacheDir>/<lower-case sha256>.<ext>; empty when sha256 is not 64 hex
// digits (the name comes from the cloud).
std::filesystem::path wallpaperPath(const std::filesystem::path& cacheDir, const Wallpaper& w);
Settings settingsFor(const Group* g, const Settings& s);
// The playlist of a PC in group `g` (defaults when there is no scheme).
Playlist playlistFor(const Sync& s, const Group* g, std::string_view baseUrl);

// JSON forms, members in wire order.
base::ordered_json toJson(const Item& it);
base::ordered_json toJson(const Settings& s);
base::ordered_json toJson(const Playlist& p);
base::ordered_json toJson(const Cafe& c);
base::ordered_json toJson(const Manifest& m);

// The members of a raw JSON object in order of first appearance (a repeated
// key replaces its earlier value in place); nullopt when it is not an object.
std::optional<ObjectPairs> deskObject(std::string_view raw);
// Exactly one JSON value, nested at most 256 deep; checked without recursion,
// so hostile nesting from the LAN never reaches a recursive parser or dump.
base::Status checkJson(std::string_view text);
std::string deskObjectJSON(const ObjectPairs& pairs);

// Nesting deeper than this is refused in what the cloud and the PCs send.
inline constexpr std::size_t kMaxJsonDepth = 256;

struct OrderedLimits {
  // Numbers that are not integers, or do not fit 64 bits, keep their exact
  // text (as a binary node; see marshalExact).
  bool exactNumbers = false;
  std::size_t maxDepth = kMaxJsonDepth;
  std::size_t maxValues = SIZE_MAX;
};
// One JSON value with its members in their order (a repeated key replaces
// the earlier value in place); nullopt for anything else or past a limit.
std::optional<base::ordered_json> parseOrdered(std::string_view raw, const OrderedLimits& limits);

std::string normalizeMac(std::string_view s);
bool safeExt(std::string_view s);
int compareVersion(std::string_view a, std::string_view b);
bool isHex64(std::string_view s);

}  // namespace desk
