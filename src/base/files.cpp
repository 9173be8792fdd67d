#include "base/files.h"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>

#include "base/strings.h"
#include "platform/sys.h"

namespace base {

fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string u8str(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

Status writeFileAtomic(const fs::path& target, std::string_view data, fs::perms perms) {
  static std::atomic<std::uint64_t> seq{0};
  fs::path tmp = target;
  tmp += u8path(fmt::format(".{}-{}.tmp", platform::processId(), seq.fetch_add(1)));

  auto file = platform::openForWrite(tmp, perms);
  if (!file) return fail(file.error());
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove(tmp, ec);
  };
  if (auto w = (*file)->write(data); !w) {
    (*file)->close();
    cleanup();
    return w;
  }
  if (auto s = (*file)->syncAndClose(); !s) {
    cleanup();
    return s;
  }
  if (auto r = platform::replaceFile(tmp, target); !r) {
    cleanup();
    return r;
  }
  return ok();
}

Result<std::string> readFileCapped(const fs::path& p, std::uint64_t cap) {
  std::error_code ec;
  auto f = platform::openForRead(p);
  if (!f) return fail(f.error());
  std::string out;
  char buf[64 * 1024];
  while (true) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (out.size() + *n > cap) return fail(fmt::format("文件超过 {} 字节", cap), ErrKind::TooLarge);
    out.append(buf, *n);
  }
  return out;
}

Status createDirs(const fs::path& dir, fs::perms perms) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return ok();
  // Create from the top so each new level gets the wanted permission bits.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (fs::is_directory(cur, ec)) continue;
    if (!fs::create_directory(cur, ec) && !fs::is_directory(cur)) {
      return fail(fmt::format("无法创建目录 {}: {}", u8str(cur), ec.message()), ErrKind::Io, 0, ec.value());
    }
    fs::permissions(cur, perms, fs::perm_options::replace, ec);
  }
  return ok();
}

bool isSafeSingleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  if (!isValidUtf8(name)) return false;
  // Windows device names, with or without an extension.
  std::string stem = toUpperAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto d : devices)
    if (stem == d) return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

}  // namespace base
