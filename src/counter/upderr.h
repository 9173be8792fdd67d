// The update-error text: set when an update of the agent fails, cleared when
// no update is due, reported to the cloud with the online configuration.
// Not persisted.
#pragma once

#include <string>
#include <string_view>

namespace counter {

std::string updErr();
void setUpdErr(std::string_view text);

}  // namespace counter
