// libFuzzer target: the browser's output on the DevTools pipe. The first two
// bytes choose where the rest is cut into two reads; the bytes reach a live
// connection with three commands waiting. Nothing may crash or hang, every
// event handed on must have a method and object params, and every command
// must be answered exactly once, by the browser or by the end of the stream.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cdp.h"

namespace {

// Serves the input in the chosen reads once opened, then the end of the stream.
class ScriptedOutput final : public platform::PipeEnd {
 public:
  explicit ScriptedOutput(std::vector<std::string> reads) : reads_(std::move(reads)) {}

  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

  base::Result<std::size_t> read(std::span<char> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ || cancelled_; });
    while (!cancelled_ && next_ < reads_.size()) {
      std::string& r = reads_[next_];
      if (offset_ == r.size()) {
        ++next_, offset_ = 0;
        continue;
      }
      std::size_t n = std::min(buf.size(), r.size() - offset_);
      std::memcpy(buf.data(), r.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return std::size_t{0};
  }
  base::Status writeAll(std::string_view) override { return base::fail("read only", base::ErrKind::Io); }
  void cancel() override {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  void close() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reads_;
  std::size_t next_ = 0, offset_ = 0;
  bool open_ = false, cancelled_ = false;
};

// Takes the commands and forgets them.
class Sink final : public platform::PipeEnd {
 public:
  base::Result<std::size_t> read(std::span<char>) override { return base::fail("write only", base::ErrKind::Io); }
  base::Status writeAll(std::string_view) override { return base::ok(); }
  void cancel() override {}
  void close() override {}
};

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int answers[4] = {};
  int closed = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t cut = (std::size_t{data[0]} << 8 | data[1]) % (bytes.size() + 1);

  auto out = std::make_unique<ScriptedOutput>(
      std::vector<std::string>{std::string(bytes.substr(0, cut)), std::string(bytes.substr(cut))});
  ScriptedOutput* output = out.get();
  Outcome o;
  {
    platform::CdpConnection conn(std::make_unique<Sink>(), std::move(out),
                                 {.onEvent =
                                      [](platform::CdpEvent ev) {
                                        if (ev.method.empty() || !ev.params.is_object()) std::abort();
                                      },
                                  .onClosed =
                                      [&o] {
                                        std::lock_guard lk(o.mu);
                                        ++o.closed;
                                        o.cv.notify_all();
                                      }});
    // Ids 1 to 3, so that the input can answer them.
    for (int i = 1; i <= 3; ++i)
      conn.send("Test.command", base::json::object(), i == 2 ? "S1" : "", [&o, i](platform::CdpReply) {
        std::lock_guard lk(o.mu);
        ++o.answers[i];
      });
    output->open();
    {
      std::unique_lock lk(o.mu);
      o.cv.wait(lk, [&] { return o.closed > 0; });
    }
    // Once closed, a command fails without the browser.
    conn.send("Test.late", base::json::object(), {}, [&o](platform::CdpReply r) {
      if (r) std::abort();
      std::lock_guard lk(o.mu);
      ++o.answers[0];
    });
  }
  if (o.closed != 1) std::abort();
  for (int answers : o.answers)
    if (answers != 1) std::abort();
  return 0;
}
