// platform::protect / unprotect on Linux: AES-256-GCM (libcrypto) under a key
// derived with HKDF-SHA256 from a per-user master key, this machine's id and
// the uid. The master key is a 32-byte file outside the data folder, so a copy
// of the data folder cannot be opened by another user or on another machine.
//
// Blob: "HVP1" | 12-byte random nonce | ciphertext | 16-byte tag.
//
// Nothing is cached and nothing is shared between calls: every call reads the
// key file again (it is 32 bytes, and sealing is rare), which keeps the calls
// thread-safe and lets XDG_DATA_HOME be pointed elsewhere at any time.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/secret.h"
#include "platform/sys.h"

namespace platform {

namespace {

using base::ErrKind;

constexpr std::string_view kMagic = "HVP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = kMagic.size() + kNonceSize + kTagSize;
constexpr std::string_view kInfo = "HalvardCounter-secret";
constexpr const char* kKeyFile = "secret.key";

// Key material, wiped when it goes.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

base::Error sysError(std::string_view what, int err, ErrKind kind = ErrKind::Io) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)), kind, 0, err);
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

fs::path homeDir() {
  if (auto h = env("HOME"); h && !h->empty() && h->front() == '/') return fs::path(*h);
  struct passwd pw {
  }, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return fs::path(res->pw_dir);
  return {};
}

// ${XDG_DATA_HOME:-$HOME/.local/share}/kelvo. A relative XDG_DATA_HOME is
// not a valid setting and is ignored, as for the other XDG folders.
base::Result<fs::path> keyDir() {
  if (auto v = env("XDG_DATA_HOME"); v && !v->empty() && v->front() == '/') return fs::path(*v) / "kelvo";
  fs::path home = homeDir();
  if (home.empty()) return base::fail("找不到用户主目录，无法确定本地密钥的位置", ErrKind::Io);
  return home / ".local/share/kelvo";
}

// Reads the master key. false: there is no key file. A key file that is not
// exactly 32 bytes, or that the group or others may touch, is refused rather
// than used or replaced: replacing it would lose every secret sealed so far.
base::Result<bool> readKey(const fs::path& file, Key& out) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return base::fail(sysError(fmt::format("无法读取本地密钥 {}", file.string()), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(sysError(fmt::format("无法读取本地密钥 {}", file.string()), errno));
  if (!S_ISREG(st.st_mode))
    return base::fail(fmt::format("本地密钥 {} 不是普通文件，已拒绝使用", file.string()), ErrKind::Io);
  if ((st.st_mode & 077) != 0)
    return base::fail(fmt::format("本地密钥 {} 的权限为 {:03o}，其他用户可以访问，已拒绝使用（应为 600）",
                                  file.string(), static_cast<unsigned>(st.st_mode & 0777)),
                      ErrKind::Io);
  auto wrongSize = [&](std::uint64_t size) {
    return base::fail(
        fmt::format("本地密钥 {} 的长度为 {} 字节（应为 {} 字节），已拒绝使用", file.string(), size, kKeySize),
        ErrKind::Io);
  };
  if (static_cast<std::uint64_t>(st.st_size) != kKeySize) return wrongSize(static_cast<std::uint64_t>(st.st_size));
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd.get(), out.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(sysError(fmt::format("无法读取本地密钥 {}", file.string()), errno));
    if (n == 0) return wrongSize(got);
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `dir` (and missing parents) owner-only. An existing folder is left
// as it is: the key file's own mode is what guards the key.
base::Status makeDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask may have taken owner bits away as well.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  int err = errno;
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st = makeDir(dir.parent_path()); !st) return st;
    return makeDir(dir);
  }
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::fail(sysError(fmt::format("无法创建本地密钥目录 {}", dir.string()), err == EEXIST ? ENOTDIR : err));
}

