// Windows backend: the per-user Run value. The value's name is the entry's
// display name; its data (REG_SZ) is the command line.
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/autostart.h"
#include "platform/windows/wide.h"

namespace platform {

using windows_detail::errorText;
using windows_detail::toUtf8;
using windows_detail::toWide;
using windows_detail::winError;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An empty value name means the key's default value, which is not an entry.
std::optional<std::wstring> valueName(std::string_view name) {
  auto w = toWide(name);
  if (!w || w->empty() || w->find(L'\0') != std::wstring::npos) return std::nullopt;
  return w;
}

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (k_) ::RegCloseKey(k_);
  }
  HKEY* out() { return &k_; }
  HKEY get() const { return k_; }

 private:
  HKEY k_ = nullptr;
};

std::string typeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return fmt::format("类型 {}", type);
  }
}

}  // namespace

std::optional<std::string> autostartGet(std::string_view name) {
  auto wname = valueName(name);
  if (!wname) {
    base::diag("开机自启动项的名称无效");
    return std::nullopt;
  }
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.out());
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (rc != ERROR_SUCCESS) {
    base::diagf("无法读取开机自启动项：{}", errorText(static_cast<DWORD>(rc)));
    return std::nullopt;
  }
  std::vector<BYTE> data(512);
  DWORD type = REG_NONE;
  while (true) {
    DWORD size = static_cast<DWORD>(data.size());
    rc = ::RegQueryValueExW(key.get(), wname->c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The size needed, plus room for a value that grows meanwhile.
      data.resize(static_cast<std::size_t>(size) + 64);
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
    if (rc != ERROR_SUCCESS) {
      base::diagf("无法读取开机自启动项「{}」：{}", name, errorText(static_cast<DWORD>(rc)));
      return std::nullopt;
    }
    data.resize(size);
    break;
  }
  if (type != REG_SZ) {
    base::diagf("开机自启动项「{}」是 {}（{} 字节），不是本程序写的 REG_SZ，按未登记处理", name, typeName(type),
                data.size());
    return std::nullopt;
  }
  // The stored text need not end in NUL (nor have an even length); it ends
  // at the first NUL if it has one.
  std::wstring text(data.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), data.data(), text.size() * sizeof(wchar_t));
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return toUtf8(text);
}

base::Status autostartSet(std::string_view name, std::string_view command) {
  auto wname = valueName(name);
  if (!wname) return base::fail("开机自启动项的名称无效", base::ErrKind::Decode);
  auto wcmd = toWide(command);
  if (!wcmd || wcmd->find(L'\0') != std::wstring::npos)
    return base::fail("开机自启动命令不是有效的文本", base::ErrKind::Decode);
  Key key;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(winError("无法打开开机自启动注册表项", static_cast<DWORD>(rc)));
  // The stored size counts the closing NUL.
  std::size_t bytes = (wcmd->size() + 1) * sizeof(wchar_t);
  if (bytes > 0xFFFFFFFF) return base::fail("开机自启动命令太长", base::ErrKind::TooLarge);
  rc = ::RegSetValueExW(key.get(), wname->c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wcmd->c_str()),
                        static_cast<DWORD>(bytes));
  if (rc != ERROR_SUCCESS) return std::unexpected(winError("无法写入开机自启动项", static_cast<DWORD>(rc)));
  return base::ok();
}

void autostartRemove(std::string_view name) {
  auto wname = valueName(name);
  if (!wname) {
    base::diag("开机自启动项的名称无效");
    return;
  }
  Key key;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.out());
  if (rc == ERROR_SUCCESS) rc = ::RegDeleteValueW(key.get(), wname->c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    base::diagf("无法删除开机自启动项「{}」：{}", name, errorText(static_cast<DWORD>(rc)));
}

}  // namespace platform
