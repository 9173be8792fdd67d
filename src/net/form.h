// HTML form bodies: URL-encoded (also query strings) and multipart/form-data.
// Input comes from anyone on the LAN: every parser here is bounded and
// never throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace net {

struct FormField {
  std::string name;
  std::string value;
};

struct Form {
  std::vector<FormField> fields;  // in arrival order, repeats kept

  // The first value of `name`, or nullptr when the form has no such field.
  const std::string* first(std::string_view name) const;
  // The first value, "" when absent.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const { return first(name) != nullptr; }
};

struct FormLimits {
  std::size_t maxFields = 1000;          // more fields fail the whole form
  std::size_t maxPartHeaderBytes = 8192;  // per multipart part
};

// "a=1&b=x+y&c=%E4%B8%AD": '+' is a blank, %XX a byte. Pairs that do not
// decode, and pairs holding ";", are skipped (as browsers' servers do); only
// too many fields fail.
base::Result<Form> parseUrlEncoded(std::string_view text, const FormLimits& limits = {});

// A multipart/form-data body with the given boundary. File parts (those with
// a file name) are skipped, not kept. A body that breaks the format fails.
base::Result<Form> parseMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits = {});

// The fields of a request body: URL-encoded or multipart by Content-Type, and
// only for POST, PUT and PATCH. Anything else has no fields (an empty form).
base::Result<Form> parseBodyForm(std::string_view method, std::string_view contentType, std::string_view body,
                               const FormLimits& limits = {});

// A header value of the form `type; key=value; key="quoted value"`. The type
// and keys come back in lower case. False on a malformed or repeated key.
struct HeaderParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* get(std::string_view key) const;
};
bool parseHeaderParams(std::string_view text, HeaderParams& out);

}  // namespace net
