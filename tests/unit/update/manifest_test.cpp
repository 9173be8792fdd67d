#include <gtest/gtest.h>

#include "platform/digest.h"
#include "support.h"
#include "update/manifest.h"
#include "update/patch_fetch.h"

namespace update {
namespace {

using updatetest::program;
using updatetest::RouteClient;
using updatetest::slurp;

TEST(UpdateVersion, ComparesDottedNumbers) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.7.14", "1.7.14", false},
      {"1.7.14", "1.7.14.0", false},
      {"1.7.14", "1.7.15", true},
      {"1.7.14", "1.8", true},
      {"1.7.14", "2", true},
      {"1.7.14", "two.words", false},
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {" 1.7.14 ", "1. 7 .15", true},
      {"1.7.14", "1.7.x", false},
      {"1.7.14", "", false},
      {"", "0.0.1", true},
      {"1.7.14", "1.7.99999999999999999999", false},  // not a number: counts as 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(newerVersion(c.current, c.candidate), c.newer) << c.current << " vs " << c.candidate;
}

TEST(UpdateManifest, DecodesEntriesLenientlyAndRefusesOtherShapes) {
  auto m = parseManifest(R"({"counter":{"version":"1.7.15","sha256":"AB","size":12,"url":"/d/c.exe"},
                             "machine":{"version":3,"sha256":"cd","size":"big","url":"/d/m.exe"},
                             "junk":[1,2], "other":"x"})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("counter").version, "1.7.15");
  EXPECT_EQ(m->at("counter").size, 12);
  EXPECT_EQ(m->at("machine").version, "") << "a field of the wrong type is skipped";
  EXPECT_EQ(m->at("machine").size, 0);

  for (const char* bad : {"[]", "\"x\"", "not json", "{\"a\":1", ""}) EXPECT_FALSE(parseManifest(bad)) << bad;
}

TEST(UpdateManifest, OnlyEntriesOnTheCloudsOwnOriginAreUsable) {
  const std::string sha(64, 'a');
  struct Case {
    const char* url;
    bool usable;
  } cases[] = {
      {"/download/c.exe", true},
      {"//evil.example/c.exe", false},
      {"http://evil.example/c.exe", false},
      {"download/c.exe", false},
      {"", false},
      {"/\\evil.example/c.exe", false},
      {"/a\r\nHost: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ((Entry{.sha256 = sha, .url = c.url}.usable()), c.usable) << c.url;
}

// The digest becomes part of a file name (the package cache), so only 64 hex
// digits are a digest; anything else makes the entry unusable.
TEST(UpdateManifest, ADigestIsExactlySixtyFourHexDigits) {
  const std::string hex = platform::sha256Hex("package");
  struct Case {
    std::string sha;
    bool usable;
  } cases[] = {
      {hex, true},
      {" " + hex + "\t", true},                                                    // blanks around it are trimmed
      {"ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", true},  // upper case
      {"", false},
      {"   ", false},
      {hex.substr(1), false},  // 63 digits
      {hex + "0", false},      // 65
      {hex.substr(3) + "..\\x", false},
      {hex.substr(3) + "../x", false},
      {"..\\..\\..\\Windows\\x", false},
      {hex.substr(1) + "g", false},
      {hex.substr(0, 32) + " " + hex.substr(33), false},
  };
  for (const auto& c : cases) {
    Entry e{.sha256 = c.sha, .url = "/d/c.exe"};
    EXPECT_EQ(e.usable(), c.usable) << c.sha;
    EXPECT_EQ(e.fault().empty(), c.usable) << c.sha;
  }

  // An unusable entry is passed over, and said once per fault.
  Manifest m{{"counter", Entry{.sha256 = "../x", .url = "/d/c.exe"}}, {"machine", Entry{.sha256 = hex, .url = "/m"}}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(usableEntry(m, "counter"), nullptr);
  EXPECT_EQ(usableEntry(m, "counter"), nullptr);
  EXPECT_EQ(usableEntry(m, "nothing"), nullptr);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_NE(usableEntry(m, "machine"), nullptr);
  EXPECT_EQ(usableEntry(m, "machine")->sha256, hex);
  const std::string line = "清单里的 counter 条目不能用";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line), said.rfind(line)) << said;
}

TEST(UpdateManifest, FetchAsksTheManifestPathWithItsLimits) {
  RouteClient http;
  const std::string url = "http://cloud/download/manifest.json";
  http.on(url, 200, R"({"counter":{"version":"1.7.15","sha256":"ab","size":1,"url":"/c"}})");
  auto m = fetchManifest(http, "http://cloud");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->count("counter"), 1u);
  auto req = http.sent().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.timeout, std::chrono::seconds(20));
  EXPECT_EQ(req.maxBody, 1u << 20);

  http.on(url, 503, "{}");
  EXPECT_EQ(fetchManifest(http, "http://cloud").error().message, "清单响应 503");
  http.on(url, 200, std::string(2u << 20, ' '));
  EXPECT_FALSE(fetchManifest(http, "http://cloud"));
  http.on(url, RouteClient::Answer{.fail = base::ErrKind::Transport});
  EXPECT_EQ(fetchManifest(http, "http://cloud").error().kind, base::ErrKind::Transport);
}

