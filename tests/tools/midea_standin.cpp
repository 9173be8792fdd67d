// midea-agent-standin: a substitute for the air-conditioner executor program
// that the bar agent downloads, starts and talks to over loopback HTTP. It
// drives no air-conditioner; it answers the executor's routes with plausible
// replies, records what it was asked, and lets a test script every answer.
//
//   midea-agent-standin --port N --data DIR
//
// Both options are required (exit status 2 otherwise, or on any other
// argument). It listens on 127.0.0.1:N only; when the port is taken it says so
// on standard error and exits with status 3. SIGINT and SIGTERM end it with
// status 0 (on Windows the agent ends it with TerminateProcess).
//
// Files in DIR (created with its parents when missing):
//   standin-started.json    written once listening (temp file + rename):
//                           {"pid", "program": argv[0], "argv": [the arguments
//                           after it], "cwd": the working directory}
//   standin-requests.jsonl  one line per request, appended before it is answered:
//                           {"method", "path", "query" (without "?"), "body"
//                           (the raw text; invalid UTF-8 replaced)}
//   standin-script.json     read on every request; missing = default answers
//
// Default answers (every body is JSON; a route asked with another method
// answers 405):
//   GET  /health    200 {"ok":true}
//   POST /exec      {"ok":true,"err":""}; a body that is not an object with a
//                   string "midea_id": {"ok":false,"err":"参数错误"}
//   POST /state     {"midea_id"} → {"ok":true,"on":true,"mode":"cool","indoor":26.5}
//                   (a bad body as for /exec)
//   GET  /discover  [?nets=...] → {"ok":true,"err":"","devices":[two devices:
//                   kDeviceP2 with protocol 2 and kDeviceP3 with protocol 3]}
//   POST /token     {"device_id", ...} → {"ok":true,"err":"","token":"token-<id>",
//                   "key":"key-<id>"} (a bad body: ok false, "参数错误", empty
//                   token and key)
//   anything else   404 {"ok":false,"err":"not found"}
// Every reply carries Content-Length and "Connection: close".
//
// The script: a JSON object from a route path ("/health", "/exec", "/state",
// "/discover", "/token", or any other path) to one answer, or to a list of
// answers used in turn whose last one then sticks. A list starts again from
// its first answer whenever the route's entry in the file changes. An answer
// is an object, every member optional:
//   "status"    HTTP status (200)
//   "body"      any JSON value, sent as the reply body
//   "raw"       a string sent as it is instead
//   "huge"      a body of that many "x" bytes (for reply-size caps)
//                 (without body, raw or huge the default body is sent)
//   "delay_ms"  waits that long before answering (or closing, or hanging)
//   "hang"      true: never answers; the connection stays open until the
//               client closes it or the program ends
//   "close"     true: closes the connection without answering
//   "by_id"     {id: answer}: for a request whose body names that id (member
//               "midea_id", or "device_id" for /token) that answer is used in
//               place of this one; other ids get this one
// A script that cannot be read or is malformed answers 500 with the reason in
// "err", so a test sees its own mistake at once.

#include <utility>  // Boost 1.74's Asio needs it first

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

constexpr const char* kDeviceP2 = "151732605161920";
constexpr const char* kDeviceP3 = "152832116842341";
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

// A script the test got wrong: answered with 500 and this text.
struct ScriptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

