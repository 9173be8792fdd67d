#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "counter/manifest_sync.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "test_env.h"
#include "update/support.h"

namespace counter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updatetest::program;
using updatetest::RouteClient;
using updatetest::slurp;

std::string entry(std::string_view version, std::string_view sha, std::size_t size, std::string_view url) {
  return fmt::format(R"({{"version":"{}","sha256":"{}","size":{},"url":"{}"}})", version, sha, size, url);
}

// One manifest sync with everything it touches in a scratch folder.
struct SyncFixture {
  testenv::TempDir dir;
  RouteClient http;
  Relay relay;
  app::UpdateError updErr;
  base::ManualClock clock;
  update::BlockStore blocks{dir / "state.json", clock};
  fs::path program = dir / "prog" / "agent";
  struct Upgrade {
    fs::path program;
    std::string package, version;
  };
  std::vector<Upgrade> upgrades;

  SyncFixture() {
    fs::create_directories(program.parent_path());
    EXPECT_TRUE(platform::writeFileAtomic(program, "running program"));
  }

  void serveManifest(const std::string& body) { http.on("http://cloud/download/manifest.json", 200, body); }

  void sync() {
    syncFromServer({.http = http,
                    .base = "http://cloud",
                    .relay = relay,
                    .updErr = updErr,
                    .blocks = blocks,
                    .pkgDir = dir / "cache",
                    .clientCacheFile = dir / "client-cache.exe",
                    .flavour = "counter",
                    .version = "1.7.14",
                    .programPath = [this] { return program; },
                    .upgrade =
                        [this](const fs::path& p, const std::string& pkg, const std::string& v) {
                          upgrades.push_back({p, pkg, v});
                        },
                    .stop = {}});
  }

  std::size_t requestsTo(const std::string& url) const {
    std::size_t n = 0;
    for (const auto& u : http.urls()) n += u == url;
    return n;
  }
};

const std::string kNew = program("new program ");
const std::string kNewSha = platform::sha256Hex(kNew);

TEST(ManifestSync, NewerAgentIsObtainedAndSwappedIn) {
  SyncFixture f;
  fs::create_directories(f.dir / "cache");
  f.serveManifest("{\"counter\":" + entry("1.7.15", kNewSha, kNew.size(), "/d/c.exe") + "}");
  f.http.on("http://cloud/d/c.exe/patch?from=" + platform::sha256Hex("running program") + "&to=" + kNewSha, 200,
            updatetest::simplePatch("running program", kNew));
  f.sync();
  ASSERT_EQ(f.upgrades.size(), 1u);
  EXPECT_EQ(f.upgrades[0].program, f.program);
  EXPECT_EQ(f.upgrades[0].package, kNew);
  EXPECT_EQ(f.upgrades[0].version, "1.7.15");
  EXPECT_EQ(f.requestsTo("http://cloud/d/c.exe"), 0u) << "by patch from the running program";
  EXPECT_EQ(slurp(update::pkgCachePath(f.dir / "cache", kNewSha)), kNew) << "kept for a retry";
}

TEST(ManifestSync, NothingDueClearsTheErrorAndTheBlock) {
  const std::string cases[] = {
      "{}",
      "{\"counter\":" + entry("1.7.14", kNewSha, 1, "/d/c.exe") + "}",
      "{\"counter\":" + entry("1.7.15", "", 1, "/d/c.exe") + "}",
      "{\"counter\":" + entry("1.7.15", kNewSha, 1, "//evil.example/c.exe") + "}",
      "{\"counter\":" + entry("1.7.15", platform::sha256Hex("running program"), 15, "/d/c.exe") + "}",
      "{\"counter7\":" + entry("9.0", kNewSha, 1, "/d/c.exe") + "}",
  };
  for (const auto& manifest : cases) {
    SyncFixture f;
    f.updErr.set("升到 1.7.15 失败：x");
    f.blocks.block("", "x", 24h);
    f.serveManifest(manifest);
    f.sync();
    EXPECT_EQ(f.updErr.get(), "") << manifest;
    EXPECT_FALSE(f.blocks.blockedFor("counter:ab")) << manifest;
    EXPECT_FALSE(fs::exists(f.dir / "state.json")) << manifest;
    EXPECT_TRUE(f.upgrades.empty()) << manifest;
    EXPECT_EQ(f.http.sent().size(), 1u) << "only the manifest: " << manifest;
  }
}

