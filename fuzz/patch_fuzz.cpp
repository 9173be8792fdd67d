// Delta patches. Input: one byte of old-file length L, one byte of flags, L
// bytes of old file, then the patch. Flag bit 0 writes the old file's digest
// and length into the patch header, so that mutated inputs still get past
// those checks into the sections.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "update/patch.h"

namespace {

constexpr std::uint64_t kLimit = 1u << 20;

bool knownError(const std::string& m) {
  static constexpr std::string_view kFixed[] = {
      "不是补丁文件",   "补丁不是给这个版本的", "老包长度不符",   "补丁被截断",
      "补丁控制段坏了", "补丁差值段坏了",       "补丁新增段坏了", "打完补丁校验不符",
  };
  for (auto f : kFixed)
    if (m == f) return true;
  return m.starts_with("补丁声称新包 ") && m.ends_with(" 字节，超过上限");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t oldLen = std::min<std::size_t>(data[0], size - 2);
  bool fixHeader = data[1] & 1;
  std::string_view old = in.substr(2, oldLen);
  std::string patch(in.substr(2 + oldLen));
  if (fixHeader && patch.size() >= update::kPatchHeaderSize) {
    platform::Sha256 sha;
    sha.update(old);
    auto d = sha.finish();
    std::memcpy(patch.data() + 4, d.data(), d.size());
    for (int i = 0; i < 8; ++i) patch[68 + i] = static_cast<char>(static_cast<std::uint64_t>(old.size()) >> (8 * i));
  }

  auto r = update::applyPatch(old, patch, kLimit);
  if (r) {
    // Only a file of the declared length and digest comes back, within the limit.
    std::uint64_t declared = 0;
    for (int i = 7; i >= 0; --i) declared = (declared << 8) | static_cast<unsigned char>(patch[76 + i]);
    if (r->size() > kLimit || r->size() != declared) __builtin_trap();
    platform::Sha256 sha;
    sha.update(*r);
    auto d = sha.finish();
    if (std::memcmp(d.data(), patch.data() + 36, d.size()) != 0) __builtin_trap();
  } else if (!knownError(r.error().message) || r.error().kind != base::ErrKind::Decode) {
    __builtin_trap();
  }
  return 0;
}
