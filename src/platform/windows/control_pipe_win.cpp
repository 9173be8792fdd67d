// Windows backend: the control pipe of the tray without an icon, both ends.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "platform/sys.h"
#include "platform/windows/control_pipe.h"

namespace platform::windows_detail {

namespace {

using Clock = std::chrono::steady_clock;

// What each step of one connection may take: a client that connects and
// stalls holds the server this long at most.
constexpr auto kStepLimit = std::chrono::seconds(2);
// The longest reply a client accepts (the menu as JSON is far shorter).
constexpr std::size_t kReplyCap = 1 << 20;

DWORD msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
}

enum class Io { Ok, Eof, Failed };

// One overlapped read or write, waited for until the deadline or until
// `stop` is set (when given). On Ok, `done` holds the byte count.
Io overlappedIo(HANDLE h, HANDLE ev, HANDLE stop, bool write, void* buf, DWORD n, Clock::time_point deadline,
                DWORD& done) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ::ResetEvent(ev);
  done = 0;
  BOOL ok = write ? ::WriteFile(h, buf, n, nullptr, &ov) : ::ReadFile(h, buf, n, nullptr, &ov);
  if (!ok) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA)
      return write ? Io::Failed : Io::Eof;
    if (err != ERROR_IO_PENDING) return Io::Failed;
    HANDLE waits[2] = {ev, stop};
    DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, msLeft(deadline));
    if (w != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      ::GetOverlappedResult(h, &ov, &done, TRUE);
      return Io::Failed;
    }
  }
  if (!::GetOverlappedResult(h, &ov, &done, FALSE)) {
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return write ? Io::Failed : Io::Eof;
    return Io::Failed;
  }
  return Io::Ok;
}

bool writeAll(HANDLE h, HANDLE ev, HANDLE stop, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 16)), done = 0;
    if (overlappedIo(h, ev, stop, true, const_cast<char*>(data.data()), n, deadline, done) != Io::Ok || done == 0)
      return false;
    data.remove_prefix(done);
  }
  return true;
}

// Reads one line (without its line feed) of at most `cap` bytes. The pipe
// ending after some text gives that text, as the Linux socket does.
std::optional<std::string> readLine(HANDLE h, HANDLE ev, HANDLE stop, std::size_t cap, Clock::time_point deadline) {
  std::string line;
  char buf[512];
  while (true) {
    DWORD got = 0;
    Io r = overlappedIo(h, ev, stop, false, buf, sizeof buf, deadline, got);
    if (r == Io::Failed) return std::nullopt;
    if (r == Io::Eof) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    std::string_view chunk(buf, got);
    if (auto nl = chunk.find('\n'); nl != std::string_view::npos) {
      if (line.size() + nl > cap) return std::nullopt;
      line.append(chunk.substr(0, nl));
      return line;
    }
    if (line.size() + chunk.size() > cap) return std::nullopt;
    line.append(chunk);
  }
}

Handle newEvent() {
  return Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

}  // namespace

std::wstring currentUserSid() {
  static std::once_flag once;
  static std::wstring sid;
  std::call_once(once, [] {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return;
    std::vector<std::uint8_t> buf(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return;
    sid = text;
    ::LocalFree(text);
  });
  return sid;
}

std::wstring controlPipeName() {
  auto sid = currentUserSid();
  auto app = toWide(names().appDir);
  if (sid.empty() || !app || app->empty()) return {};
  return L"\\\\.\\pipe\\" + *app + L"-" + sid + L"-tray";
}

std::optional<std::string> controlRequest(std::string_view line, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto name = controlPipeName();
  if (name.empty()) return std::nullopt;
  Handle pipe;
  while (true) {
    // Identification only: the server may learn who asks, never act as us.
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) break;
    DWORD err = ::GetLastError();
    DWORD left = msLeft(deadline);
    if (left == 0) return std::nullopt;
    if (err != ERROR_PIPE_BUSY) {
      // Nobody serves the pipe yet, or the one instance is between two
      // clients (Wine then reports it missing): ask again shortly.
      ::Sleep(std::min<DWORD>(left, 20));
      continue;
    }
    // Another client is being served; the wait returns early when the
    // instance is free again (or at once on some systems: then pause briefly).
    if (!::WaitNamedPipeW(name.c_str(), left) && ::GetLastError() != ERROR_SEM_TIMEOUT)
      ::Sleep(std::min<DWORD>(left, 10));
  }
  Handle ev = newEvent();
  if (!ev.valid()) return std::nullopt;
  std::string request(line);
  request += '\n';
  if (!writeAll(pipe.get(), ev.get(), nullptr, request, deadline)) return std::nullopt;
  return readLine(pipe.get(), ev.get(), nullptr, kReplyCap, deadline);
}

