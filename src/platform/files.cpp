#include "platform/files.h"

#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/sys.h"

namespace platform {

namespace {

// The whole text under a new temporary name beside `target`, flushed. The
// name cannot be guessed and is only ever created, never opened: a file or
// a link that someone put there first is never written through.
base::Result<fs::path> writeTemp(const fs::path& target, std::string_view data, fs::perms perms) {
  std::uint8_t r[8];
  randomBytes(r);
  fs::path tmp = target;
  tmp += base::u8path(fmt::format(".{}-{:02x}.tmp", processId(), fmt::join(r, "")));
  auto file = createForWrite(tmp, perms);
  if (!file) return base::fail(file.error());
  base::Status s = (*file)->write(data);
  if (!s)
    (*file)->close();
  else
    s = (*file)->syncAndClose();
  if (!s) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::fail(s.error());
  }
  return tmp;
}

}  // namespace

base::Result<bool> writeFileNew(const fs::path& target, std::string_view data, fs::perms perms) {
  auto tmp = writeTemp(target, data, perms);
  if (!tmp) return base::fail(tmp.error());
  auto moved = renameNoReplace(*tmp, target);
  if (!moved || !*moved) {
    std::error_code ec;
    fs::remove(*tmp, ec);
  }
  return moved;
}

base::Status writeFileAtomic(const fs::path& target, std::string_view data, fs::perms perms) {
  auto tmp = writeTemp(target, data, perms);
  if (!tmp) return base::fail(tmp.error());
  if (auto r = replaceFile(*tmp, target); !r) {
    std::error_code ec;
    fs::remove(*tmp, ec);
    return r;
  }
  return base::ok();
}

base::Result<std::string> readFileCapped(const fs::path& p, std::uint64_t cap) {
  auto f = openForRead(p);
  if (!f) return base::fail(f.error());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > cap) return base::fail(fmt::format("文件超过 {} 字节", cap), base::ErrKind::TooLarge);
    out.append(buf, *n);
  }
  return out;
}

base::Status createDirs(const fs::path& dir, fs::perms perms) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::ok();
  // Create from the top so each new level gets the wanted permission bits.
  // The root ("/", "C:\\") is where the walk starts: "C:" alone is no folder.
  fs::path cur = dir.root_path();
  for (const auto& part : dir.relative_path()) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (!fs::create_directory(cur, ec) && !fs::is_directory(cur)) {
      return base::fail(fmt::format("无法创建目录 {}: {}", base::u8str(cur), ec.message()), base::ErrKind::Io, 0,
                        ec.value());
    }
    fs::permissions(cur, perms, fs::perm_options::replace, ec);
  }
  return base::ok();
}

}  // namespace platform