TEST(UpdateDownload, ChecksStatusSizeAndDigestWithTheirMessages) {
  const std::string pkg = "new program bytes";
  const std::string sha = platform::sha256Hex(pkg);
  const std::string wrong(64, '0');
  const std::string url = "http://cloud/d/p.exe";
  struct Case {
    int status;
    std::string body;
    std::string sha;
    std::int64_t size;
    std::string error;  // empty: success
  } cases[] = {
      {200, pkg, sha, static_cast<std::int64_t>(pkg.size()), ""},
      {200, pkg, sha, 0, ""},  // size unknown: not checked
      {200, pkg, sha, -1, ""},
      {200, pkg, sha, static_cast<std::int64_t>(pkg.size()) + 3,
       "体积不符：期望 " + std::to_string(pkg.size() + 3) + " 实际 " + std::to_string(pkg.size())},
      {200, pkg, wrong, 0, "校验不符：期望 " + wrong + " 实际 " + sha},
      {404, "", sha, 0, "下载响应 404"},
  };
  for (const auto& c : cases) {
    RouteClient http;
    http.on(url, c.status, c.body);
    auto got = downloadVerified(http, url, c.sha, c.size);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, pkg);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
    EXPECT_EQ(http.sent().at(0).timeout, std::chrono::minutes(10));
    EXPECT_EQ(http.sent().at(0).maxBody, 64u << 20);
  }
}

TEST(UpdateDownload, UpperCaseDigestMatches) {
  RouteClient http;
  http.on("http://c/p", 200, "abc");
  std::string upper = platform::sha256Hex("abc");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(downloadVerified(http, "http://c/p", upper, 3));
}

TEST(UpdatePatchFetch, HeldFileThatIsAlreadyWantedNeedsNoRequest) {
  RouteClient http;
  auto got = fetchViaPatch(http, "http://c/p", platform::sha256Hex("same"), 4, "same");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "same");
  EXPECT_TRUE(http.sent().empty());
}

TEST(UpdatePatchFetch, RebuildsFromAPatchWithinTheLimit) {
  const std::string old = program("old program "), neu = program("the new program ");
  const std::string oldSha = platform::sha256Hex(old), newSha = platform::sha256Hex(neu);
  RouteClient http;
  const std::string patchAt = "http://c/d/p.exe/patch?from=" + oldSha + "&to=" + newSha;
  http.on(patchAt, 200, updatetest::simplePatch(old, neu));

  std::string upper = newSha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto got = downloadWithPatch(http, "http://c/d/p.exe", upper, static_cast<std::int64_t>(neu.size()), old);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, neu);
  ASSERT_EQ(http.urls(), std::vector<std::string>{patchAt}) << "no whole download after a good patch";
  EXPECT_EQ(http.sent()[0].timeout, std::chrono::minutes(5));
  EXPECT_EQ(http.sent()[0].maxBody, neu.size()) << "the manifest size bounds the patch";

  // Size unknown: 64 MiB bounds it.
  (void)fetchViaPatch(http, "http://c/d/p.exe", newSha, 0, old);
  EXPECT_EQ(http.sent().back().maxBody, 64u << 20);
}

TEST(UpdatePatchFetch, EveryPatchFailureEndsInTheWholeDownload) {
  const std::string old = program("old program "), neu = program("the new program "),
                    other = program("another program ");
  const std::string newSha = platform::sha256Hex(neu);
  const std::string patchAt = "http://c/p/patch?from=" + platform::sha256Hex(old) + "&to=" + newSha;
  struct Case {
    const char* what;
    RouteClient::Answer patch;
    std::string error;
  } cases[] = {
      {"not offered", {404, ""}, "服务器没有这一版的补丁（404）"},
      {"not a patch", {200, "garbage"}, "不是补丁文件"},
      {"for another file", {200, updatetest::simplePatch(other, neu)}, "补丁不是给这个版本的"},
      {"rebuilds something else", {200, updatetest::simplePatch(old, other)}, ""},
      {"transport", {.fail = base::ErrKind::Transport}, "scripted failure"},
  };
  for (const auto& c : cases) {
    RouteClient http;
    http.on(patchAt, c.patch);
    http.on("http://c/p", 200, neu);
    auto one = fetchViaPatch(http, "http://c/p", newSha, 0, old);
    ASSERT_FALSE(one) << c.what;
    if (!c.error.empty()) EXPECT_EQ(one.error().message, c.error) << c.what;
    auto got = downloadWithPatch(http, "http://c/p", newSha, 0, old);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, neu);
    EXPECT_EQ(http.urls().back(), "http://c/p") << c.what;
  }
}

TEST(UpdatePatchFetch, NoBaseMeansNoPatchRequest) {
  RouteClient http;
  http.on("http://c/p", 200, "whole");
  auto got = downloadWithPatch(http, "http://c/p", platform::sha256Hex("whole"), 5, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(http.urls(), std::vector<std::string>{"http://c/p"});
}

}  // namespace
}  // namespace update
