#include "counter/upderr.h"

#include "counter/relay.h"

namespace counter {

// The text lives with the cached client, behind the relay lock.
std::string updErr() { return relay().updErr(); }
void setUpdErr(std::string_view text) { relay().setUpdErr(text); }

}  // namespace counter
