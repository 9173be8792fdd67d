#include "ha/state.h"

#include <system_error>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/files.h"
#include "platform/secret.h"
#include "platform/sys.h"

namespace ha {

namespace fs = std::filesystem;

namespace {

using J = base::ordered_json;

constexpr std::uint64_t kMaxStateFile = 16ull << 20;
// Go-style zero time: what "no backup yet" is written as.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// One lock for every state file of the process: load, change and save never
// interleave.
std::mutex& stateMutex() {
  static std::mutex mu;
  return mu;
}

template <class T>
void takeAs(const base::json& j, const char* key, T& out) {
  T v{};
  if (base::take(j, key, v)) out = std::move(v);
}

void takeBytes(const base::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto b = base::base64Decode(it->get_ref<const std::string&>())) out = std::move(*b);
}

}  // namespace

std::string encodeLocal(const Local& l) {
  J j;
  j["token"] = l.token;
  j["fail_token"] = l.failToken;
  j["done"] = l.done;
  j["dir"] = l.dir;
  j["mac"] = l.mac;
  j["unpacked"] = l.unpacked;
  j["base"] = l.base;
  j["ver"] = l.ver;
  j["user"] = l.user;
  j["secret"] = l.secret.empty() ? J(nullptr) : J(base::base64Encode(l.secret));
  j["core_set"] = l.coreSet;
  if (l.adopted) j["adopted"] = true;
  if (l.pwSet) j["pw_set"] = true;
  j["backup_at"] = l.backupAt ? base::rfc3339Local(*l.backupAt) : std::string(kZeroTime);
  if (l.backupSize != 0) j["backup_size"] = l.backupSize;
  if (l.restorePending) j["restore_pending"] = true;
  if (!l.restoreBase.empty()) j["restore_base"] = l.restoreBase;
  if (!l.restoreUser.empty()) j["restore_user"] = l.restoreUser;
  if (!l.restoreSecret.empty()) j["restore_secret"] = base::base64Encode(l.restoreSecret);
  return j.dump(2, ' ', false, J::error_handler_t::replace);
}

std::optional<Local> decodeLocal(std::string_view text) {
  auto j = base::parseJson(text);
  if (!j) return std::nullopt;
  Local l;
  if (!j->is_object()) return l;
  takeAs(*j, "token", l.token);
  takeAs(*j, "fail_token", l.failToken);
  takeAs(*j, "done", l.done);
  takeAs(*j, "dir", l.dir);
  takeAs(*j, "mac", l.mac);
  takeAs(*j, "unpacked", l.unpacked);
  takeAs(*j, "base", l.base);
  takeAs(*j, "ver", l.ver);
  takeAs(*j, "user", l.user);
  takeBytes(*j, "secret", l.secret);
  takeAs(*j, "core_set", l.coreSet);
  takeAs(*j, "adopted", l.adopted);
  takeAs(*j, "pw_set", l.pwSet);
  std::string at;
  if (base::take(*j, "backup_at", at) && !at.starts_with("0001-01-01T00:00:00"))
    if (auto t = base::parseRfc3339(at)) l.backupAt = *t;
  takeAs(*j, "backup_size", l.backupSize);
  takeAs(*j, "restore_pending", l.restorePending);
  takeAs(*j, "restore_base", l.restoreBase);
  takeAs(*j, "restore_user", l.restoreUser);
  takeBytes(*j, "restore_secret", l.restoreSecret);
  return l;
}

// ---- sealed credentials ------------------------------------------------------------

base::Result<Credentials> openSecret(std::string_view sealed) {
  if (sealed.empty()) return base::fail(kErrEmptySecret);
  auto plain = platform::unprotect(sealed);
  if (!plain) return std::unexpected(plain.error());
  auto j = base::parseJson(*plain);
  if (!j || !j->is_object()) return base::fail("凭据记录无法识别", base::ErrKind::Decode);
  Credentials c;
  base::take(*j, "p", c.password);
  base::take(*j, "r", c.refresh);
  return c;
}

base::Result<std::string> sealSecret(const Credentials& c) {
  J j;
  j["p"] = c.password;
  j["r"] = c.refresh;
  return platform::protect(base::dumpJson(j));
}

base::Result<Credentials> secret(const Local& l) { return openSecret(l.secret); }

base::Status setSecret(Local& l, std::string_view password, std::string_view refresh) {
  auto sealed = sealSecret({std::string(password), std::string(refresh)});
  if (!sealed) return std::unexpected(sealed.error());
  l.secret = std::move(*sealed);
  return {};
}

// ---- the file ----------------------------------------------------------------------

StateStore::StateStore(fs::path dataDir, Log log) : dataDir_(std::move(dataDir)), log_(std::move(log)) {}

fs::path StateStore::path() const {
  fs::path dir = dataDir_ / kStateDir;
  (void)platform::createDirs(dir, fs::perms::owner_all);
  return dir / kStateFile;
}

Local StateStore::load() const {
  std::lock_guard lk(stateMutex());
  return loadLocked();
}

void StateStore::save(const Local& l) const {
  std::lock_guard lk(stateMutex());
  saveLocked(l);
}

Local StateStore::update(const std::function<void(Local&)>& change) const {
  std::lock_guard lk(stateMutex());
  Local l = loadLocked();
  change(l);
  saveLocked(l);
  return l;
}

Local StateStore::loadLocked() const {
  const fs::path file = path();
  auto text = platform::readFileCapped(file, kMaxStateFile);
  if (!text) return {};
  if (auto l = decodeLocal(*text)) return *l;
  // Not JSON (cut short by a crash, say): keep it for a person to look at.
  std::uint8_t tag[4];
  platform::randomBytes(tag);
  fs::path aside = file;
  aside += base::u8path(fmt::format(".broken-{}", base::hexLower(std::span<const std::uint8_t>(tag))));
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (log_) {
    if (ec)
      log_(fmt::format("状态文件 {} 无法解析，也无法另存：{}", base::u8str(file), ec.message()));
    else
      log_(fmt::format("状态文件无法解析，已另存为 {}，按未安装处理", base::u8str(aside.filename())));
  }
  return {};
}

void StateStore::saveLocked(const Local& l) const {
  const fs::path file = path();
  if (auto w = platform::writeFileAtomic(file, encodeLocal(l), fs::perms::owner_read | fs::perms::owner_write); !w) {
    if (log_) log_("保存状态文件失败：" + w.error().message);
  }
}

}  // namespace ha
