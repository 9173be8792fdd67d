// Obtaining a package as a delta patch from a file we already hold, with the
// whole package as the fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/http_client.h"

namespace update {

inline constexpr std::chrono::minutes kPatchTimeout{5};

// package URL + "/patch?from=<old sha256>&to=<wanted sha256>", both lower case.
std::string patchUrl(std::string_view packageUrl, std::string_view oldSha, std::string_view wantedSha);

// One patch attempt. Returns `old` itself when it already is the wanted file.
base::Result<std::string> fetchViaPatch(platform::HttpClient& http, const std::string& packageUrl,
                                        std::string_view sha256, std::int64_t size, std::string_view old,
                                        std::stop_token stop = {});

// Patch first (when `old` is not empty), the whole package when that fails.
base::Result<std::string> downloadWithPatch(platform::HttpClient& http, const std::string& packageUrl,
                                            std::string_view sha256, std::int64_t size, std::string_view old,
                                            std::stop_token stop = {});

}  // namespace update
