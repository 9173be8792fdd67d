#include "desk/release.h"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/zip.h"
#include "desk/desk.h"
#include "desk/download.h"
#include "platform/digest.h"
#include "platform/file_read.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace desk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClientProgram = "Frescolite.exe";

// The package, read where it lies.
class FileSource final : public base::zip::Source {
 public:
  explicit FileSource(platform::ReadOnlyFile f) : f_(std::move(f)) {}
  std::uint64_t size() const override { return f_.size(); }
  base::Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const override {
    return f_.readAt(offset, out);
  }

 private:
  platform::ReadOnlyFile f_;
};

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path q = p;
  q += base::u8path(suffix);
  return q;
}

ReleaseError badZip(std::string cause) {
  return ReleaseError{true, "发布包损坏：" + std::move(cause)};
}
ReleaseError plain(std::string message) {
  return ReleaseError{false, std::move(message)};
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A package with a single top folder holding the client program: that
// folder's content goes to the top. Returns the folder's name when it did.
base::Result<std::optional<fs::path>> flatten(const fs::path& tmp, const fs::path& dir) {
  if (isFile(tmp / kClientProgram)) return std::nullopt;
  std::vector<fs::path> subdirs;
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) subdirs.push_back(it->path());
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    if (!isFile(sub / kClientProgram)) continue;
    fs::path tmp2 = withSuffix(dir, ".tmp2");
    platform::removeTree(tmp2);
    fs::rename(sub, tmp2, ec);
    if (ec) {
      platform::removeTree(tmp);
      return base::fail(ec.message(), base::ErrKind::Io);
    }
    platform::removeTree(tmp);
    fs::rename(tmp2, tmp, ec);
    if (ec) return base::fail(ec.message(), base::ErrKind::Io);
    return sub.filename();
  }
  return std::nullopt;
}

struct Written {
  std::string sha256;
  std::uint64_t size = 0;
};

}  // namespace

