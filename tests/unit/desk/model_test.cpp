#include "desk/model.h"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"

namespace desk {
namespace {

const std::string kShaA(64, 'A');  // upper case on the wire, lower case towards the PCs
const std::string kShaB = std::string(32, 'c') + std::string(32, 'd');
const std::string kBase = "http://192.168.1.5:18900";
const std::string kDefaults =
    R"({"pause_on_fullscreen":true,"muted":true,"volume":30,"show_clock":false,"overlay_text":"",)"
    R"("show_cafe_name":false,"no_anim":false})";

std::string dump(const base::ordered_json& j) {
  return base::dumpJson(j);
}

Sync mustParse(std::string_view raw) {
  auto s = parseSync(raw);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? *s : Sync{};
}

// A cafe with a VIP group and a hall group, one wallpaper of every kind, and
// the flaws a real catalogue carries (bad digests, missing ids, a design that
// names a design).
std::string cafeDocument() {
  return R"({
  "config_version": 42,
  "cafe": {"id": 9, "name": "星河网咖", "expire_at": 1893456000, "max_machines": 120, "expired": false},
  "settings": {"volume": 55, "show_clock": true, "overlay_text": "欢迎光临",
               "game_tuning": {"fps": 144, "tier": "low", "group_tiers": {"1": "high", "2": ""}, "mode": "perf"},
               "watch": [{"id": 3, "match": "game.exe", "deep": true}, 5], "sec_log": true, "shell": "off"},
  "groups": [{"id": 1, "name": "VIP", "scheme_id": 11}, {"id": 2, "name": "大厅", "scheme_id": 12}],
  "default_group_id": 2,
  "schemes": [
    {"id": 11, "name": "vip", "mode": "shuffle", "interval_sec": 60, "fit": "contain", "items": [101, 103, 104, 999]},
    {"id": 12, "name": "hall", "mode": "", "interval_sec": 0, "fit": "", "items": [102, 105]}
  ],
  "wallpapers": [
    {"id": 101, "name": "海报", "type": "image", "url": "/media/a.png", "sha256": ")" +
         kShaA + R"(", "size": 2048, "ext": ".JPG"},
    {"id": 102, "name": "宣传片", "type": "video", "url": "https://cdn.example/v/intro.WEBM?sig=a.b", "sha256": ")" +
         kShaB + R"(", "size": 9000000, "ext": ""},
    {"id": 103, "name": "官网", "type": "url", "url": "https://example.com/?a=1&b=<x>", "sha256": "x", "size": 5},
    {"id": 104, "name": "组合", "type": "design", "design": {"layout": "grid", "cells": [ 101, 102 ], "bg": null},
     "assets": [101, 104, 102, 777, 106, 101]},
    {"id": 105, "name": "坏图", "type": "image", "sha256": "zz", "url": "/x.png"},
    {"id": 106, "name": "短哈希", "type": "image", "sha256": "12"}
  ],
  "machines": [{"mac": "00:1a:2b:3c:4d:5e", "name": "VIP-01", "group_id": 1}],
  "client_release": {"version": "2.3.1", "url": "/rel/2.3.1.zip", "sha256": "ab", "size": 123}
})";
}

