// Windows backend: process basics, environment, paths and files.
#include <winsock2.h>

#include "platform/windows/argv.h"
#include "platform/windows/wide.h"

#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "platform/sys.h"

namespace platform {

using windows_detail::Handle;
using windows_detail::toUtf8;
using windows_detail::toWide;
using windows_detail::winError;

namespace {

// Function-local statics: init() may be called from another file's static
// constructor, before the globals of this one are built.
Names& gNames() {
  static Names n;
  return n;
}

// The terminate handler, and whether the watcher is running it right now.
struct TermState {
  std::mutex mu;
  std::condition_variable idle;
  std::condition_variable wake;
  std::function<void()> handler;
  bool running = false;
  bool pending = false;
  int requests = 0;
  bool watching = false;  // the watcher thread runs (started by the first request)
  std::thread::id thread;
};
// Never destroyed: the watcher waits on it until the process is gone.
TermState& term() {
  static TermState* t = new TermState;
  return *t;
}

// What the system itself reports for a process ended by Ctrl+C.
constexpr UINT kCtrlExitCode = 0xC000013A;

[[noreturn]] void endNow() {
  ::TerminateProcess(::GetCurrentProcess(), kCtrlExitCode);
  std::_Exit(static_cast<int>(kCtrlExitCode));
}

// Runs the handler on a thread of our own: the system's control thread then
// only hands the request over, and onTerminate can wait for a running handler
// without depending on how the system schedules its control threads.
void termWatcher() {
  TermState& t = term();
  std::unique_lock lk(t.mu);
  while (true) {
    t.wake.wait(lk, [&] { return t.pending; });
    t.pending = false;
    std::function<void()> handler = t.handler;
    if (!handler) continue;
    t.running = true;
    t.thread = std::this_thread::get_id();
    lk.unlock();
    handler();
    lk.lock();
    t.running = false;
    t.thread = {};
    t.idle.notify_all();
  }
}

BOOL WINAPI onConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  TermState& t = term();
  {
    std::lock_guard lk(t.mu);
    // A second request ends the process even if the orderly path hangs.
    if (!t.handler || ++t.requests > 1) endNow();
    t.pending = true;
    // Started only now: most processes never get a request, and each idle
    // thread costs memory (about a MiB under Wine).
    if (!t.watching) {
      t.watching = true;
      // Lives as long as the process; touches only the terminate state.
      std::thread(termWatcher).detach();
    }
  }
  t.wake.notify_one();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns: hold it until the
    // orderly path has ended the process itself (the system's own time limit
    // still applies).
    ::Sleep(INFINITE);
  }
  return TRUE;
}

// A path as the wide calls take it. Absolute paths longer than the classic
// limit get the \\?\ form, which Windows 7 needs for them.
Result<std::wstring> sysPath(const fs::path& p) {
  const std::wstring& w = p.native();
  if (w.empty()) return base::fail("路径为空", base::ErrKind::Decode);
  if (w.find(L'\0') != std::wstring::npos) return base::fail("路径含有空字符", base::ErrKind::Decode);
  if (w.size() < MAX_PATH - 12 || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return std::unexpected(winError("路径无效", ::GetLastError(), base::ErrKind::Decode));
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::unexpected(winError("路径无效", ::GetLastError(), base::ErrKind::Decode));
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) return full;  // a device path: leave as is
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Also for names that are not valid UTF-16 (u8str would throw on them).
std::string show(const fs::path& p) {
  return toUtf8(p.native());
}

bool isMissing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

}  // namespace

void restrictLibrarySearch() {
  // Windows 7 without KB2533623 lacks the call: there at least the working
  // folder leaves the search.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC p = kernel32 ? ::GetProcAddress(kernel32, "SetDefaultDllDirectories") : nullptr;
  auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(p));
  if (!setDefault || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryW(L"");
}

void init(const Names& names) {
  static std::once_flag once;
  std::call_once(once, [&] {
    gNames() = names;
    // Diagnostic lines end in "\n" as on Linux; the CRT's text mode would
    // turn that into CR LF for whoever reads them.
    _setmode(_fileno(stderr), _O_BINARY);
    term();
    WSADATA wsa;
    if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0)
      base::diagf("网络组件初始化失败：{}", windows_detail::errorText(static_cast<DWORD>(rc)));
    if (!::SetConsoleCtrlHandler(onConsoleCtrl, TRUE))
      base::diagf("无法接收控制台结束请求：{}", windows_detail::errorText(::GetLastError()));
  });
}

