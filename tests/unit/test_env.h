// Test helpers: a scratch folder, scoped environment variables and the few
// file facts that only one system has. The OS calls live in
// support/test_env_posix.cpp and support/test_env_windows.cpp.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace testenv {

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The child `name` (UTF-8, '/' allowed).
  std::filesystem::path operator/(std::string_view name) const { return path_ / base::u8path(name); }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The process environment as the agent reads it (platform::env), with UTF-8
// names and values. On Windows the C runtime's copy (std::getenv) is kept in
// step too.
std::optional<std::string> getEnv(const std::string& name);
void setEnv(const std::string& name, const std::optional<std::string>& value);  // nullopt unsets

// Sets (or, with nullopt, unsets) a variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(getEnv(name_)) {
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The permission bits (st_mode & 0777) of a file on a system that has them;
// nullopt on Windows, where access is governed by ACLs instead. Fails the
// calling test (and returns nullopt) when the file cannot be examined.
std::optional<unsigned> posixMode(const std::filesystem::path& p);

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// True on the system that has POSIX permission bits.
inline constexpr bool kHasPosixModes = !kWindows;

// True when the tests run under Wine rather than on Windows itself.
bool underWine();

// Whether std::filesystem makes and sees symbolic links. libstdc++ for mingw
// does neither: creating one fails and symlink_status follows links.
inline constexpr bool kFilesystemLinks = !kWindows;

}  // namespace testenv