TEST(DeskModelSync, CafeDocumentGivesEachGroupItsPlaylistAndSettings) {
  Sync s = mustParse(cafeDocument());
  EXPECT_EQ(s.configVersion, 42);
  ASSERT_TRUE(s.cafe);
  EXPECT_EQ(dump(toJson(*s.cafe)),
            R"({"id":9,"name":"星河网咖","expire_at":1893456000,"max_machines":120,"expired":false})");
  ASSERT_TRUE(s.clientRelease);
  EXPECT_EQ(s.clientRelease->version, "2.3.1");
  EXPECT_EQ(s.wallpapers.size(), 6u);

  const std::string lowA(64, 'a');
  const std::string image = R"({"id":101,"name":"海报","type":"image","url":")" + kBase + "/lan/files/" + lowA +
                            R"(.jpg","sha256":")" + lowA + R"(","ext":"jpg","size":2048})";
  const std::string video = R"({"id":102,"name":"宣传片","type":"video","url":")" + kBase + "/lan/files/" + kShaB +
                            R"(.webm","sha256":")" + kShaB + R"(","ext":"webm","size":9000000})";

  const Group* vip = groupOf(s, normalizeMac("00-1A-2B-3C-4D-5E"));
  ASSERT_TRUE(vip);
  EXPECT_EQ(vip->id, 1);
  EXPECT_EQ(
      dump(toJson(playlistFor(s, vip, kBase))),
      R"({"mode":"shuffle","interval_sec":60,"fit":"contain","items":[)" + image +
          R"(,{"id":103,"name":"官网","type":"url","url":"https://example.com/?a=1&b=<x>","sha256":"","ext":null,)"
          R"("size":0},{"id":104,"name":"组合","type":"design","url":"","sha256":"","ext":"","size":0,)"
          R"("design":{"layout":"grid","cells":[101,102],"bg":null},"assets":{"101":)" +
          image + R"(,"102":)" + video + "}}]}");
  EXPECT_EQ(dump(toJson(settingsFor(vip, s.settings))),
            R"({"pause_on_fullscreen":true,"muted":true,"volume":55,"show_clock":true,"overlay_text":"欢迎光临",)"
            R"("show_cafe_name":false,"no_anim":false,"game_tuning":{"fps":144,"mode":"perf","tier":"high"},)"
            R"("sec_log":true,"watch":[{"id":3,"match":"game.exe","deep":true}]})");

  const Group* hall = groupOf(s, normalizeMac("AA-BB-CC-DD-EE-FF"));
  ASSERT_TRUE(hall);
  EXPECT_EQ(hall->id, 2);
  EXPECT_EQ(dump(toJson(playlistFor(s, hall, kBase))),
            R"({"mode":"sequence","interval_sec":300,"fit":"cover","items":[)" + video + "]}");
  EXPECT_EQ(dump(toJson(settingsFor(hall, s.settings))["game_tuning"]), R"({"fps":144,"mode":"perf","tier":"auto"})");
}

TEST(DeskModelSync, KeepsRawMembersAsSent) {
  Sync s = mustParse(R"({"settings": {"b": 1.50, "a": [ 1 ]}, "wallpapers": [
      {"id": 1, "type": "design", "design": {"z": 1, "a": 2}}, {"id": 2, "design": null}, {"id": 3}]})");
  EXPECT_EQ(s.settingsRaw, R"({"b": 1.50, "a": [ 1 ]})");
  ASSERT_EQ(s.wallpapers.size(), 3u);
  EXPECT_EQ(s.wallpapers[0].design, R"({"z": 1, "a": 2})");
  EXPECT_EQ(s.wallpapers[1].design, "");
  EXPECT_EQ(s.wallpapers[2].design, "");
}

TEST(DeskModelSync, RefusesWhatIsNotAConfigurationObject) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepInside = R"({"wallpapers":[{"design":)" + std::string(300, '[') + std::string(300, ']') + "}]}";
  const char* cases[] = {"",
                         "   ",
                         "not json",
                         "[1,2]",
                         "null",
                         "\"text\"",
                         "42",
                         R"({"a":1} trailing)",
                         R"({"a":1,})",
                         R"({"a":)",
                         "{\"a\":\"tab\there\"}",
                         R"({"a":"\ud800"})"};
  for (const char* c : cases) {
    auto s = parseSync(c);
    ASSERT_FALSE(s) << c;
    EXPECT_FALSE(s.error().message.empty()) << c;
  }
  EXPECT_FALSE(parseSync(deep));
  EXPECT_FALSE(parseSync(deepInside));
}