const Names& names() {
  return gNames();
}

std::vector<std::string> arguments(int, char**) {
  // The narrow argv is in the ANSI code page: read the wide command line.
  std::vector<std::string> out;
  auto all = windows_detail::splitCommandLine(::GetCommandLineW());
  for (std::size_t i = 1; i < all.size(); ++i) out.push_back(windows_detail::toUtf8(all[i]));
  return out;
}

void onTerminate(std::function<void()> handler) {
  TermState& t = term();
  std::unique_lock lk(t.mu);
  // The caller may be about to destroy what the running handler uses: wait
  // until it has returned (unless this is the handler itself calling).
  if (t.thread != std::this_thread::get_id()) t.idle.wait(lk, [&] { return !t.running; });
  t.handler = std::move(handler);
}

long processId() {
  return static_cast<long>(::GetCurrentProcessId());
}

std::optional<std::string> env(std::string_view name) {
  auto wname = toWide(name);
  if (!wname) {
    base::diag("环境变量名不是有效的 UTF-8 文本");
    return std::nullopt;
  }
  // No variable has such a name.
  if (wname->empty() || wname->find_first_of(std::wstring_view(L"=\0", 2)) != std::wstring::npos) return std::nullopt;
  std::wstring value(64, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small a buffer: n is the size needed, NUL included. The value may
    // change between two calls, hence the loop.
    if (n >= value.size()) {
      value.assign(n, L'\0');
      continue;
    }
    value.resize(n);
    return toUtf8(value);
  }
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  // Entries such as "=C:=C:\dir" (per-drive folders) are kept: handed back to
  // spawn they keep their meaning.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(toUtf8(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

fs::path exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 65536) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer means the name was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
  return {};
}

namespace {

// "\\?\C:\a" → "C:\a" and "\\?\UNC\srv\share" → "\\srv\share", unless the
// path needs the long form: too long for the classic calls, or a name that
// they would change (trailing dot or blank).
std::wstring withoutLongPrefix(std::wstring p) {
  std::wstring shortForm;
  if (p.starts_with(L"\\\\?\\UNC\\"))
    shortForm = L"\\\\" + p.substr(8);
  else if (p.starts_with(L"\\\\?\\") && p.size() >= 6 && p[5] == L':')
    shortForm = p.substr(4);
  else
    return p;
  if (shortForm.size() >= MAX_PATH) return p;
  std::size_t start = 0;
  while (start <= shortForm.size()) {
    std::size_t end = shortForm.find(L'\\', start);
    if (end == std::wstring::npos) end = shortForm.size();
    if (end > start && (shortForm[end - 1] == L'.' || shortForm[end - 1] == L' ')) {
      std::wstring_view part(shortForm.data() + start, end - start);
      if (part != L"." && part != L"..") return p;
    }
    start = end + 1;
  }
  return shortForm;
}

}  // namespace

fs::path exePathResolved() {
  fs::path p = exePath();
  if (p.empty()) return p;
  auto sp = sysPath(p);
  if (!sp) return p;
  // No access right is needed to ask for a handle's final name.
  Handle h(::CreateFileW(sp->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return p;
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return p;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(withoutLongPrefix(std::move(buf)));
    }
    if (n > 65536) return p;
    buf.assign(n, L'\0');
  }
}

namespace {

// mingw keeps the folder ids in libuuid, which the program does not link.
constexpr KNOWNFOLDERID kRoamingAppData = {
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
constexpr KNOWNFOLDERID kLocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

fs::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  fs::path out;
  if (SUCCEEDED(hr) && raw) out = fs::path(std::wstring(raw));
  ::CoTaskMemFree(raw);
  return out;
}

}  // namespace

