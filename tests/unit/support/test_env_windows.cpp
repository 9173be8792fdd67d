// test_env.h on Windows.
#include <windows.h>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <stdexcept>

#include "platform/windows/wide.h"
#include "test_env.h"

namespace testenv {

using platform::windows_detail::toUtf8;
using platform::windows_detail::toWide;

TempDir::TempDir() {
  // The temporary folder is the user's own here; a random name that nobody
  // holds yet is enough.
  auto root = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "hvtest-%08x%08x", rd(), rd());
    auto p = root / name;
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no free temporary folder name under " + base::u8str(root));
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::wstring wide(const std::string& s) {
  auto w = toWide(s);
  if (!w) throw std::invalid_argument("not UTF-8: " + s);
  return *w;
}
}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring n = wide(name);
  std::wstring buf(64, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD len = ::GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (len == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (len < buf.size()) return toUtf8(std::wstring_view(buf.data(), len));
    buf.resize(len);  // too small: len counts the terminator
  }
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring n = wide(name);
  std::wstring v = value ? wide(*value) : std::wstring();
  // The C runtime keeps its own copy for std::getenv; _wputenv_s updates both
  // it and the process block (an empty value removes the variable there).
  if (::_wputenv_s(n.c_str(), v.c_str()) != 0) ADD_FAILURE() << "_wputenv_s " << name;
  // The process block is what platform::env reads; it can also hold an empty value.
  if (!::SetEnvironmentVariableW(n.c_str(), value ? v.c_str() : nullptr) && value)
    ADD_FAILURE() << "SetEnvironmentVariableW " << name << ": " << ::GetLastError();
}

bool underWine() {
  // Wine's ntdll has exports of its own; Windows' has none of them.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::optional<unsigned> posixMode(const std::filesystem::path&) {
  return std::nullopt;
}

}  // namespace testenv
