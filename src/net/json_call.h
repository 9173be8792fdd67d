// Requests with JSON bodies.
#pragma once

#include <chrono>
#include <string>

#include "platform/http_client.h"

namespace net {

// A POST of `body` as application/json with an overall time limit.
platform::HttpRequest jsonRequest(std::string url, std::string body, std::chrono::milliseconds timeout);

}  // namespace net