fs::path knownDir(Known which) {
  switch (which) {
    case Known::UserConfig:
      return knownFolder(kRoamingAppData);
    case Known::UserCache:
      return knownFolder(kLocalAppData);
    case Known::Temp: {
      wchar_t buf[MAX_PATH + 2];
      DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
      if (n == 0 || n > MAX_PATH + 1) return {};
      std::wstring t(buf, n);
      // "C:\Users\x\AppData\Local\Temp\" → without the last separator, so
      // that filename() and parent_path() mean what they say.
      if (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
      return fs::path(t);
    }
    case Known::Runtime:
      // No sockets or lock files here (the single-instance lock is a named
      // mutex); the one remaining use is the last fallback for the data
      // folder, and the per-user local application data is private to the
      // user by its access list.
      return knownFolder(kLocalAppData);
  }
  return {};
}

bool canReplaceRunningProgram() { return false; }

Status replaceFile(const fs::path& from, const fs::path& to) {
  auto src = sysPath(from);
  if (!src) return std::unexpected(src.error());
  auto dst = sysPath(to);
  if (!dst) return std::unexpected(dst.error());
  // A virus scanner or an indexer that has just opened the file holds it for
  // a moment: try again a few times before giving up.
  DWORD err = 0;
  for (DWORD delayMs = 10;; delayMs *= 2) {
    if (::MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    err = ::GetLastError();
    bool busy = err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
    if (!busy || delayMs > 320) break;
    ::Sleep(delayMs);
  }
  return std::unexpected(winError("重命名失败", err, isMissing(err) ? base::ErrKind::NotFound : base::ErrKind::Io));
}

base::Result<bool> renameNoReplace(const fs::path& from, const fs::path& to) {
  auto src = sysPath(from);
  if (!src) return std::unexpected(src.error());
  auto dst = sysPath(to);
  if (!dst) return std::unexpected(dst.error());
  if (::MoveFileExW(src->c_str(), dst->c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  return std::unexpected(winError("重命名失败", err, base::ErrKind::Io));
}

namespace {

// WriteFile and ReadFile take 32-bit counts.
constexpr std::size_t kMaxIo = 1u << 30;

Status writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxIo));
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr))
      return std::unexpected(winError("写入失败", ::GetLastError()));
    if (done == 0) return base::fail("写入失败：没有写入任何数据", base::ErrKind::Io);
    data.remove_prefix(done);
  }
  return {};
}

class WinWriteFile final : public WriteFile {
 public:
  explicit WinWriteFile(Handle h) : h_(std::move(h)) {}
  ~WinWriteFile() override { close(); }
  Status write(std::string_view data) override {
    if (!h_.valid()) return base::fail("写入失败：文件已关闭", base::ErrKind::Io);
    return writeAll(h_.get(), data);
  }
  Status syncAndClose() override {
    if (!h_.valid()) return {};
    bool flushed = ::FlushFileBuffers(h_.get());
    DWORD err = flushed ? 0 : ::GetLastError();
    HANDLE h = h_.release();
    bool closed = ::CloseHandle(h);
    if (!flushed) return std::unexpected(winError("写入磁盘失败", err));
    if (!closed) return std::unexpected(winError("写入磁盘失败", ::GetLastError()));
    return {};
  }
  void close() override { h_.reset(); }

 private:
  Handle h_;
};

