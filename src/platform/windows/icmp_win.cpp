// Windows backend: ICMP echo through the system's echo service (IP Helper).
// One ICMP handle per scan; each echo is an asynchronous IcmpSendEcho2 that
// signals an event, and the event is awaited on the caller's executor, so any
// number of echoes are in flight without a thread each.
#include "platform/icmp.h"  // Asio first: it brings winsock2.h before windows.h

#include <iphlpapi.h>
#include <winternl.h>
// icmpapi.h needs the IP Helper types above; the APC routine is declared with
// its real type.
#define PIO_APC_ROUTINE_DEFINED
#include <icmpapi.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/windows/wide.h"

namespace platform {

namespace {

using boost::system::error_code;
using windows_detail::Handle;

// The asynchronous form keeps its IO_STATUS_BLOCK in the reply buffer, after
// the replies.
constexpr std::size_t kIoStatusBlockSize = sizeof(IO_STATUS_BLOCK);
// Room for an ICMP error message quoted in a reply.
constexpr std::size_t kIcmpErrorRoom = 8;
// How long past its own time-out the system may take to report an echo
// before the probe stops waiting for it.
constexpr std::chrono::milliseconds kReportGrace{200};

// What the system may still write to: the event it signals and the reply
// buffer (and the request data, kept beside them for the same reason).
struct InFlight {
  Handle event;
  std::string request;
  std::vector<unsigned char> reply;

  bool finished() const { return ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }
};

// The scan's ICMP handle. An echo abandoned before the system reported it
// (the probe gave up, or its coroutine was destroyed because the scan
// stopped) leaves its buffers here until the system is done with them.
class Channel {
 public:
  explicit Channel(HANDLE h) : h_(h) {}
  ~Channel() {
    // Closing the handle cancels every echo still pending; the system then
    // reports each one. A buffer whose report never comes is left allocated
    // rather than freed under the system's feet.
    ::IcmpCloseHandle(h_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& f : abandoned_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      DWORD wait = static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
      if (::WaitForSingleObject(f->event.get(), wait) != WAIT_OBJECT_0) (void)f.release();
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  HANDLE handle() const { return h_; }

  void abandon(std::unique_ptr<InFlight> f) {
    std::lock_guard lk(mu_);
    abandoned_.push_back(std::move(f));
  }

  // Frees what the system has finished with since.
  void sweep() {
    std::lock_guard lk(mu_);
    std::erase_if(abandoned_, [](const std::unique_ptr<InFlight>& f) { return f->finished(); });
  }

 private:
  HANDLE h_;
  std::mutex mu_;
  std::vector<std::unique_ptr<InFlight>> abandoned_;
};

// One echo. The event wait's handler holds it, so it outlives the coroutine
// when the probe gives up first.
struct Echo {
  Echo(std::shared_ptr<Channel> ch, const asio::any_io_executor& ex) : channel(std::move(ch)), signal(ex), timer(ex) {}
  ~Echo() {
    if (flight && !flight->finished()) channel->abandon(std::move(flight));
  }

  std::shared_ptr<Channel> channel;
  std::unique_ptr<InFlight> flight;
  asio::windows::object_handle signal;
  asio::steady_timer timer;
  bool reported = false;
};

// Passed beside the event, which makes Windows ignore it. Wine (8.0) frees the
// status block of an echo that has only an event before its driver writes
// to it, corrupting the heap; with an APC routine it keeps the block until
// this routine has run in the thread that sent the echo (see echo()).
VOID NTAPI ignoreApc(PVOID, PIO_STATUS_BLOCK, ULONG) {}

bool answered(std::vector<unsigned char>& reply, std::uint32_t ipv4) {
  if (::IcmpParseReplies(reply.data(), static_cast<DWORD>(reply.size())) == 0) return false;
  const auto* first = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  return first->Status == IP_SUCCESS && first->Address == ::htonl(ipv4);
}

class WinIcmp final : public IcmpEcho {
 public:
  explicit WinIcmp(HANDLE h) : channel_(std::make_shared<Channel>(h)) {}
  IcmpKind kind() const override { return IcmpKind::Native; }

  asio::awaitable<bool> echo(std::uint32_t ipv4, std::string payload, std::chrono::milliseconds timeout) override {
    if (payload.size() > 0xFFFF) co_return false;
    // Lets APCs queued to this thread by earlier echoes run (Wine queues one
    // per echo; Windows none).
    ::SleepEx(0, TRUE);
    channel_->sweep();
    auto ex = co_await asio::this_coro::executor;
    auto op = std::make_shared<Echo>(channel_, ex);

    auto flight = std::make_unique<InFlight>();
    flight->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!flight->event.valid()) co_return false;
    HANDLE waitable = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), flight->event.get(), ::GetCurrentProcess(), &waitable, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
      co_return false;
    error_code ec;
    op->signal.assign(waitable, ec);  // owns the duplicate from here
    if (ec) {
      ::CloseHandle(waitable);
      co_return false;
    }
    flight->request = std::move(payload);
    flight->reply.assign(sizeof(ICMP_ECHO_REPLY) + flight->request.size() + kIcmpErrorRoom + kIoStatusBlockSize, 0);
    DWORD waitMs = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 1, 0x7FFFFFFF));

    ::SetLastError(ERROR_SUCCESS);
    DWORD sent = ::IcmpSendEcho2(channel_->handle(), flight->event.get(), ignoreApc, nullptr, ::htonl(ipv4),
                                 flight->request.data(), static_cast<WORD>(flight->request.size()), nullptr,
                                 flight->reply.data(), static_cast<DWORD>(flight->reply.size()), waitMs);
    DWORD err = ::GetLastError();
    // Started: 0 with ERROR_IO_PENDING, or (as documented) ERROR_IO_PENDING
    // itself. Anything else finished at once and the system holds nothing.
    bool pending = (sent == 0 && err == ERROR_IO_PENDING) || sent == ERROR_IO_PENDING;
    if (!pending) co_return sent != 0 && answered(flight->reply, ipv4);
    op->flight = std::move(flight);

    op->signal.async_wait([op](const error_code& e) {
      if (!e) op->reported = true;
      op->timer.cancel();
    });
    op->timer.expires_after(timeout + kReportGrace);
    co_await op->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!op->reported) {
      // The wait's handler still holds the echo; its buffers go to the
      // channel until the system reports.
      op->signal.cancel(ec);
      co_return false;
    }
    co_return answered(op->flight->reply, ipv4);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace

std::shared_ptr<IcmpEcho> openIcmp() {
  HANDLE h = ::IcmpCreateFile();
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_shared<WinIcmp>(h);
}

}  // namespace platform
