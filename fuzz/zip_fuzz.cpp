// ZIP archives from the network: the central directory, then every entry
// streamed out under a small total limit. Whatever comes back stays within
// the entry's declared size and the limit; failures are the reader's own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/zip.h"

namespace {

constexpr std::uint64_t kTotalLimit = 1u << 20;

bool knownError(const base::Error& e) {
  if (e.kind == base::ErrKind::TooLarge)
    return e.message == "ZIP 目录过大" || e.message == "ZIP 条目过多" || e.message == "解压后超过大小上限";
  if (e.kind != base::ErrKind::Decode) return false;
  static constexpr std::string_view kFixed[] = {
      "不是 ZIP 文件", "ZIP 目录损坏", "条目数据损坏", "CRC 校验不符", "不支持分卷 ZIP", "条目名含 NUL",
  };
  for (auto f : kFixed)
    if (e.message == f) return true;
  static constexpr std::string_view kPrefixed[] = {"不支持的压缩方式 ", "加密的条目：", "符号链接：", "条目重名："};
  for (auto p : kPrefixed)
    if (e.message.starts_with(p)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::zip::MemorySource src(std::string(reinterpret_cast<const char*>(data), size));
  auto archive = base::zip::open(src);
  if (!archive) {
    if (!knownError(archive.error())) __builtin_trap();
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& entry : archive->entries()) {
    if (entry.localOffset >= size || entry.compressedSize > size) __builtin_trap();
    const std::uint64_t limit = kTotalLimit - total;
    std::uint64_t seen = 0;
    auto r = archive->extract(
        entry,
        [&](std::span<const char> block) -> base::Status {
          seen += block.size();
          if (block.empty() || seen > entry.size || seen > limit) __builtin_trap();
          return base::ok();
        },
        limit);
    if (r) {
      if (*r != seen || *r != entry.size) __builtin_trap();
    } else if (!knownError(r.error())) {
      __builtin_trap();
    }
    total += seen;
  }
  return 0;
}