class WinReadFile final : public ReadFile {
 public:
  explicit WinReadFile(Handle h) : h_(std::move(h)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    DWORD got = 0;
    if (!::ReadFile(h_.get(), buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
      return std::unexpected(winError("读取失败", err));
    }
    return static_cast<std::size_t>(got);
  }

 private:
  Handle h_;
};

// Permission bits have no meaning here: files get the folder's access list.
// Handles are never inheritable (no security attributes). Others may read a
// file we write, and rename or delete one we read, as on POSIX systems.
Result<Handle> openFile(const fs::path& p, DWORD access, DWORD share, DWORD disposition, std::string_view what) {
  auto sp = sysPath(p);
  if (!sp) {
    auto e = sp.error();
    e.message = fmt::format("{} {}：{}", what, show(p), e.message);
    return std::unexpected(e);
  }
  Handle h(::CreateFileW(sp->c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    return std::unexpected(winError(fmt::format("{} {}", what, show(p)), err,
                                    isMissing(err) ? base::ErrKind::NotFound : base::ErrKind::Io));
  }
  return h;
}

}  // namespace

Result<std::unique_ptr<WriteFile>> openForWrite(const fs::path& p, fs::perms /*perms*/) {
  auto h = openFile(p, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS, "无法写入");
  if (!h) return std::unexpected(h.error());
  return std::unique_ptr<WriteFile>(new WinWriteFile(std::move(*h)));
}

// CREATE_NEW fails on any existing name, a link included.
Result<std::unique_ptr<WriteFile>> createForWrite(const fs::path& p, fs::perms /*perms*/) {
  auto h = openFile(p, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, "无法写入");
  if (!h) return std::unexpected(h.error());
  return std::unique_ptr<WriteFile>(new WinWriteFile(std::move(*h)));
}

Result<std::unique_ptr<ReadFile>> openForRead(const fs::path& p) {
  auto h = openFile(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, "无法读取");
  if (!h) return std::unexpected(h.error());
  return std::unique_ptr<ReadFile>(new WinReadFile(std::move(*h)));
}

Status probeWritable(const fs::path& p, fs::perms /*perms*/) {
  auto sp = sysPath(p);
  if (!sp) return std::unexpected(sp.error());
  HANDLE h = ::CreateFileW(sp->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return base::fail(windows_detail::errorText(err), base::ErrKind::Io, 0, static_cast<int>(err));
  }
  ::CloseHandle(h);
  ::DeleteFileW(sp->c_str());
  return {};
}

Status appendToFile(const fs::path& p, std::string_view data, fs::perms /*perms*/) {
  // Append-only access: every write lands at the current end, also when
  // another process appends to the same log.
  auto h = openFile(p, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS,
                    "无法打开文件");
  if (!h) return std::unexpected(h.error());
  return writeAll(h->get(), data);
}

namespace {

// One level of removeTree on a path in the system's form.
void removeTreeW(const std::wstring& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  // A symbolic link or junction: remove the link itself, never look inside.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY)
      ::RemoveDirectoryW(path.c_str());
    else
      ::DeleteFileW(path.c_str());
    return;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    ::DeleteFileW(path.c_str());
    return;
  }
  WIN32_FIND_DATAW fd;
  HANDLE find = ::FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring_view name(fd.cFileName);
      if (name == L"." || name == L"..") continue;
      removeTreeW(path + L"\\" + std::wstring(name));
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

void removeTree(const fs::path& p) {
  if (auto sp = sysPath(p)) removeTreeW(*sp);
}

Status syncTree(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto h = openFile(it->path(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      OPEN_EXISTING, "写入磁盘失败");
    if (!h) return std::unexpected(h.error());
    if (!::FlushFileBuffers(h->get())) return std::unexpected(winError("写入磁盘失败", ::GetLastError()));
  }
  if (ec) return base::fail("写入磁盘失败：" + ec.message(), base::ErrKind::Io);
  return {};
}

Status touchFile(const fs::path& p, fs::perms /*perms*/) {
  auto h =
      openFile(p, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_ALWAYS, "无法创建文件");
  if (!h) return std::unexpected(h.error());
  return {};
}

void randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), kMaxIo));
    NTSTATUS st = ::BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      // No entropy source at all: nothing sane to do.
      base::diagf("系统随机数生成失败（0x{:08X}）", static_cast<unsigned long>(st));
      std::abort();
    }
    out = out.subspan(chunk);
  }
}

// The per-user folders carry the user's access list already.
Status makePrivate(const fs::path&) {
  return {};
}

// One file, whatever the letter case or short (8.3) names say.
bool samePath(const fs::path& a, const fs::path& b) {
  if (a.empty() || b.empty()) return false;
  auto longForm = [](const fs::path& p) {
    std::wstring in = p.lexically_normal().native();
    wchar_t buf[4096];
    DWORD n = ::GetLongPathNameW(in.c_str(), buf, 4096);
    return n > 0 && n < 4096 ? std::wstring(buf, n) : in;
  };
  std::wstring x = longForm(a), y = longForm(b);
  if (x.size() > 0x7FFFFFFF || y.size() > 0x7FFFFFFF) return false;
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto wa = toWide(a), wb = toWide(b);
  if (!wa || !wb) return false;
  if (wa->size() > 0x7FFFFFFF || wb->size() > 0x7FFFFFFF) return false;
  return ::CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(), static_cast<int>(wb->size()),
                                TRUE) == CSTR_EQUAL;
}

std::optional<std::string> machineGuid() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  wchar_t buf[256] = {};
  DWORD bytes = sizeof(buf) - sizeof(wchar_t);  // room for a missing terminator
  DWORD type = 0;
  LSTATUS r = ::RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(buf), &bytes);
  ::RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::string t = base::trim(toUtf8(std::wstring(buf, std::wcslen(buf))));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace platform
