// platform::Sha256 on CNG (BCrypt). The algorithm provider is opened once and
// shared; each Sha256 owns a hash object in a buffer of its own. Windows 7
// has neither the algorithm pseudo-handles nor reusable hash objects, so
// finish() destroys the object and creates it again.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/windows/wide.h"

#include <bcrypt.h>

#include "base/log.h"
#include "platform/digest.h"

namespace platform {

namespace {

// CNG refuses only on bad handles or sizes, which this file never passes:
// a refusal means the system is broken, and a wrong digest is worse than none.
[[noreturn]] void cngFailed(const char* what, NTSTATUS st) {
  base::diagf("SHA-256 计算失败：{}（0x{:08X}）", what, static_cast<unsigned long>(st));
  std::abort();
}

struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  DWORD objectSize = 0;
};

// Lives as long as the process; BCrypt algorithm handles may be shared
// between threads.
const Provider& provider() {
  static const Provider p = [] {
    Provider p;
    NTSTATUS st = ::BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (st < 0) cngFailed("BCryptOpenAlgorithmProvider", st);
    ULONG got = 0;
    st = ::BCryptGetProperty(p.alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&p.objectSize), sizeof p.objectSize,
                             &got, 0);
    if (st < 0) cngFailed("BCryptGetProperty", st);
    return p;
  }();
  return p;
}

}  // namespace

struct Sha256::Impl {
  std::vector<UCHAR> object;
  BCRYPT_HASH_HANDLE hash = nullptr;

  Impl() : object(provider().objectSize) { start(); }
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
  void start() {
    NTSTATUS st =
        ::BCryptCreateHash(provider().alg, &hash, object.data(), static_cast<ULONG>(object.size()), nullptr, 0, 0);
    if (st < 0) cngFailed("BCryptCreateHash", st);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  while (!data.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
    // BCryptHashData only reads the input; its parameter is not const.
    NTSTATUS st = ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    if (st < 0) cngFailed("BCryptHashData", st);
    data.remove_prefix(chunk);
  }
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  NTSTATUS st = ::BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0);
  if (st < 0) cngFailed("BCryptFinishHash", st);
  ::BCryptDestroyHash(impl_->hash);
  impl_->hash = nullptr;
  impl_->start();
  return d;
}

}  // namespace platform