fs::path pathOf(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Of(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The command line as UTF-8 (on Windows from the wide command line, so that
// a data folder with Chinese letters arrives whole).
std::vector<std::string> commandLine(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 0; w && i < n; ++i) {
    int len = ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(len > 0 ? len - 1 : 0, '\0');
    if (len > 1) ::WideCharToMultiByte(CP_UTF8, 0, w[i], -1, s.data(), len, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  if (w) ::LocalFree(w);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

long processId() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

// Replaces `to` with `from` in one step.
bool replaceFile(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  return !ec;
#endif
}

class Standin {
 public:
  explicit Standin(fs::path dir) : dir_(std::move(dir)) {}

  void writeStarted(const std::vector<std::string>& args) {
    json argv = json::array();
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
    std::error_code ec;
    json rec = {{"pid", processId()},
                {"program", args.empty() ? "" : args[0]},
                {"argv", argv},
                {"cwd", utf8Of(fs::current_path(ec))}};
    fs::path tmp = dir_ / "standin-started.json.tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << dump(rec);
    }
    if (!replaceFile(tmp, dir_ / "standin-started.json"))
      std::cerr << "midea-agent-standin: cannot write standin-started.json\n";
  }

  void serve(tcp::socket sock) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read_header(sock, buf, parser, ec);
    if (ec) return badRequest(sock, ec);
    // Clients that ask first get their go-ahead at once instead of waiting.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, 11};
      http::write(sock, go, ec);
      if (ec) return;
    }
    http::read(sock, buf, parser, ec);
    if (ec) return badRequest(sock, ec);
    const auto& req = parser.get();

    std::string target(req.target());
    auto q = target.find('?');
    std::string path = target.substr(0, q), query = q == std::string::npos ? "" : target.substr(q + 1);
    std::string method(req.method_string());
    record(method, path, query, req.body());

    Reply r = answer(method, path, req.body());
    if (r.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
    if (r.hang) return waitForClose(sock);
    if (r.close) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
      return;
    }
    send(sock, r.status, std::move(r.body));
  }

  // Holds the record file, so that the program can end between two lines.
  std::mutex& recordLock() { return recordMu_; }

 private:
  struct Reply {
    int status = 200;
    std::string body;
    int delayMs = 0;
    bool hang = false;
    bool close = false;
  };

  static void send(tcp::socket& sock, int status, std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    beast::error_code ec;
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }

  static void badRequest(tcp::socket& sock, const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) return;
    send(sock, ec == http::error::body_limit ? 413 : 400, dump({{"ok", false}, {"err", ec.message()}}));
  }

  static void waitForClose(tcp::socket& sock) {
    char byte;
    beast::error_code ec;
    while (!ec) sock.read_some(asio::buffer(&byte, 1), ec);
  }

  void record(const std::string& method, const std::string& path, const std::string& query,
              const std::string& body) {
    std::string line = dump({{"method", method}, {"path", path}, {"query", query}, {"body", body}});
    std::lock_guard lock(recordMu_);
    std::ofstream f(dir_ / "standin-requests.jsonl", std::ios::binary | std::ios::app);
    f << line << '\n';
  }

  // The script's answer for `path` now, or null (no script, no entry); throws
  // ScriptError on a malformed script.
  json scriptedAnswer(const std::string& path) {
    std::ifstream f(dir_ / "standin-script.json", std::ios::binary);
    if (!f) return nullptr;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    json script = json::parse(text, nullptr, false);
    if (script.is_discarded() || !script.is_object())
      throw ScriptError("standin-script.json is not a JSON object");
    auto it = script.find(path);
    if (it == script.end()) return nullptr;
    json entry = *it;
    if (entry.is_object()) return entry;
    if (!entry.is_array() || entry.empty()) throw ScriptError("script entry " + path + " is neither an answer nor a list");
    std::lock_guard lock(turnMu_);
    Turn& t = turns_[path];
    std::string now = dump(entry);
    if (t.entry != now) t = Turn{now, 0};
    std::size_t at = std::min(t.next, entry.size() - 1);
    ++t.next;
    if (!entry[at].is_object()) throw ScriptError("script entry " + path + " holds an answer that is not an object");
    return entry[at];
  }

  static json bodyObject(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    return j.is_object() ? j : json(nullptr);
  }

  static std::optional<std::string> stringMember(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  static Reply defaults(const std::string& method, const std::string& path, const json& obj) {
    auto wrong = [](const char* want) {
      return Reply{405, dump({{"ok", false}, {"err", std::string("use ") + want}})};
    };
    const json bad = {{"ok", false}, {"err", "参数错误"}};
    if (path == "/health") return method == "GET" ? Reply{200, dump({{"ok", true}})} : wrong("GET");
    if (path == "/exec") {
      if (method != "POST") return wrong("POST");
      return {200, dump(stringMember(obj, "midea_id") ? json{{"ok", true}, {"err", ""}} : bad)};
    }
    if (path == "/state") {
      if (method != "POST") return wrong("POST");
      if (!stringMember(obj, "midea_id")) return {200, dump(bad)};
      return {200, dump({{"ok", true}, {"on", true}, {"mode", "cool"}, {"indoor", 26.5}})};
    }
    if (path == "/discover") {
      if (method != "GET") return wrong("GET");
      json devices = json::array();
      devices.push_back({{"midea_id", kDeviceP2}, {"ip", "127.0.0.21"}, {"port", 6444}, {"protocol", 2},
                         {"model", "KFR-35GW"}, {"sn", "000000P0000000Q1B88C2A3F2A4C0000"}, {"type", "AC"}});
      devices.push_back({{"midea_id", kDeviceP3}, {"ip", "127.0.0.22"}, {"port", 6444}, {"protocol", 3},
                         {"model", "KFR-72LW"}, {"sn", "000000P0000000Q1C77D3B4E1F5A0000"}, {"type", "AC"}});
      return {200, dump({{"ok", true}, {"err", ""}, {"devices", devices}})};
    }
    if (path == "/token") {
      if (method != "POST") return wrong("POST");
      auto id = stringMember(obj, "device_id");
      if (!id) return {200, dump({{"ok", false}, {"err", "参数错误"}, {"token", ""}, {"key", ""}})};
      return {200, dump({{"ok", true}, {"err", ""}, {"token", "token-" + *id}, {"key", "key-" + *id}})};
    }
    return {404, dump({{"ok", false}, {"err", "not found"}})};
  }

  Reply answer(const std::string& method, const std::string& path, const std::string& body) {
    json obj = bodyObject(body);
    Reply r = defaults(method, path, obj);
    json a;
    try {
      a = scriptedAnswer(path);
    } catch (const ScriptError& e) {
      return {500, dump({{"ok", false}, {"err", std::string("standin: ") + e.what()}})};
    }
    if (a.is_null()) return r;
    if (auto by = a.find("by_id"); by != a.end() && by->is_object()) {
      if (auto id = stringMember(obj, path == "/token" ? "device_id" : "midea_id")) {
        if (auto pick = by->find(*id); pick != by->end() && pick->is_object()) a = *pick;
      }
    }
    auto num = [&](const char* key, int fallback) {
      auto it = a.find(key);
      return it != a.end() && it->is_number_integer() ? it->get<int>() : fallback;
    };
    auto flag = [&](const char* key) {
      auto it = a.find(key);
      return it != a.end() && it->is_boolean() && it->get<bool>();
    };
    r.status = num("status", 200);
    r.delayMs = num("delay_ms", 0);
    r.hang = flag("hang");
    r.close = flag("close");
    if (auto it = a.find("raw"); it != a.end() && it->is_string()) {
      r.body = it->get<std::string>();
    } else if (auto h = a.find("huge"); h != a.end() && h->is_number_integer() && h->get<long long>() >= 0) {
      r.body.assign(static_cast<std::size_t>(std::min<long long>(h->get<long long>(), 1LL << 30)), 'x');
    } else if (auto b = a.find("body"); b != a.end()) {
      r.body = dump(*b);
    }
    return r;
  }

  struct Turn {
    std::string entry;
    std::size_t next = 0;
  };

  fs::path dir_;
  std::mutex recordMu_;
  std::mutex turnMu_;
  std::map<std::string, Turn> turns_;
};

int usage(const char* why) {
  std::cerr << "midea-agent-standin: " << why << "\nusage: midea-agent-standin --port N --data DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = commandLine(argc, argv);
  std::optional<unsigned short> port;
  std::optional<std::string> data;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(("no value after " + args[i]).c_str());
    const std::string& v = args[i + 1];
    if (args[i] == "--port") {
      unsigned n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size() || n == 0 || n > 65535)
        return usage(("bad port " + v).c_str());
      port = static_cast<unsigned short>(n);
    } else if (args[i] == "--data") {
      if (v.empty()) return usage("empty --data");
      data = v;
    } else {
      return usage(("unknown argument " + args[i]).c_str());
    }
  }
  if (!port || !data) return usage("--port and --data are required");

  const fs::path dir = pathOf(*data);
  std::error_code fsErr;
  fs::create_directories(dir, fsErr);
  if (fsErr) {
    std::cerr << "midea-agent-standin: cannot create " << *data << ": " << fsErr.message() << "\n";
    return 1;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), *port);
  acceptor.open(at.protocol(), ec);
#ifdef _WIN32
  // Without this Windows lets a second program bind the same port.
  if (!ec) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "midea-agent-standin: cannot listen on 127.0.0.1:" << *port << ": " << ec.message() << "\n";
    return 3;
  }

  auto standin = std::make_shared<Standin>(dir);
  standin->writeStarted(args);
  std::cerr << "midea-agent-standin: listening on 127.0.0.1:" << *port << "\n";

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });

  std::function<void()> acceptNext = [&] {
    acceptor.async_accept([&, standin](const beast::error_code& aec, tcp::socket sock) {
      if (!aec) {
        std::thread([standin, s = std::move(sock)]() mutable {
          try {
            standin->serve(std::move(s));
          } catch (const std::exception& e) {
            std::cerr << "midea-agent-standin: " << e.what() << "\n";
          }
        }).detach();
      } else if (aec == asio::error::operation_aborted) {
        return;
      }
      acceptNext();
    });
  };
  acceptNext();
  io.run();

  // Connections may still be open on their threads: end without unwinding
  // them, but never halfway through a request line.
  std::lock_guard hold(standin->recordLock());
  std::cerr.flush();
  std::_Exit(0);
}
