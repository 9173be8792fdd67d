// Helpers of the update tests: patches, files, and the scripted HTTP client.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "support/route_client.h"
#include "test_env.h"

namespace updatetest {

using RouteClient = unittest::RouteClient;

using testenv::slurp;

// A few KiB of `text` repeated: a patch between two of these is smaller than
// what it rebuilds (the limit bounds both).
std::string program(const char* text);

// An ORD1 patch that rebuilds `neu` from `old` with one record that copies
// everything from the extra section (enough for the fetch tests; the applier
// has its own).
std::string simplePatch(std::string_view old, std::string_view neu);

}  // namespace updatetest