// Publishes `tmp` as `file` unless `file` exists already. link() fails on an
// existing name and is atomic, so of several creators exactly one wins; file
// systems without hard links get rename without replace instead. false: the
// name was taken (another thread or process made the key first).
base::Result<bool> publish(const fs::path& tmp, const fs::path& file) {
  if (::link(tmp.c_str(), file.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  return base::fail(sysError(fmt::format("无法创建本地密钥 {}", file.string()), errno));
}

// Makes a new master key in `dir`, or takes the one another creator made
// first. The key is written whole under a private temporary name and flushed
// before it gets its name: a reader sees no key or the whole key.
base::Status createKey(const fs::path& dir, const fs::path& file, Key& out) {
  Key fresh;
  randomBytes(fresh.bytes);
  std::array<std::uint8_t, 8> tag{};
  randomBytes(tag);
  const fs::path tmp = dir / fmt::format("{}.{}.tmp", kKeyFile, base::hexLower(tag));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::fail(sysError(fmt::format("无法创建本地密钥 {}", file.string()), errno));
  auto failed = [&](int err) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return base::fail(sysError(fmt::format("无法写入本地密钥 {}", file.string()), err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::write(fd.get(), fresh.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::close(fd.release()) != 0) return failed(errno);

  auto won = publish(tmp, file);
  ::unlink(tmp.c_str());  // after link(): the key keeps its own name; after a rename: already gone
  if (!won) return base::fail(won.error());
  if (*won) {
    // The new name is durable only once the folder is flushed too.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    out.bytes = fresh.bytes;
    return {};
  }
  auto have = readKey(file, out);
  if (!have) return base::fail(have.error());
  if (!*have) return base::fail(fmt::format("本地密钥 {} 在创建时被删除", file.string()), ErrKind::Io);
  return {};
}

// The AES key for this user on this machine.
base::Status deriveKey(const Key& master, Key& out) {
  // The machine id makes a copied key file useless on another machine. When
  // /etc/machine-id cannot be read (minimal containers), the salt is empty:
  // the key is then bound to the key file and the uid only.
  const std::string salt = machineGuid().value_or(std::string());
  const std::string info = fmt::format("{}{}", kInfo, ::getuid());
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  std::size_t len = out.bytes.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(salt.data()),
                                                         static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), master.bytes.data(), static_cast<int>(master.bytes.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.bytes.data(), &len) == 1 && len == out.bytes.size();
  if (!ok) return base::fail("本地密钥派生失败");
  return {};
}

// The derived key; `create` makes the master key when there is none.
base::Status loadKey(bool create, Key& out) {
  auto dir = keyDir();
  if (!dir) return base::fail(dir.error());
  const fs::path file = *dir / kKeyFile;
  Key master;
  auto have = readKey(file, master);
  if (!have) return base::fail(have.error());
  if (!*have) {
    // Without this user's key nothing sealed before can be opened: to the
    // caller that is the same as a blob from another user.
    if (!create) return base::fail(fmt::format("本地密钥 {} 不存在，无法解密", file.string()), ErrKind::Decode);
    if (auto st = makeDir(*dir); !st) return st;
    if (auto st = createKey(*dir, file, master); !st) return st;
  }
  return deriveKey(master, out);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP_*Update take an int length: feed long inputs in pieces.
constexpr std::size_t kPiece = std::size_t{1} << 30;

template <class Update>
bool feed(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n, unsigned char* out, Update update) {
  while (n > 0) {
    int piece = static_cast<int>(std::min(n, kPiece));
    int len = 0;
    if (update(ctx, out, &len, in, piece) != 1 || len != piece) return false;
    in += piece;
    out += piece;
    n -= static_cast<std::size_t>(piece);
  }
  return true;
}

}  // namespace

base::Result<std::string> protect(std::string_view plain) {
  Key key;
  if (auto st = loadKey(true, key); !st) return base::fail(st.error());

  std::string blob(kOverhead + plain.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  std::memcpy(p, kMagic.data(), kMagic.size());
  unsigned char* nonce = p + kMagic.size();
  randomBytes(std::span<std::uint8_t>(nonce, kNonceSize));
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      feed(ctx.get(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), body, EVP_EncryptUpdate) &&
      EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 && len == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return base::fail("本地凭据加密失败");
  return blob;
}

base::Result<std::string> unprotect(std::string_view sealed) {
  if (sealed.size() < kOverhead) return base::fail("本地凭据格式无效（长度不足）", ErrKind::Decode);
  if (!sealed.starts_with(kMagic)) return base::fail("本地凭据格式无效（标识不符）", ErrKind::Decode);
  Key key;
  if (auto st = loadKey(false, key); !st) return base::fail(st.error());

  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = p + kMagic.size();
  const unsigned char* body = nonce + kNonceSize;
  const std::size_t bodySize = sealed.size() - kOverhead;
  // The tag is only read; OpenSSL's control call is not const.
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + bodySize, kTagSize);

  std::string plain(bodySize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::fail("本地凭据解密失败");
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            feed(ctx.get(), body, bodySize, reinterpret_cast<unsigned char*>(plain.data()), EVP_DecryptUpdate) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return base::fail("本地凭据解密失败");
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + bodySize, &len) != 1) {
    // Unauthenticated output is never handed out.
    OPENSSL_cleanse(plain.data(), plain.size());
    return base::fail("本地凭据校验失败：数据已损坏，或由另一用户或另一台机器加密", ErrKind::Decode);
  }
  return plain;
}

}  // namespace platform