PipeLineServer::~PipeLineServer() {
  stop();
}

base::Status PipeLineServer::start(const std::wstring& name, Handler handle) {
  if (thread_.joinable()) return base::fail("控制管道已在运行");
  const auto sid = currentUserSid();
  if (name.empty() || sid.empty()) return base::fail("控制管道没有名称（读不到当前用户的 SID）");
  // Owned by and open to the current user only; "P" keeps inherited entries out.
  std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return base::fail(winError("控制管道的访问权限无法设置", ::GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // First instance only: when the name is taken (another instance of ours,
  // or anyone squatting it) creation fails instead of joining their pipe.
  // One instance: requests are served one at a time.
  HANDLE h = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                64 * 1024, static_cast<DWORD>(kControlLineCap + 512), 0, &sa);
  DWORD err = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)
      return base::fail(winError("控制管道已被占用（另一个实例正在运行？）", err));
    return base::fail(winError("控制管道无法创建", err));
  }
  Handle pipe(h), stopEv = newEvent(), ioEv = newEvent();
  if (!stopEv.valid() || !ioEv.valid()) return base::fail(winError("控制管道无法创建", ::GetLastError()));
  pipe_ = std::move(pipe);
  stop_ = std::move(stopEv);
  io_ = std::move(ioEv);
  handle_ = std::move(handle);
  thread_ = std::thread([this] { loop(); });
  return base::ok();
}

void PipeLineServer::stop() {
  if (!thread_.joinable()) return;
  ::SetEvent(stop_.get());
  thread_.join();
  pipe_.reset();
  stop_.reset();
  io_.reset();
}

void PipeLineServer::loop() {
  bool reported = false;
  while (::WaitForSingleObject(stop_.get(), 0) != WAIT_OBJECT_0) {
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    ::ResetEvent(io_.get());
    DWORD err = ::ConnectNamedPipe(pipe_.get(), &ov) ? ERROR_PIPE_CONNECTED : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      HANDLE waits[2] = {stop_.get(), io_.get()};
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      DWORD unused = 0;
      if (w != WAIT_OBJECT_0 + 1) {
        ::CancelIoEx(pipe_.get(), &ov);
        ::GetOverlappedResult(pipe_.get(), &ov, &unused, TRUE);
        return;
      }
      err = ::GetOverlappedResult(pipe_.get(), &ov, &unused, FALSE) ? ERROR_PIPE_CONNECTED : ::GetLastError();
    }
    if (err == ERROR_PIPE_CONNECTED) {
      serveClient();
    } else if (err != ERROR_NO_DATA) {  // NO_DATA: the client came and went already
      if (!reported) base::diag(winError("托盘控制通道出错", err).message);
      reported = true;
      // Not a busy loop on an error that persists.
      if (::WaitForSingleObject(stop_.get(), 200) == WAIT_OBJECT_0) return;
    }
    ::DisconnectNamedPipe(pipe_.get());
  }
}

void PipeLineServer::serveClient() {
  HANDLE h = pipe_.get(), ev = io_.get(), stop = stop_.get();
  auto line = readLine(h, ev, stop, kControlLineCap, Clock::now() + kStepLimit);
  if (!line) return;  // stalled, too long, or gone: no answer
  std::string reply;
  base::runGuarded("控制通道", [&] { reply = handle_(*line); });
  // From here on a stop does not cut the exchange short: the command that
  // quits the tray stops this server too, and its caller still gets its "ok".
  // The step limit bounds the wait.
  if (!writeAll(h, ev, nullptr, reply, Clock::now() + kStepLimit)) return;
  // Disconnecting drops what the client has not read yet: wait until it has
  // read the reply and closed its end (anything more it sends is ignored).
  const auto deadline = Clock::now() + kStepLimit;
  char scratch[512];
  DWORD got = 0;
  while (overlappedIo(h, ev, nullptr, false, scratch, sizeof scratch, deadline, got) == Io::Ok) {
  }
}

}  // namespace platform::windows_detail
