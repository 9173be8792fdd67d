// Windows backend: the HTTP client. (Placeholder.)
#include "platform/http_client.h"

namespace platform {

namespace {
class Missing final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest&) override {
    return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable);
  }
  Result<DownloadResult> download(const HttpRequest&, const std::filesystem::path&, bool, const Progress&) override {
    return base::fail("Windows 后端尚未实现", base::ErrKind::Unavailable);
  }
};
}  // namespace

std::shared_ptr<HttpClient> makeHttpClient() { return std::make_shared<Missing>(); }

}  // namespace platform
