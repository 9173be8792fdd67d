// platform::protect / unprotect on Windows: the system's data protection in
// the current user's scope, never asking the user anything. Only that user,
// logged on to this machine, can open the blobs again.
#include <limits>

#include "platform/windows/wide.h"

#include <wincrypt.h>

#include "platform/secret.h"

namespace platform {

using windows_detail::winError;

namespace {

// The input as the API takes it. The API only reads it; its parameter is not
// const. An empty input still gets a valid pointer.
DATA_BLOB inputBlob(std::string_view data) {
  static BYTE none = 0;
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(data.size());
  b.pbData = data.empty() ? &none : reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
  return b;
}

// Copies the system's output out and frees it; `wipe` clears it first (it
// holds the secret in the clear).
std::string takeOutput(DATA_BLOB& out, bool wipe) {
  std::string r;
  if (out.pbData) {
    r.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    if (wipe) ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
  }
  return r;
}

constexpr bool fits(std::string_view data) {
  return data.size() <= std::numeric_limits<DWORD>::max();
}

}  // namespace

base::Result<std::string> protect(std::string_view plain) {
  if (!fits(plain)) return base::fail("本地凭据过大，无法加密", base::ErrKind::TooLarge);
  DATA_BLOB in = inputBlob(plain);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::fail(winError("本地凭据加密失败", ::GetLastError()));
  return takeOutput(out, false);
}

base::Result<std::string> unprotect(std::string_view sealed) {
  // Whatever the reason (damaged data, another user's or machine's blob, a
  // profile without its keys), the blob cannot be opened here.
  if (!fits(sealed)) return base::fail("本地凭据格式无效（长度过大）", base::ErrKind::Decode);
  DATA_BLOB in = inputBlob(sealed);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::fail(winError("本地凭据解密失败", ::GetLastError(), base::ErrKind::Decode));
  return takeOutput(out, true);
}

}  // namespace platform
