#include "desk/release.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "desk/download.h"
#include "platform/files.h"
#include "support/zip_writer.h"
#include "test_env.h"

namespace desk {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view data) {
  ASSERT_TRUE(platform::createDirs(p.parent_path()));
  ASSERT_TRUE(platform::writeFileAtomic(p, data));
}

std::string read(const fs::path& p) {
  auto r = platform::readFileCapped(p, 1 << 20);
  return r ? *r : std::string("<missing>");
}

// Every path below `root`, "/"-separated, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = base::u8str(it->path().lexically_relative(root));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(rel + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

testzip::Item file(std::string name, std::string data) {
  testzip::Item it;
  it.name = std::move(name);
  it.data = std::move(data);
  return it;
}

TEST(DeskRelease, UnpacksFlattensAndListsEveryFile) {
  testenv::TempDir tmp;
  const fs::path zip = tmp / "client-2.1.0.zip", dir = tmp / "client/2.1.0";
  put(zip, testzip::build({
               file("README.txt", "outside the folder"),
               file("pkg\\", ""),
               file("pkg/Frescolite.exe", std::string(70000, 'x')),
               file("pkg\\lib\\c.dll", "ccc"),
               file("pkg/b.txt", "bb"),
               file("pkg/_manifest.json", "{\"forged\":true}"),
               file("pkg/sub/_manifest.json", "{}"),
           }));
  put(dir / "stale.txt", "from before");

  auto m = extractRelease(zip, dir, "2.1.0");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "2.1.0");
  std::vector<std::string> paths;
  for (const auto& f : m->files) paths.push_back(f.path);
  // By path in upper case; the top manifest is ours and never listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "Frescolite.exe", "lib/c.dll", "sub/_manifest.json"}));
  EXPECT_EQ(m->files[1].size, 70000);
  // Digests taken while writing, before the top folder moved up, name the
  // files where they are now.
  for (const auto& f : m->files) EXPECT_EQ(f.sha256, *sha256File(dir / f.path)) << f.path;
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"Frescolite.exe", "_manifest.json", "b.txt", "lib/", "lib/c.dll", "sub/",
                                                 "sub/_manifest.json"}));
  EXPECT_FALSE(fs::exists(tmp / "client/2.1.0.tmp"));
  EXPECT_FALSE(fs::exists(tmp / "client/2.1.0.tmp2"));

  // Written indented, read back whole.
  std::string text = read(dir / "_manifest.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"2.1.0\",\n  \"files\": [")) << text;
  EXPECT_NE(text.find("\"base_url\": null"), std::string::npos);
  auto back = readManifest(dir / "_manifest.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files.size(), 4u);
  EXPECT_EQ(back->files[2].path, "lib/c.dll");
  EXPECT_EQ(back->files[2].sha256, m->files[2].sha256);
  EXPECT_FALSE(back->baseUrl);

  put(tmp / "bad.json", R"({"files":[]})");
  EXPECT_FALSE(readManifest(tmp / "bad.json"));  // no version
  put(tmp / "bad.json", "not json");
  EXPECT_FALSE(readManifest(tmp / "bad.json"));
  EXPECT_FALSE(readManifest(tmp / "missing.json"));
}

TEST(DeskRelease, UnusablePackagesLeaveNothingBehind) {
  testenv::TempDir tmp;
  testzip::Item huge = file("big.bin", "small really");
  huge.size = kReleaseLimit + 1;
  testzip::Item second = file("more.bin", "x");
  second.size = kReleaseLimit - 5;  // with the first entry's 10 bytes: over the limit
  testzip::Item badCrc = file("a.bin", "data");
  badCrc.crc = 1;
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"climbs out", testzip::build({file("ok.txt", "1"), file("../evil.exe", "x")}), "发布包损坏：非法路径 ../evil.exe"},
      {"climbs out with backslashes", testzip::build({file("a\\..\\..\\evil.exe", "x")}),
       "发布包损坏：非法路径 a\\..\\..\\evil.exe"},
      {"drive letter", testzip::build({file("C:/evil.exe", "x")}), "发布包损坏：非法路径 C:/evil.exe"},
      {"device name", testzip::build({file("dir/NUL.txt", "x")}), "发布包损坏：非法路径 dir/NUL.txt"},
      {"declared over 1 GiB", testzip::build({huge}), "发布包损坏：解压后超过 1 GB"},
      {"adds up to over 1 GiB", testzip::build({file("ten.bin", "0123456789"), second}), "发布包损坏：解压后超过 1 GB"},
      {"not a ZIP", "this is not an archive at all, not even close", ""},
      {"wrong CRC", testzip::build({badCrc}), "发布包损坏：CRC 校验不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path zip = tmp / "client-1.0.0.zip", dir = tmp / "client/1.0.0";
    put(zip, c.zip);
    auto m = extractRelease(zip, dir, "1.0.0");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().badZip);
    if (!c.error.empty())
      EXPECT_EQ(m.error().message, c.error);
    else
      EXPECT_TRUE(m.error().message.starts_with("发布包损坏：")) << m.error().message;
    EXPECT_EQ(tree(tmp / "client"), std::vector<std::string>{});
    EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"client-1.0.0.zip", "client/"}));
  }
}

TEST(DeskRelease, PruningKeepsTheReadyAndTheNewestOtherRelease) {
  testenv::TempDir tmp;
  const fs::path releases = tmp / "client", zips = tmp / "release";
  for (const char* v : {"1.2.0", "1.10.0", "1.9.5", "2.0.0.tmp", "2.0.0.tmp2"}) put(releases / v / "f", "x");
  for (const char* v : {"1.2.0", "1.10.0", "1.9.5"}) put(zips / (std::string("client-") + v + ".zip"), "z");
  std::vector<std::string> logs;
  pruneReleases(releases, zips, "1.9.5", [&](const std::string& l) { logs.push_back(l); });
  EXPECT_EQ(tree(releases), (std::vector<std::string>{"1.10.0/", "1.10.0/f", "1.9.5/", "1.9.5/f", "2.0.0.tmp/",
                                                      "2.0.0.tmp/f", "2.0.0.tmp2/", "2.0.0.tmp2/f"}));
  EXPECT_EQ(tree(zips), (std::vector<std::string>{"client-1.10.0.zip", "client-1.9.5.zip"}));
  EXPECT_TRUE(logs.empty());

  // With none ready, only the newest stays.
  put(releases / "0.9.0" / "f", "x");
  pruneReleases(releases, zips, "", [&](const std::string& l) { logs.push_back(l); });
  EXPECT_TRUE(fs::exists(releases / "1.10.0"));
  EXPECT_FALSE(fs::exists(releases / "1.9.5"));
  EXPECT_FALSE(fs::exists(releases / "0.9.0"));
  EXPECT_EQ(tree(zips), (std::vector<std::string>{"client-1.10.0.zip"}));
}

}  // namespace
}  // namespace desk
