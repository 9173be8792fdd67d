// Windows backend: finding the browser of the console window, starting it
// with the pipe pair it is driven over, and our ends of those pipes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/browser.h"
#include "platform/windows/argv.h"
#include "platform/windows/wide.h"

namespace platform {

using windows_detail::Handle;
using windows_detail::toUtf8;
using windows_detail::winError;

namespace {

// ---------------------------------------------------------------------------
// Finding

// Longer registry values than this are not paths of anything.
constexpr DWORD kMaxValueBytes = 64 * 1024;

// `text` as an existing regular file named by an absolute path. Registered
// paths are sometimes written in quotes.
std::optional<fs::path> existingFile(std::wstring text) {
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  fs::path p(std::move(text));
  // A relative value would be looked up in whatever our working folder is.
  if (!p.is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<std::wstring> expand(const std::wstring& text) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD need = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (need == 0) return std::nullopt;
    std::wstring out(need, L'\0');
    DWORD got = ::ExpandEnvironmentStringsW(text.c_str(), out.data(), need);
    if (got == 0) return std::nullopt;
    if (got <= need) {
      out.resize(got - 1);  // got counts the terminator
      return out;
    }
    // The environment grew in between: try again with the new size.
  }
  return std::nullopt;
}

// The default value of App Paths\<exe> under `root` in registry view `view`
// (REG_EXPAND_SZ expanded).
std::optional<std::wstring> appPath(HKEY root, REGSAM view, const wchar_t* exe) {
  std::wstring sub = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  std::vector<wchar_t> buf;
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS r = ERROR_MORE_DATA;
  // Its size first; again when it grew in between.
  for (int attempt = 0; attempt < 3 && r == ERROR_MORE_DATA; ++attempt) {
    r = ::RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes);
    if (r != ERROR_SUCCESS) break;
    if (bytes > kMaxValueBytes) {
      r = ERROR_FILE_TOO_LARGE;
      break;
    }
    buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');  // room for a missing terminator
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    r = ::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes);
  }
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::wstring value(buf.data(), bytes / sizeof(wchar_t));
  value.resize(std::wcslen(value.c_str()));  // stored values need not end in exactly one NUL
  if (type == REG_EXPAND_SZ) return expand(value);
  return value;
}

std::optional<std::wstring> envVar(const wchar_t* name) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.assign(n, L'\0');  // n counts the terminator
  }
  return std::nullopt;
}

struct InstallFolder {
  const wchar_t* var;  // the folder's environment variable
  const wchar_t* sub;  // where the browser lives under it
};

struct KnownBrowser {
  const wchar_t* exe;
  const char* name;
  std::vector<InstallFolder> folders;  // in the order they are tried
};