TEST(DeskModelSync, SkipsMembersAndElementsOfTheWrongType) {
  Sync s = mustParse(R"({"config_version":"7","cafe":[],"settings":5,"groups":{"id":1},"default_group_id":1.5,
      "schemes":[1,"x",{"id":"a","mode":7,"items":[1,"2",3.5,4,18446744073709551615,-9]}],
      "wallpapers":"none","machines":[null,{"mac":5,"group_id":"2","name":"pc"}],"client_release":"x",
      "unknown":{"deep":[1,2]}})");
  EXPECT_EQ(s.configVersion, 0);
  EXPECT_FALSE(s.cafe);
  EXPECT_EQ(s.settingsRaw, "5");
  EXPECT_EQ(dump(toJson(s.settings)), kDefaults);
  EXPECT_TRUE(s.groups.empty());
  EXPECT_EQ(s.defaultGroupId, 0);
  ASSERT_EQ(s.schemes.size(), 1u);
  EXPECT_EQ(s.schemes[0].id, 0);
  EXPECT_EQ(s.schemes[0].mode, "");
  EXPECT_EQ(s.schemes[0].items, (std::vector<std::int64_t>{1, 4, -9}));
  EXPECT_TRUE(s.wallpapers.empty());
  ASSERT_EQ(s.machines.size(), 1u);
  EXPECT_EQ(s.machines[0].name, "pc");
  EXPECT_EQ(s.machines[0].mac, "");
  EXPECT_EQ(s.machines[0].groupId, 0);
  EXPECT_FALSE(s.clientRelease);
  EXPECT_EQ(groupOf(s, "00-1A-2B-3C-4D-5E"), nullptr);
  EXPECT_EQ(dump(toJson(playlistFor(s, nullptr, kBase))),
            R"({"mode":"sequence","interval_sec":300,"fit":"cover","items":[]})");
}

TEST(DeskModelSync, SurvivesHugeAndInvalidInput) {
  std::string doc = R"({"schemes":[{"id":1,"items":[)";
  const int n = 200000;
  for (int i = 0; i < n; ++i) doc += (i ? "," : "") + std::to_string(i % 1000);
  doc += R"(]}],"wallpapers":[)";
  for (int i = 0; i < 1000; ++i) doc += (i ? "," : "") + (R"({"type":"url","url":"u","id":)" + std::to_string(i) + "}");
  doc += R"(,{"id":5000,"name":"bad)"
         "\xFF\xFE"
         R"(","type":"design","design":{)";
  for (int i = 0; i < 50000; ++i) doc += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  doc += "}}]}";

  Sync s = mustParse(doc);
  ASSERT_EQ(s.schemes.size(), 1u);
  EXPECT_EQ(s.schemes[0].items.size(), static_cast<std::size_t>(n));
  ASSERT_EQ(s.wallpapers.size(), 1001u);
  EXPECT_EQ(playlistFor(s, nullptr, kBase).items.size(), static_cast<std::size_t>(n));

  const Wallpaper& big = s.wallpapers.back();
  EXPECT_EQ(big.name, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  auto item = makeItem(big, kBase, s);
  ASSERT_TRUE(item);
  base::ordered_json design = toJson(*item)["design"];
  ASSERT_EQ(design.size(), 50000u);
  EXPECT_EQ(design.begin().key(), "k0");
  EXPECT_EQ(design.back(), 49999);

  // Nesting up to the limit is still a configuration.
  std::string nested = R"({"wallpapers":[{"id":1,"type":"design","design":{"a":)" + std::string(250, '[') +
                       std::string(250, ']') + "}}]}";
  Sync n2 = mustParse(nested);
  ASSERT_EQ(n2.wallpapers.size(), 1u);
  auto nestedItem = makeItem(n2.wallpapers[0], kBase, n2);
  ASSERT_TRUE(nestedItem);
  EXPECT_EQ(dump(toJson(*nestedItem)["design"]["a"]), std::string(250, '[') + std::string(250, ']'));
}

