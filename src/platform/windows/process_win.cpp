// Windows backend: starting, waiting for, listing and ending processes.
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/windows/argv.h"
#include "platform/windows/wide.h"

namespace platform {

using windows_detail::Handle;
using windows_detail::toWide;
using windows_detail::winError;

namespace {

// The name part of an environment entry. Entries such as "=C:=C:\dir" have a
// name that itself begins with "=".
std::wstring_view envName(std::wstring_view entry) {
  std::size_t eq = entry.find(L'=', 1);
  return eq == std::wstring_view::npos ? entry : entry.substr(0, eq);
}

bool nameLess(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_LESS_THAN;
}

bool nameEqual(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// A UTF-16 environment block: "K=V\0" entries sorted by name, ignoring case,
// as the system keeps them, closed by one more NUL. Names are compared as the
// system compares them, so of two entries for one name the later one wins
// (the caller appended it to override).
base::Result<std::wstring> environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const auto& e : entries) {
    auto w = toWide(e);
    if (!w) return base::fail("环境变量不是有效的 UTF-8 文本", base::ErrKind::Decode);
    if (w->find(L'\0') != std::wstring::npos || w->find(L'=', 1) == std::wstring::npos)
      return base::fail(fmt::format("环境变量格式不对：{}", e), base::ErrKind::Decode);
    wide.push_back(std::move(*w));
  }
  std::stable_sort(wide.begin(), wide.end(),
                   [](const std::wstring& a, const std::wstring& b) { return nameLess(envName(a), envName(b)); });
  std::wstring block;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (i + 1 < wide.size() && nameEqual(envName(wide[i]), envName(wide[i + 1]))) continue;
    block += wide[i];
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

base::Result<Child> spawn(const SpawnOpts& opts) {
  if (opts.program.empty()) return base::fail("没有可启动的程序", base::ErrKind::NotFound);
  std::string shown = windows_detail::toUtf8(opts.program.native());
  auto line = windows_detail::commandLine(opts.program, opts.args);
  if (!line) return base::fail(fmt::format("无法启动 {}：{}", shown, line.error().message), line.error().kind);

  std::wstring cwd = opts.cwd.native();
  if (cwd.find(L'\0') != std::wstring::npos)
    return base::fail(fmt::format("无法启动 {}：工作目录含有空字符", shown), base::ErrKind::Decode);

  std::wstring envBlock;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (opts.env) {
    auto b = environmentBlock(*opts.env);
    if (!b) return base::fail(fmt::format("无法启动 {}：{}", shown, b.error().message), b.error().kind);
    envBlock = std::move(*b);
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (opts.hidden) {
    flags |= CREATE_NO_WINDOW;
    si.dwFlags |= STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line: it needs its own copy.
  std::wstring mutableLine = *line;
  BOOL ok =
      ::CreateProcessW(opts.program.c_str(), mutableLine.data(), nullptr, nullptr,
                       FALSE,  // nothing of ours is inherited
                       flags, opts.env ? envBlock.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  if (!ok) {
    DWORD err = ::GetLastError();
    bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY;
    return base::fail(
        winError(fmt::format("无法启动 {}", shown), err, missing ? base::ErrKind::NotFound : base::ErrKind::Io));
  }
  ::CloseHandle(pi.hThread);
  return Child(static_cast<long>(pi.dwProcessId), reinterpret_cast<std::intptr_t>(pi.hProcess));
}

// The process handle is ours to close; the process itself runs on.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    pid_ = std::exchange(o.pid_, 0);
    handle_ = std::exchange(o.handle_, 0);
  }
  return *this;
}

Child::~Child() {
  if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<int> waitChild(Child& child, std::optional<std::chrono::milliseconds> limit) {
  if (!child.handle()) return -1;
  HANDLE h = reinterpret_cast<HANDLE>(child.handle());
  DWORD ms = INFINITE;
  if (limit) ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(limit->count(), 0, INFINITE - 1));
  DWORD r = ::WaitForSingleObject(h, ms);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!::GetExitCodeProcess(h, &code)) return -1;
  return static_cast<int>(code);
}

void waitChildEnded(Child& child) {
  // The handle keeps the process object, and so its id, until it is closed.
  if (child.handle()) ::WaitForSingleObject(reinterpret_cast<HANDLE>(child.handle()), INFINITE);
}

base::Status killChild(Child& child) {
  if (!child.handle()) return base::fail("没有可结束的进程", base::ErrKind::NotFound);
  HANDLE h = reinterpret_cast<HANDLE>(child.handle());
  if (::TerminateProcess(h, 1)) return base::ok();
  DWORD err = ::GetLastError();
  // A process that has ended already refuses to be ended again.
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return base::ok();
  return base::fail(winError(fmt::format("无法结束进程 {}", child.pid()), err));
}

// Nothing needs reaping here: dropping the handle is all.
base::Status spawnDetached(const SpawnOpts& opts) {
  auto c = spawn(opts);
  if (!c) return base::fail(c.error());
  return base::ok();
}

std::vector<long> listProcessIds() {
  std::vector<long> ids;
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return ids;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e))
    if (e.th32ProcessID != 0) ids.push_back(static_cast<long>(e.th32ProcessID));  // 0: the idle process
  return ids;
}

// The name the system keeps for the running image follows a rename of the
// file. Limited query rights are enough, even for elevated processes of the
// same user.
fs::path processImagePath(long pid) {
  if (pid <= 0) return {};  // long is 32 bits here: any other id fits a DWORD
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return {};
  std::wstring buf(1024, L'\0');
  while (true) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) return fs::path(buf.substr(0, n));
    // A long-path-aware program may live deeper than 1024 units.
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return {};
    buf.resize(32768);
  }
}

namespace {

// The account the process runs as, as a SID in bytes; empty when it cannot
// be read (not allowed, or gone).
std::vector<BYTE> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle t(token);
  DWORD size = 0;
  ::GetTokenInformation(t.get(), TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 4096) return {};
  std::vector<BYTE> buf(size);
  if (!::GetTokenInformation(t.get(), TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  auto* b = static_cast<BYTE*>(sid);
  return std::vector<BYTE>(b, b + ::GetLengthSid(sid));
}

}  // namespace

bool sameUserAndSession(long pid) {
  if (pid <= 0) return false;
  DWORD mine = 0, theirs = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &mine) ||
      !::ProcessIdToSessionId(static_cast<DWORD>(pid), &theirs) || mine != theirs)
    return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return false;
  auto user = processUser(h.get());
  return !user.empty() && user == processUser(::GetCurrentProcess());
}

// Terminating is final, so `grace` has no use here. All are terminated
// first, then waited for together: they end side by side.
void endProcesses(const std::vector<long>& pids, std::chrono::milliseconds /*grace*/, std::chrono::milliseconds wait) {
  const long self = static_cast<long>(::GetCurrentProcessId());
  std::vector<long> seen;
  std::vector<Handle> ending;
  for (long pid : pids) {
    if (pid <= 0 || pid == self) continue;
    if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    // No such process (any more), or not ours to end.
    Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!h.valid()) continue;
    // A process that has ended already refuses to be terminated: nothing to
    // wait for. One that refuses while it runs may be ending already.
    if (!::TerminateProcess(h.get(), 0) && ::WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) continue;
    ending.push_back(std::move(h));
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (const Handle& h : ending) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    DWORD ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
    ::WaitForSingleObject(h.get(), ms);
  }
}

// ExitProcess would run the libraries' detach code, which can wait forever
// on a lock that another of our threads holds at this moment.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // not reached: terminating oneself does not return
}

}  // namespace platform
