// UTF-8 and UTF-16 at the Windows seam. Everything above the backend is
// UTF-8; the Win32 calls take and give UTF-16. Nothing here throws.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::windows_detail {

// UTF-16 of UTF-8 text; nullopt when the text is not valid UTF-8 (a name or
// path that cannot be said in UTF-16 must not silently become another one).
std::optional<std::wstring> toWide(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string toUtf8(std::wstring_view utf16);

// The text for a message code from the system's table, or from the table of
// `module` (a library with codes of its own), as UTF-8 without the trailing
// line break; "" when the table has none.
std::string messageText(DWORD code, HMODULE module = nullptr);
// The system's text for an error code; "错误 <n>" when the system has none.
std::string errorText(DWORD code);
// An Error of kind `kind` saying "<what>：<system text>", with `sys` = code.
base::Error winError(std::string_view what, DWORD code, base::ErrKind kind = base::ErrKind::Io);

// A handle closed when the object goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace platform::windows_detail
