// test_env.h on Linux.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "test_env.h"

namespace testenv {

TempDir::TempDir() {
  // mkdtemp: a name nobody else holds, created 0700 in the shared /tmp.
  std::string tmpl = (std::filesystem::temp_directory_path() / "hvtest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> getEnv(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) ADD_FAILURE() << "setenv " << name << ": " << std::strerror(errno);
}

bool underWine() {
  return false;
}

std::optional<unsigned> posixMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << p << ": " << std::strerror(errno);
    return std::nullopt;
  }
  return static_cast<unsigned>(st.st_mode & 0777);
}

}  // namespace testenv
