// mkpatch: writes and applies the agent's "ORD1" delta patches. Release
// tooling, run by the publisher on their own files.
//
//   mkpatch OLD NEW PATCH          writes a patch that turns OLD into NEW
//   mkpatch --apply OLD PATCH NEW  rebuilds NEW from OLD with the agent's own applier
//
// Output files appear whole or not at all (temporary file, then rename).
// Exit status: 0 done, 1 failed (the reason on stderr), 2 bad command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "make_patch.h"
#include "update/patch.h"

namespace {

// The applier holds the new file in memory; a publisher's own files stay
// well below this.
constexpr std::uint64_t kApplyLimit = std::uint64_t{1} << 30;

constexpr std::string_view kUsage =
    "用法:\n"
    "  mkpatch 老文件 新文件 补丁            做一个把老文件变成新文件的补丁\n"
    "  mkpatch --apply 老文件 补丁 新文件    用补丁从老文件重建新文件（新文件最多 1 GiB）\n"
    "  mkpatch -h | --help                   显示本说明\n"
    "输出文件要么完整写好，要么不动。退出码: 0 成功，1 失败，2 参数不对。\n";

std::string sysText(int err) {
  return std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The whole file. `cap` bounds its size; `tooLarge` is the message then.
base::Result<std::string> readFile(const std::string& path, std::uint64_t cap = UINT64_MAX,
                                   const std::string& tooLarge = {}) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return base::fail("找不到文件 " + path, base::ErrKind::NotFound, 0, err);
    return base::fail("打不开 " + path + "：" + sysText(err), base::ErrKind::Io, 0, err);
  }
  struct stat st {};
  auto unreadable = [&](int err) {
    return base::fail("读不了 " + path + "：" + sysText(err), base::ErrKind::Io, 0, err);
  };
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (S_ISDIR(st.st_mode)) return base::fail(path + " 是个目录，不是文件", base::ErrKind::Io);
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap) {
    return base::fail(tooLarge, base::ErrKind::TooLarge);
  }

  std::string data;
  if (S_ISREG(st.st_mode)) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > cap) return base::fail(tooLarge, base::ErrKind::TooLarge);
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Writes `parts` one after another to a temporary file beside `path`, then
// renames it over `path`: a reader sees the old file or the whole new one.
base::Status writeWhole(const std::string& path, std::initializer_list<std::string_view> parts) {
  std::string dir = ".", name = path;
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
  }
  auto failed = [&](int err) { return base::fail("写不了 " + path + "：" + sysText(err), base::ErrKind::Io, 0, err); };

  std::string tmp = dir + "/." + name + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  auto discard = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return failed(err);
  };

  // As a plain open would have made it, not private to us like mkstemp does.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd.get(), 0666 & ~mask) != 0) return discard(errno);
  for (std::string_view part : parts) {
    while (!part.empty()) {
      ssize_t n = ::write(fd.get(), part.data(), part.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return discard(errno);
      part.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  // The rename itself reaches the disk with the folder.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0) ::fsync(d.get());
  return base::ok();
}

int complain(const std::string& message) {
  std::fprintf(stderr, "mkpatch: %s\n", message.c_str());
  return 1;
}

int make(const std::string& oldPath, const std::string& newPath, const std::string& patchPath) {
  auto old = readFile(oldPath, mkpatch::kMaxOldSize, "老文件 " + oldPath + " 超过 2 GiB，做不了补丁");
  if (!old) return complain(old.error().message);
  auto now = readFile(newPath);
  if (!now) return complain(now.error().message);
  auto patch = mkpatch::makePatch(*old, *now);
  if (!patch) return complain(patch.error().message);
  if (auto w = writeWhole(patchPath, {patch->header, patch->control, patch->diff, patch->extra}); !w) {
    return complain(w.error().message);
  }
  std::printf("%s：补丁 %llu 字节，新文件 %zu 字节\n", patchPath.c_str(),
              static_cast<unsigned long long>(patch->size()), now->size());
  return 0;
}

int apply(const std::string& oldPath, const std::string& patchPath, const std::string& newPath) {
  auto old = readFile(oldPath);
  if (!old) return complain(old.error().message);
  auto patch = readFile(patchPath);
  if (!patch) return complain(patch.error().message);
  auto now = update::applyPatch(*old, *patch, kApplyLimit);
  if (!now) return complain("补丁 " + patchPath + " 打不上：" + now.error().message);
  if (auto w = writeWhole(newPath, {*now}); !w) return complain(w.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool applyMode = false, help = false, bad = false, options = true;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--apply") {
      bad = bad || applyMode;
      applyMode = true;
    } else if (options && (a == "-h" || a == "--help")) {
      help = true;
    } else if (options && a.size() > 1 && a.front() == '-') {
      bad = true;
    } else {
      files.emplace_back(a);
    }
  }
  if (help && !bad) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (bad || files.size() != 3) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  return applyMode ? apply(files[0], files[1], files[2]) : make(files[0], files[1], files[2]);
}