std::optional<fs::path> locate(const KnownBrowser& b) {
  // The user's registration, then the machine's (64-bit, then 32-bit view).
  const std::pair<HKEY, REGSAM> keys[] = {
      {HKEY_CURRENT_USER, 0}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}};
  for (auto [root, view] : keys) {
    if (auto v = appPath(root, view, b.exe))
      if (auto p = existingFile(*v)) return p;
  }
  for (const auto& f : b.folders) {
    auto base = envVar(f.var);
    if (!base || base->empty()) continue;
    if (auto p = existingFile(*base + L"\\" + f.sub + L"\\" + b.exe)) return p;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Our ends of the pipes

// Anonymous pipes know no overlapped I/O, so a blocked read is ended with
// CancelSynchronousIo on the thread doing it. Every operation in progress is
// recorded with its thread, so that cancel() and close() can reach it, and
// the handle is released only once no operation uses it.
class HandleEnd final : public PipeEnd {
 public:
  explicit HandleEnd(HANDLE h) : h_(h) {}
  ~HandleEnd() override { close(); }

  base::Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    while (true) {
      if (!enter(Op::Read)) return std::size_t{0};
      DWORD got = 0;
      BOOL ok = ::ReadFile(h_, buf.data(), want, &got, nullptr);
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (leave(Op::Read)) return std::size_t{0};
      if (ok && got > 0) return std::size_t{got};
      // A writer's zero-length write completes a read with nothing: not the end.
      if (ok) continue;
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
      return base::fail(winError("读取浏览器管道失败", err));
    }
  }

  base::Status writeAll(std::string_view data) override {
    if (!enter(Op::Write)) return base::fail("浏览器管道已关闭", base::ErrKind::Io);
    DWORD err = ERROR_SUCCESS;
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      DWORD done = 0;
      if (!::WriteFile(h_, data.data(), chunk, &done, nullptr)) {
        err = ::GetLastError();
        break;
      }
      data.remove_prefix(done);
    }
    bool closed = leave(Op::Write);
    if (err == ERROR_SUCCESS) return base::ok();
    if (closed) return base::fail("浏览器管道已关闭", base::ErrKind::Io);
    if (err == ERROR_BROKEN_PIPE || err == ERROR_NO_DATA)
      return base::fail(winError("浏览器已关闭管道", err, base::ErrKind::Io));
    return base::fail(winError("写入浏览器管道失败", err));
  }

  void cancel() override {
    std::unique_lock lock(m_);
    cancelled_ = true;
    stop(lock, true);
  }

  void close() override {
    std::unique_lock lock(m_);
    if (closed_) return;
    closed_ = true;
    stop(lock, false);
    releaseIfIdle();
  }

 private:
  enum class Op { Read, Write };
  struct Busy {
    DWORD thread;
    Op op;
  };

  // False when the operation must not start: the end is closed, or
  // cancelled for a read.
  bool enter(Op op) {
    std::lock_guard lock(m_);
    if (closed_ || (op == Op::Read && cancelled_)) return false;
    busy_.push_back({::GetCurrentThreadId(), op});
    return true;
  }

  // True when the operation was stopped from outside (its result does not count).
  bool leave(Op op) {
    std::lock_guard lock(m_);
    DWORD self = ::GetCurrentThreadId();
    auto it = std::find_if(busy_.begin(), busy_.end(), [&](const Busy& b) { return b.thread == self; });
    if (it != busy_.end()) busy_.erase(it);
    if (closed_) releaseIfIdle();
    left_.notify_all();
    return closed_ || (op == Op::Read && cancelled_);
  }

  void releaseIfIdle() {
    if (busy_.empty() && h_) {
      ::CloseHandle(h_);
      h_ = nullptr;
    }
  }

  // Cancels the reads (or every operation) until their threads have left
  // them. A thread may be between enter() and the system call, where there
  // is nothing to cancel yet: hence the retries. A thread is cancelled only
  // while it is recorded, so no I/O of anything else is hit. Gives up after
  // a while rather than hang on a thread the system would not cancel: the
  // last operation to leave then releases the handle.
  void stop(std::unique_lock<std::mutex>& lock, bool readsOnly) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      bool any = false;
      for (const auto& b : busy_) {
        if (readsOnly && b.op != Op::Read) continue;
        any = true;
        if (HANDLE t = ::OpenThread(THREAD_TERMINATE, FALSE, b.thread)) {
          ::CancelSynchronousIo(t);
          ::CloseHandle(t);
        }
      }
      if (!any) return;
      left_.wait_for(lock, std::chrono::milliseconds(2));
    }
  }

  HANDLE h_;
  std::mutex m_;
  std::condition_variable left_;
  std::vector<Busy> busy_;
  bool cancelled_ = false;
  bool closed_ = false;
};

// The C runtime's descriptor table in STARTUPINFO.lpReserved2: a count, one
// flag byte per descriptor, then one handle per descriptor, packed.
constexpr unsigned char kCrtOpen = 0x01;
constexpr unsigned char kCrtPipe = 0x08;

std::vector<BYTE> crtDescriptors(HANDLE fd3, HANDLE fd4) {
  constexpr int kCount = 5;
  const unsigned char flags[kCount] = {0, 0, 0, kCrtOpen | kCrtPipe, kCrtOpen | kCrtPipe};
  const HANDLE handles[kCount] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, fd3, fd4};
  std::vector<BYTE> out(sizeof(int) + sizeof flags + sizeof handles);
  int count = kCount;
  std::memcpy(out.data(), &count, sizeof count);
  std::memcpy(out.data() + sizeof count, flags, sizeof flags);
  std::memcpy(out.data() + sizeof count + sizeof flags, handles, sizeof handles);
  return out;
}