TEST(ManifestSync, ABlockHoldsBackItsOwnVersionOnly) {
  SyncFixture f;
  f.updErr.set("earlier text");
  f.serveManifest("{\"counter\":" + entry("1.7.15", kNewSha, kNew.size(), "/d/c.exe") + "}");
  f.http.on("http://cloud/d/c.exe", 200, kNew);
  f.blocks.block(update::blockKey("counter", kNewSha), "x", 20h);
  f.sync();
  EXPECT_TRUE(f.upgrades.empty());
  EXPECT_EQ(f.updErr.get(), "earlier text") << "a skipped update leaves the text";
  EXPECT_EQ(f.http.sent().size(), 1u);

  f.blocks.block(update::blockKey("counter", platform::sha256Hex("another")), "x", 20h);
  f.sync();
  EXPECT_EQ(f.upgrades.size(), 1u) << "a block for another package does not hold this one back";
}

TEST(ManifestSync, FailuresAreReportedAndBlockedForTheirTime) {
  // Download failure: one hour, for this package only.
  {
    SyncFixture f;
    f.serveManifest("{\"counter\":" + entry("1.7.15", kNewSha, kNew.size(), "/d/c.exe") + "}");
    f.http.on("http://cloud/d/c.exe", 502);
    f.sync();
    EXPECT_EQ(f.updErr.get(), "升到 1.7.15 失败：安装包没下下来（下载响应 502）");
    auto b = f.blocks.current();
    EXPECT_EQ(b.key, "counter:" + kNewSha);
    EXPECT_EQ(b.until, f.clock.wallNow() + 1h);
    EXPECT_EQ(b.error, f.updErr.get());
    EXPECT_TRUE(f.upgrades.empty());
  }
  // Program folder not writable: 24 hours, nothing downloaded.
  {
    SyncFixture f;
    f.program = f.dir / "gone" / "agent";
    f.serveManifest("{\"counter\":" + entry("1.7.15", kNewSha, kNew.size(), "/d/c.exe") + "}");
    f.sync();
    EXPECT_TRUE(f.updErr.get().starts_with("升到 1.7.15 失败：程序所在位置没有写权限：")) << f.updErr.get();
    EXPECT_TRUE(f.updErr.get().ends_with("（把吧台端挪到一个普通文件夹再打开一次）"));
    EXPECT_EQ(f.blocks.current().until, f.clock.wallNow() + 24h);
    EXPECT_EQ(f.blocks.current().key, "counter:" + kNewSha);
    EXPECT_EQ(f.http.sent().size(), 1u);
  }
}

TEST(ManifestSync, UnreadableManifestChangesNothing) {
  for (int status : {200, 500}) {
    SyncFixture f;
    f.updErr.set("kept");
    f.http.on("http://cloud/download/manifest.json", status, "not json");
    f.sync();
    EXPECT_EQ(f.updErr.get(), "kept");
    EXPECT_EQ(f.http.sent().size(), 1u);
  }
}

TEST(ManifestSync, ClientInstallerIsCachedByPatchAndServed) {
  SyncFixture f;
  const std::string v1 = program("installer one "), v2 = program("installer two ");
  f.serveManifest("{\"machine\":" + entry("3.1", platform::sha256Hex(v1), v1.size(), "/d/m1.exe") + "}");
  f.http.on("http://cloud/d/m1.exe", 200, v1);
  f.sync();
  CachedClient c = f.relay.client();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(*c.bytes, v1);
  EXPECT_EQ(c.version, "3.1");
  EXPECT_EQ(slurp(f.dir / "client-cache.exe"), v1);

  // Same digest in other letter case: nothing to do.
  std::string upper = platform::sha256Hex(v1);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  f.serveManifest("{\"machine\":" + entry("3.1", upper, v1.size(), "/d/m1.exe") + "}");
  f.sync();
  EXPECT_EQ(f.requestsTo("http://cloud/d/m1.exe"), 1u);

  // A newer one comes as a patch from the cached bytes; the sha is kept as given.
  const std::string sha2 = platform::sha256Hex(v2);
  f.serveManifest("{\"machine\":" + entry("3.2", sha2, v2.size(), "/d/m2.exe") + "}");
  f.http.on("http://cloud/d/m2.exe/patch?from=" + platform::sha256Hex(v1) + "&to=" + sha2, 200,
            updatetest::simplePatch(v1, v2));
  f.sync();
  c = f.relay.client();
  EXPECT_EQ(*c.bytes, v2);
  EXPECT_EQ(c.sha256, sha2);
  EXPECT_EQ(c.version, "3.2");
  EXPECT_EQ(slurp(f.dir / "client-cache.exe"), v2);
  EXPECT_EQ(f.requestsTo("http://cloud/d/m2.exe"), 0u);

  // A failed download keeps the old installer in service.
  f.serveManifest("{\"machine\":" + entry("3.3", kNewSha, kNew.size(), "/d/m3.exe") + "}");
  f.http.on("http://cloud/d/m3.exe", 404);
  f.sync();
  EXPECT_EQ(*f.relay.client().bytes, v2);
  EXPECT_EQ(slurp(f.dir / "client-cache.exe"), v2);
}

}  // namespace
}  // namespace counter
