#include "platform/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <latch>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "test_env.h"

namespace platform {
namespace {

using base::ErrKind;

std::string pseudoRandom(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Every test seals under a key of its own: on Linux the master key lives
// below XDG_DATA_HOME (the variable means nothing on Windows).
class SecretSeal : public ::testing::Test {
 protected:
  testenv::TempDir data_;
  testenv::ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
};

TEST_F(SecretSeal, RoundTripsEveryKindOfInput) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"one NUL", std::string(1, '\0')},
      {"text", "吧台管理密码: Kelvo-2024!"},
      {"binary with NULs", std::string("\0\x01\xff\0\x80secret\0", 12)},
      {"1 MiB", pseudoRandom(1 << 20, 7)},
  };
  for (const auto& [label, plain] : cases) {
    SCOPED_TRACE(label);
    auto sealed = protect(plain);
    ASSERT_TRUE(sealed) << sealed.error().message;
    if (plain.size() >= 4) EXPECT_EQ(sealed->find(plain), std::string::npos) << "the clear text is in the blob";
    if (!testenv::kWindows) {
      // The file format: "HVP1", nonce, ciphertext as long as the input, tag.
      EXPECT_EQ(sealed->substr(0, 4), "HVP1");
      EXPECT_EQ(sealed->size(), plain.size() + 4 + 12 + 16);
    }
    auto opened = unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(SecretSeal, SealingTheSameInputTwiceGivesDifferentBlobs) {
  auto a = protect("same password");
  auto b = protect("same password");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(unprotect(*a), "same password");
  EXPECT_EQ(unprotect(*b), "same password");
}

TEST_F(SecretSeal, DamagedBlobsAreDecodeErrors) {
  const std::string plain = "ha-admin-password";
  auto sealed = protect(plain);
  ASSERT_TRUE(sealed);
  const std::string& blob = *sealed;
  const std::size_t n = blob.size();

  std::vector<std::pair<std::string, std::string>> damaged;
  // Our own format is checked byte by byte. The system's blob has its header,
  // salts, data and signature at places of its own choosing: its first byte,
  // its middle and the last bytes of its signature stand for it.
  std::vector<std::size_t> flips;
  if (testenv::kWindows) {
    flips = {0, n / 2, n - 16, n - 1};
  } else {
    for (std::size_t i = 0; i < n; ++i) flips.push_back(i);
  }
  for (std::size_t i : flips) {
    std::string b = blob;
    b[i] = static_cast<char>(b[i] ^ 0x01);
    damaged.emplace_back("bit flipped at " + std::to_string(i), std::move(b));
  }
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, n / 2, n - 1})
    damaged.emplace_back("cut to " + std::to_string(len), blob.substr(0, len));
  if (!testenv::kWindows) {
    // The system's blob carries its own lengths and ignores what follows it;
    // ours ends with the tag, so anything appended shifts the tag.
    damaged.emplace_back("byte appended", blob + '\0');
    damaged.emplace_back("wrong magic", "HVP2" + blob.substr(4));
    damaged.emplace_back("one byte short of an empty seal", blob.substr(0, 4 + 12 + 16 - 1));
  }

  for (const auto& [label, bytes] : damaged) {
    SCOPED_TRACE(label);
    auto r = unprotect(bytes);
    ASSERT_FALSE(r) << "opened to " << r->size() << " bytes";
    EXPECT_EQ(r.error().kind, ErrKind::Decode) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  // The damage was in the copies: the original still opens.
  EXPECT_EQ(unprotect(blob), plain);
}

#ifndef _WIN32

// The Linux key file: where it lives, how it is made, what is refused.
class SecretKeyFile : public ::testing::Test {
 protected:
  testenv::TempDir root_;
  testenv::ScopedEnv xdg_{"XDG_DATA_HOME", (root_ / "user-a/share").string()};

  fs::path keyDir(std::string_view user = "user-a") const { return root_ / (std::string(user) + "/share/kelvo"); }
  fs::path keyFile(std::string_view user = "user-a") const { return keyDir(user) / "secret.key"; }

  static std::string slurp(const fs::path& p) {
    auto r = readFileCapped(p, 1 << 20);
    EXPECT_TRUE(r) << p;
    return r.value_or("");
  }
  static void writeWithMode(const fs::path& p, const std::string& bytes, unsigned mode) {
    fs::remove(p);
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, fs::perms(mode));
  }
};