class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (ready_) ::DeleteProcThreadAttributeList(get());
  }

  bool init(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return false;
    buf_.assign(size, 0);
    ready_ = ::InitializeProcThreadAttributeList(get(), count, 0, &size);
    return ready_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }

 private:
  std::vector<BYTE> buf_;
  bool ready_ = false;
};

// Bigger than the default so that a usual message goes in one write.
constexpr DWORD kPipeBuffer = 64 * 1024;

}  // namespace

std::optional<BrowserProgram> findBrowser() {
  const KnownBrowser known[] = {
      {L"msedge.exe",
       "Microsoft Edge",
       {{L"ProgramFiles(x86)", L"Microsoft\\Edge\\Application"}, {L"ProgramFiles", L"Microsoft\\Edge\\Application"}}},
      {L"chrome.exe",
       "Google Chrome",
       {{L"ProgramFiles", L"Google\\Chrome\\Application"},
        {L"ProgramFiles(x86)", L"Google\\Chrome\\Application"},
        {L"LOCALAPPDATA", L"Google\\Chrome\\Application"}}},
  };
  for (const auto& b : known) {
    if (auto p = locate(b)) return BrowserProgram{std::move(*p), b.name};
  }
  return std::nullopt;
}

base::Result<BrowserProcess> launchBrowser(const fs::path& program, const std::vector<std::string>& args) {
  if (program.empty()) return base::fail("没有可启动的浏览器", base::ErrKind::NotFound);
  std::string shown = toUtf8(program.native());
  std::string what = fmt::format("无法启动 {}", shown);

  // Ours are not inheritable; the browser's ends become so just for this start.
  HANDLE h[4] = {};
  if (!::CreatePipe(&h[0], &h[1], nullptr, kPipeBuffer)) return base::fail(winError(what, ::GetLastError()));
  Handle browserRead(h[0]), ourWrite(h[1]);
  if (!::CreatePipe(&h[2], &h[3], nullptr, kPipeBuffer)) return base::fail(winError(what, ::GetLastError()));
  Handle ourRead(h[2]), browserWrite(h[3]);
  for (HANDLE b : {browserRead.get(), browserWrite.get()}) {
    if (!::SetHandleInformation(b, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return base::fail(winError(what, ::GetLastError()));
  }

  // Handle values are the same in the child; it reads them as decimal numbers.
  std::vector<std::string> all = args;
  all.push_back(fmt::format("--remote-debugging-io-pipes={},{}", reinterpret_cast<std::uintptr_t>(browserRead.get()),
                            reinterpret_cast<std::uintptr_t>(browserWrite.get())));
  auto line = windows_detail::commandLine(program, all);
  if (!line) return base::fail(fmt::format("{}：{}", what, line.error().message), line.error().kind);

  // Exactly these two are inherited, whatever else of ours is inheritable.
  HANDLE inherit[2] = {browserRead.get(), browserWrite.get()};
  AttributeList attrs;
  if (!attrs.init(1) || !::UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                     sizeof inherit, nullptr, nullptr))
    return base::fail(winError(what, ::GetLastError()));

  auto crt = crtDescriptors(browserRead.get(), browserWrite.get());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // No standard handles: otherwise the child would get the values of ours,
  // which name nothing (or something else) there.
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.cbReserved2 = static_cast<WORD>(crt.size());
  si.StartupInfo.lpReserved2 = crt.data();
  si.lpAttributeList = attrs.get();

  PROCESS_INFORMATION pi{};
  std::wstring mutableLine = *line;  // CreateProcessW may write into it
  BOOL ok = ::CreateProcessW(program.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr,
                             nullptr, &si.StartupInfo, &pi);
  if (!ok) {
    DWORD err = ::GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return base::fail(winError(what, err, missing ? base::ErrKind::NotFound : base::ErrKind::Io));
  }
  ::CloseHandle(pi.hThread);
  // Only the browser may hold its ends: it sees the end of our stream when
  // ours closes, and we see the end of its when it exits.
  browserRead.reset();
  browserWrite.reset();

  BrowserProcess out;
  out.child = Child(static_cast<long>(pi.dwProcessId), reinterpret_cast<std::intptr_t>(pi.hProcess));
  out.toBrowser = std::make_unique<HandleEnd>(ourWrite.release());
  out.fromBrowser = std::make_unique<HandleEnd>(ourRead.release());
  return out;
}

}  // namespace platform