ReleaseOutcome extractRelease(const fs::path& zip, const fs::path& dir, std::string_view version) {
  const fs::path tmp = withSuffix(dir, ".tmp");
  platform::removeTree(tmp);

  auto file = platform::ReadOnlyFile::open(zip);
  if (!file) return std::unexpected(badZip(file.error().message));
  FileSource source(std::move(*file));
  auto archive = base::zip::open(source);
  if (!archive) return std::unexpected(badZip(archive.error().message));

  if (auto made = platform::createDirs(tmp); !made) return std::unexpected(plain(made.error().message));
  auto abandon = [&](ReleaseError e) {
    platform::removeTree(tmp);
    return std::unexpected(std::move(e));
  };

  // Each file's digest is taken as it is written, by where it was written.
  std::map<fs::path, Written> written;
  std::uint64_t total = 0;
  for (const auto& entry : archive->entries()) {
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.back() == '/') {
      // Folders are made as their files need them; unsafe ones are passed over.
      if (fs::path d = safeJoin(tmp, name); !d.empty()) (void)platform::createDirs(d);
      continue;
    }
    fs::path target = safeJoin(tmp, name);
    if (target.empty()) return abandon(badZip("非法路径 " + base::sanitizeUtf8(entry.name)));
    if (auto made = platform::createDirs(target.parent_path()); !made) return abandon(plain(made.error().message));
    // Two names of one file (letter cases the reader does not fold): the
    // package could not be unpacked the same on the PCs.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) return abandon(badZip("重复的路径 " + base::sanitizeUtf8(entry.name)));
    auto out = platform::openForWrite(target, fs::perms(0644));
    if (!out) return abandon(plain(out.error().message));

    // A write error is the disk's fault, not the package's: the package stays.
    std::optional<base::Error> writeError;
    platform::Sha256 digest;
    auto got = archive->extract(
        entry,
        [&](std::span<const char> block) -> base::Status {
          std::string_view data(block.data(), block.size());
          auto w = (*out)->write(data);
          if (!w) writeError = w.error();
          digest.update(data);
          return w;
        },
        kReleaseLimit - total);
    if (!got) {
      (*out)->close();
      if (writeError) return abandon(plain(writeError->message));
      if (got.error().kind == base::ErrKind::TooLarge) return abandon(badZip("解压后超过 1 GB"));
      return abandon(badZip(got.error().message));
    }
    // Flushed all at once below, before the manifest says the release is whole.
    (*out)->close();
    auto d = digest.finish();
    written[target] = Written{base::hexLower(std::span<const std::uint8_t>(d)), *got};
    total += *got;
  }
  if (auto synced = platform::syncTree(tmp); !synced) return abandon(plain(synced.error().message));

  auto top = flatten(tmp, dir);
  if (!top) return std::unexpected(plain(top.error().message));
  // Where the files were written, before the top folder's content moved up.
  std::error_code absEc;
  const fs::path wroteAt = fs::absolute(*top ? tmp / **top : tmp, absEc);
  if (absEc) return abandon(plain(absEc.message()));

  // Every file but the top manifest, by path in upper case.
  Manifest m;
  m.version = std::string(version);
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string rel = base::u8str(it->path().lexically_relative(tmp));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel == kManifestFile) continue;
    files.emplace_back(std::move(rel), it->path());
  }
  if (ec) return abandon(plain(ec.message()));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return base::toUpperAscii(a.first) < base::toUpperAscii(b.first); });
  for (const auto& [rel, path] : files) {
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) return abandon(plain(ec.message()));
    auto w = written.find(wroteAt / path.lexically_relative(tmp));
    if (w != written.end() && w->second.size == size) {
      m.files.push_back({rel, w->second.sha256, static_cast<std::int64_t>(size)});
      continue;
    }
    // Not one the loop above wrote as it stands: read it.
    auto sha = sha256File(path);
    if (!sha) return abandon(plain(sha.error().message));
    m.files.push_back({rel, *sha, static_cast<std::int64_t>(size)});
  }

  std::string text = toJson(m).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  if (auto w = platform::writeFileAtomic(tmp / kManifestFile, text, fs::perms(0644)); !w)
    return abandon(plain(w.error().message));

  platform::removeTree(dir);
  fs::rename(tmp, dir, ec);
  if (ec) return std::unexpected(plain(ec.message()));
  return m;
}

std::optional<Manifest> readManifest(const fs::path& file) {
  auto text = platform::readFileCapped(file, 64ull << 20);
  if (!text) return std::nullopt;
  auto j = base::parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Manifest m;
  base::take(*j, "version", m.version);
  if (m.version.empty()) return std::nullopt;
  if (auto it = j->find("files"); it != j->end() && it->is_array()) {
    for (const auto& f : *it) {
      if (!f.is_object()) continue;
      ManifestFile mf;
      base::take(f, "path", mf.path);
      base::take(f, "sha256", mf.sha256);
      base::take(f, "size", mf.size);
      m.files.push_back(std::move(mf));
    }
  }
  std::string base;
  if (base::take(*j, "base_url", base)) m.baseUrl = base;
  return m;
}

void pruneReleases(const fs::path& releasesDir, const fs::path& zipsDir, std::string_view current,
                   const std::function<void(const std::string&)>& log) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(releasesDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    std::string n = base::u8str(it->path().filename());
    if (n.ends_with(".tmp") || n.ends_with(".tmp2")) continue;
    names.push_back(std::move(n));
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return compareVersion(a, b) > 0; });
  bool keptOther = false;
  for (const auto& n : names) {
    if (n == current) continue;
    if (!keptOther) {
      keptOther = true;
      continue;
    }
    fs::path d = releasesDir / base::u8path(n);
    platform::removeTree(d);
    if (fs::exists(d, ec)) log(fmt::format("清理旧客户端版本失败：{} 删不掉", base::u8str(d)));
    fs::remove(zipsDir / base::u8path("client-" + n + ".zip"), ec);
  }
}

}  // namespace desk