TEST_F(SecretKeyFile, FirstSealMakesAnOwnerOnlyKeyThatLaterSealsReuse) {
  ASSERT_FALSE(fs::exists(root_ / "user-a"));
  auto first = protect("one");
  ASSERT_TRUE(first) << first.error().message;
  // The missing parents are made on the way.
  EXPECT_EQ(testenv::posixMode(keyDir()), 0700u);
  EXPECT_EQ(testenv::posixMode(keyFile()), 0600u);
  const std::string key = slurp(keyFile());
  EXPECT_EQ(key.size(), 32u);

  auto second = protect("two");
  ASSERT_TRUE(second);
  EXPECT_EQ(slurp(keyFile()), key);
  EXPECT_EQ(unprotect(*first), "one");
  EXPECT_EQ(unprotect(*second), "two");
  // Nothing else is left beside the key.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(keyDir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret.key"});
}

TEST_F(SecretKeyFile, KeyLocationFollowsTheDataHomeSetting) {
  struct Case {
    const char* label;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const fs::path home = root_ / "home";
  const std::vector<Case> cases = {
      {"XDG_DATA_HOME set", (root_ / "xdg").string(), root_ / "xdg/kelvo/secret.key"},
      {"XDG_DATA_HOME unset", std::nullopt, home / ".local/share/kelvo/secret.key"},
      {"XDG_DATA_HOME empty", "", home / ".local/share/kelvo/secret.key"},
      // Only absolute paths are valid there; a relative one is ignored.
      {"XDG_DATA_HOME relative", "relative/share", home / ".local/share/kelvo/secret.key"},
  };
  testenv::ScopedEnv homeVar("HOME", home.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ / "xdg");
    fs::remove_all(home);
    testenv::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto sealed = protect("x");
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_TRUE(fs::exists(c.expected));
    EXPECT_FALSE(fs::exists("relative"));
  }
}

TEST_F(SecretKeyFile, AnotherUsersBlobDoesNotOpen) {
  auto sealedByA = protect("a's password");
  ASSERT_TRUE(sealedByA);
  {
    testenv::ScopedEnv asB("XDG_DATA_HOME", (root_ / "user-b/share").string());
    // B has no key yet: opening fails as for a foreign blob, and makes none.
    auto r = unprotect(*sealedByA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Decode);
    EXPECT_FALSE(fs::exists(root_ / "user-b"));
    // Once B has a key of its own, A's blob still fails its check.
    auto sealedByB = protect("b's password");
    ASSERT_TRUE(sealedByB);
    ASSERT_NE(slurp(keyFile("user-b")), slurp(keyFile("user-a")));
    r = unprotect(*sealedByA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::Decode) << r.error().message;
    EXPECT_EQ(unprotect(*sealedByB), "b's password");
  }
  EXPECT_EQ(unprotect(*sealedByA), "a's password");
}

TEST_F(SecretKeyFile, UnusableKeyFileIsRefusedAndKeptAsItIs) {
  auto sealed = protect("kept");
  ASSERT_TRUE(sealed);
  const std::string key = slurp(keyFile());
  const struct {
    const char* label;
    std::string bytes;
    unsigned mode;
  } cases[] = {
      {"readable by all", key, 0644},     {"readable by the group", key, 0640},
      {"writable by others", key, 0602},  {"one byte short", key.substr(0, 31), 0600},
      {"one byte long", key + 'k', 0600}, {"empty", "", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeWithMode(keyFile(), c.bytes, c.mode);
    auto opened = unprotect(*sealed);
    ASSERT_FALSE(opened) << "used the key file";
    EXPECT_NE(opened.error().kind, ErrKind::Decode) << "a local fault, not a foreign blob";
    EXPECT_NE(opened.error().message.find("secret.key"), std::string::npos) << opened.error().message;
    auto resealed = protect("new");
    ASSERT_FALSE(resealed) << "sealed under an unusable key file";
    // Never replaced: that would lose every secret sealed under it.
    EXPECT_EQ(slurp(keyFile()), c.bytes);
    EXPECT_EQ(testenv::posixMode(keyFile()), c.mode);
  }
  // The same bytes owner-only are the key again.
  writeWithMode(keyFile(), key, 0600);
  EXPECT_EQ(unprotect(*sealed), "kept");
}

TEST_F(SecretKeyFile, ConcurrentFirstSealsAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Several rounds, each from no key at all, to give the race room to happen.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testenv::ScopedEnv fresh("XDG_DATA_HOME", (root_ / ("round-" + std::to_string(round))).string());
    std::vector<base::Result<std::string>> sealed(kThreads);
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          sealed[static_cast<std::size_t>(i)] = protect("secret #" + std::to_string(i));
        });
      }
    }
    for (int i = 0; i < kThreads; ++i) {
      const auto& s = sealed[static_cast<std::size_t>(i)];
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(unprotect(*s), "secret #" + std::to_string(i));
    }
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(root_ / ("round-" + std::to_string(round)) / "kelvo"))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"secret.key"}) << "temporary files left behind";
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace platform