TEST(DeskModelSettings, DefaultsUnlessAnObjectAndMembersOfTheRightType) {
  struct Case {
    const char* raw;
    std::string json;
  } cases[] = {
      {"", kDefaults},
      {"null", kDefaults},
      {"[1,2]", kDefaults},
      {R"("{\"volume\":1}")", kDefaults},
      {R"({"volume":)", kDefaults},
      {"{}", kDefaults},
      {R"({"volume":55.0,"muted":"no","pause_on_fullscreen":false,"overlay_text":7,"no_anim":true})",
       R"({"pause_on_fullscreen":false,"muted":true,"volume":30,"show_clock":false,"overlay_text":"",)"
       R"("show_cafe_name":false,"no_anim":true})"},
      {R"({"game_tuning":[1],"shell":{"x": 1, "a": 0},"sec_log":"yes","watch":"all","rec_log":false,"desktop":null})",
       R"({"pause_on_fullscreen":true,"muted":true,"volume":30,"show_clock":false,"overlay_text":"",)"
       R"("show_cafe_name":false,"no_anim":false,"shell":{"x":1,"a":0},"rec_log":false})"},
      {R"({"desktop":true,"watch":[],"sec_log":false,"game_tuning":"{}","volume":-2,"volume":7})",
       R"({"pause_on_fullscreen":true,"muted":true,"volume":7,"show_clock":false,"overlay_text":"",)"
       R"("show_cafe_name":false,"no_anim":false,"sec_log":false,"watch":[],"desktop":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(toJson(parseSettings(c.raw))), c.json) << c.raw;

  // The same through a whole configuration, with settings absent or not an object.
  for (const char* doc : {"{}", R"({"settings":null})", R"({"settings":[1]})", R"({"settings":"x"})"})
    EXPECT_EQ(dump(toJson(mustParse(doc).settings)), kDefaults) << doc;
}

TEST(DeskModelSettings, GameTuningTierFollowsTheGroup) {
  Settings cafeWide =
      parseSettings(R"({"game_tuning":{"a":1,"tier":"low","group_tiers":{"7":"high","8":""},"b":[true]}})");
  Group g7{7, "seven", 0}, g8{8, "eight", 0}, g9{9, "nine", 0};
  struct Case {
    const Group* g;
    const char* tuning;
  } cases[] = {
      {&g7, R"({"a":1,"b":[true],"tier":"high"})"},
      {&g8, R"({"a":1,"b":[true],"tier":"auto"})"},
      {&g9, R"({"a":1,"b":[true],"tier":"auto"})"},
      {nullptr, R"({"a":1,"b":[true],"tier":"auto"})"},
  };
  for (const auto& c : cases) {
    Settings s = settingsFor(c.g, cafeWide);
    ASSERT_TRUE(s.gameTuning);
    EXPECT_EQ(dump(toJson(s)["game_tuning"]), c.tuning) << (c.g ? c.g->id : 0);
  }
  EXPECT_EQ(*cafeWide.gameTuning, R"({"a":1,"tier":"low","group_tiers":{"7":"high","8":""},"b":[true]})");

  struct Odd {
    const char* settings;
    const char* tuning;  // nullptr: left out
  } odd[] = {
      {R"({"game_tuning":{"group_tiers":"high","x":null}})", R"({"x":null,"tier":"auto"})"},
      {R"({"game_tuning":{"group_tiers":{"7":5}}})", R"({"tier":"auto"})"},
      {R"({"game_tuning":{"group_tiers":{"7":"low","7":"ultra"},"tier":"x"}})", R"({"tier":"ultra"})"},
      {R"({"volume":1})", nullptr},
  };
  for (const auto& c : odd) {
    base::ordered_json j = toJson(settingsFor(&g7, parseSettings(c.settings)));
    if (c.tuning) {
      EXPECT_EQ(dump(j["game_tuning"]), c.tuning) << c.settings;
    } else {
      EXPECT_FALSE(j.contains("game_tuning")) << c.settings;
    }
  }
}

TEST(DeskModelLookup, GroupAndSchemeFallBackInOrder) {
  Sync s;
  s.groups = {{1, "a", 11}, {2, "b", 12}, {3, "c", 99}};
  s.defaultGroupId = 2;
  s.schemes = {{10, "first", "", 0, "", {}}, {11, "x", "", 0, "", {}}, {12, "y", "", 0, "", {}}};
  s.machines = {{"00:1a:2b:3c:4d:01", "", 1},
                {"00-1A-2B-3C-4D-01", "", 3},
                {"001a2b3c4d02", "", 77},
                {"00.1a.2b.3c.4d.03", "", 0}};
  struct Case {
    const char* mac;
    std::int64_t group;
    std::int64_t scheme;
  } cases[] = {
      {"00-1A-2B-3C-4D-01", 1, 11},  // listed twice: the first entry wins
      {"00-1a-2b-3c-4d-01", 1, 11},  // letter case does not matter
      {"00-1A-2B-3C-4D-02", 2, 12},  // unknown group: the default group
      {"00-1A-2B-3C-4D-03", 2, 12},  // group 0: the default group
      {"00-1A-2B-3C-4D-04", 2, 12},  // not listed
  };
  for (const auto& c : cases) {
    const Group* g = groupOf(s, c.mac);
    ASSERT_TRUE(g) << c.mac;
    EXPECT_EQ(g->id, c.group) << c.mac;
    ASSERT_TRUE(schemeOf(s, g));
    EXPECT_EQ(schemeOf(s, g)->id, c.scheme) << c.mac;
  }

  EXPECT_EQ(schemeOf(s, &s.groups[2])->id, 10);  // no such scheme: the first
  EXPECT_EQ(schemeOf(s, nullptr)->id, 10);

  s.defaultGroupId = 5;  // no such group either: the first group
  EXPECT_EQ(groupOf(s, "00-1A-2B-3C-4D-02")->id, 1);
  EXPECT_EQ(groupOf(s, "00-1A-2B-3C-4D-01")->id, 1);

  Sync empty;
  EXPECT_EQ(groupOf(empty, "00-1A-2B-3C-4D-01"), nullptr);
  EXPECT_EQ(schemeOf(empty, nullptr), nullptr);
  EXPECT_EQ(dump(toJson(playlistFor(empty, nullptr, kBase))),
            R"({"mode":"sequence","interval_sec":300,"fit":"cover","items":[]})");
}

TEST(DeskModelItem, ExtensionFromExtThenUrlThenType) {
  struct Case {
    const char* ext;
    const char* url;
    const char* type;
    const char* want;
  } cases[] = {
      {".PNG", "", "image", "png"},
      {"", "https://h.example/p/photo.JPEG", "image", "jpeg"},
      {"jp/g", "https://h.example/clip", "video", "mp4"},
      {"jp/g", "https://h.example/clip", "image", "jpg"},
      {"toolongext", "/media/a.Png", "image", "png"},
      {"..png", "", "image", "jpg"},
      {"", "https://h.example/a.b/file?x=y.png#z.gif", "image", "jpg"},  // the dot is in a folder name
      {"", "https://cdn.example.png", "image", "jpg"},                   // a host is not a path
      {"", "https://h.example/x%2Ewebp", "image", "webp"},
      {"", "/media/clip.MOV", "video", "mov"},
      {"", "C:\\media\\x.gif", "image", "jpg"},
      {"", "https://h.example/bad%zz.png", "image", "jpg"},
  };
  for (const auto& c : cases) {
    Wallpaper w;
    w.ext = c.ext;
    w.url = c.url;
    w.type = c.type;
    EXPECT_EQ(wallpaperExt(w), c.want) << c.ext << " " << c.url;
  }
}

TEST(DeskModelItem, MediaNeedsADigestAndLivesUnderIt) {
  Sync s;
  Wallpaper w;
  w.id = 5;
  w.type = "image";
  w.ext = "PNG";
  for (const char* bad :
       {"", "12", "../../../../etc/passwd", "g000000000000000000000000000000000000000000000000000000000000000"}) {
    w.sha256 = bad;
    EXPECT_FALSE(makeItem(w, kBase, s)) << bad;
    EXPECT_TRUE(wallpaperPath(base::u8path("cache"), w).empty()) << bad;
  }
  w.sha256 = kShaA;
  EXPECT_EQ(wallpaperPath(base::u8path("cache"), w), base::u8path("cache/" + std::string(64, 'a') + ".png"));
  auto it = makeItem(w, kBase, s);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->url, kBase + "/lan/files/" + std::string(64, 'a') + ".png");

  // A design needs an object; its assets skip designs and take the first media wallpaper of an id.
  Wallpaper d;
  d.id = 1;
  d.type = "design";
  d.assets = {2, 3};
  d.design = "[1]";
  s.wallpapers = {{2, "d2", "design", "", "", 0, "", "{}", {}},
                  {2, "m2", "image", "", kShaA, 0, "", "", {}},
                  {3, "d3", "design", "", "", 0, "", "{}", {}}};
  EXPECT_FALSE(makeItem(d, kBase, s));
  d.design = R"( {"x":1})";
  auto design = makeItem(d, kBase, s);
  ASSERT_TRUE(design);
  ASSERT_EQ(design->assets.size(), 1u);
  EXPECT_EQ(design->assets[0].first, "2");
  EXPECT_EQ(design->assets[0].second.name, "m2");
  d.assets = {3};
  EXPECT_EQ(
      dump(toJson(*makeItem(d, kBase, s))),
      R"({"id":1,"name":"","type":"design","url":"","sha256":"","ext":"","size":0,"design":{"x":1},"assets":{}})");
}

TEST(DeskModelObject, ReadsMembersInOrderAndStopsAtTheEnd) {
  using P = ObjectPairs;
  struct Case {
    std::string raw;
    std::optional<P> want;
  } cases[] = {
      {R"({"a":1,"b":[1, 2],"a":"x"})", P{{"a", "\"x\""}, {"b", "[1, 2]"}}},
      {R"(  {"k" : {"n":null} , "\u00e9\n" : true }  )", P{{"k", R"({"n":null})"}, {"é\n", "true"}}},
      {"{}", P{}},
      {R"({"a":1)", P{{"a", "1"}}},
      {R"({"a":1,)", P{{"a", "1"}}},
      {"{", P{}},
      {R"({"a":)", std::nullopt},
      {R"({"a":[1,2)", std::nullopt},
      {R"({"a")", std::nullopt},
      {"{a:1}", std::nullopt},
      {R"({"a" 1})", std::nullopt},
      {R"({"a":1 "b":2})", std::nullopt},
      {R"({"a":tru})", std::nullopt},
      {R"({,})", std::nullopt},
      {"[1]", std::nullopt},
      {"", std::nullopt},
      // A number no double holds is no JSON the PCs could read.
      {R"({"a":1e999})", std::nullopt},
      {R"({"a":123456789012345678901234,"b":2e-400})", P{{"a", "123456789012345678901234"}, {"b", "2e-400"}}},
      {R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(deskObject(c.raw), c.want) << c.raw.substr(0, 40);

  EXPECT_EQ(deskObjectJSON({{"a\"<&>", "1"}, {"é", "[2, 3]"}}), R"({"a\"<&>":1,"é":[2, 3]})");
  EXPECT_EQ(deskObjectJSON({}), "{}");
}

TEST(DeskModelText, MacSpellings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"001a2b3c4d5e", "00-1A-2B-3C-4D-5E"},
      {"00:1A:2B:3C:4D:5E", "00-1A-2B-3C-4D-5E"},
      {"00-1a-2b-3c-4d-5e", "00-1A-2B-3C-4D-5E"},
      {" 001a.2b3c.4d5e ", "00-1A-2B-3C-4D-5E"},
      {"abc", "ABC"},
      {"  xyz\t", "XYZ"},
      {"00:1a:2b:3c:4d", "00:1A:2B:3C:4D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeMac(c.in), c.want) << c.in;
}

TEST(DeskModelText, VersionsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.0", "1", 0},
      {"1.01", "1.1", 0},
      {"2", "1.99", 1},
      {"1.2.3", "1.2", 1},
      {"1.a", "1.0", 0},
      {"", "0", 0},
      {"1.-1", "1", -1},
      {"1.99999999999999999999", "1.2", 1},
      {"1.99999999999999999999", "1.100000000000000000000", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace desk
