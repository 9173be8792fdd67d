// Where the platform cloud is, and the addresses derived from it.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The cloud base URL: ORBIX_CLOUD_URL when set (http:// allowed there, for
// staging and tests), else the build's setting. An origin without a trailing
// slash; empty when neither names a usable http(s) origin.
const std::string& cloudBase();

// The same decision as a plain function of its inputs.
std::string chooseCloudBase(std::string_view envValue, bool envSet, std::string_view built);

// base + pathAndQuery ("/c/config?code=...").
std::string cloudUrl(std::string_view pathAndQuery);

std::string consoleUrl();    // base + "/counter?v=1.7.14"
std::string deskApiBase();   // base + "/desk"
std::string haClientId();    // base + "/ha/"
std::string haRedirectUri(); // base + "/ha/"

// A file URL named by the cloud: absolute URLs stay, others are resolved
// against the base.
std::string resolveCloudUrl(std::string_view ref);

}  // namespace shell
