// SHA-256 on CNG against the published test vectors, fed whole and in pieces.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "platform/digest.h"

namespace platform {
namespace {

std::string hexOf(Sha256& h) {
  return base::hexLower(h.finish());
}

struct Vector {
  std::string input;
  const char* hex;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(WinSha256, KnownVectorsInOnePiece) {
  for (const auto& v : kVectors) EXPECT_EQ(sha256Hex(v.input), v.hex) << v.input.size() << " bytes";
}

TEST(WinSha256, PiecesAcrossBlockBoundariesGiveTheSameDigest) {
  // Uneven pieces: inside a 64-byte block, exactly one, and straddling several.
  const std::size_t pieces[] = {1, 0, 62, 1, 64, 65, 127, 3, 1000, 4096, 55, 56, 57};
  for (const auto& v : kVectors) {
    Sha256 h;
    std::size_t at = 0, i = 0;
    while (at < v.input.size()) {
      std::size_t n = std::min(pieces[i++ % std::size(pieces)], v.input.size() - at);
      h.update(std::string_view(v.input).substr(at, n));
      at += n;
    }
    EXPECT_EQ(hexOf(h), v.hex) << v.input.size() << " bytes";
  }
}

TEST(WinSha256, FinishStartsOverAndObjectsAreIndependent) {
  Sha256 a, b;
  a.update("ab");
  b.update(std::string(500000, 'a'));
  a.update("c");
  b.update(std::string(500000, 'a'));
  EXPECT_EQ(hexOf(a), kVectors[1].hex);
  EXPECT_EQ(hexOf(b), kVectors[4].hex);
  // After finish each object hashes from scratch.
  EXPECT_EQ(hexOf(a), kVectors[0].hex);
  a.update("abc");
  EXPECT_EQ(hexOf(a), kVectors[1].hex);
}

}  // namespace
}  // namespace platform
