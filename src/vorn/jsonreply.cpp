/*
 * Turns a reply's text into a JSON object and reads typed members out of it. DecodeObject comes
 * first, and the member readers then work on the object it returns. Failures come back as error
 * results naming the member, so callers can pass them on with their own context.
 */
#include "vorn/jsonreply.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace vorn::cli {

using json = nlohmann::json;

namespace {

base::Error wrongType(const char* name, const json& v, const char* want) {
  return base::Error(
      fmt::format("member {}: cannot decode a JSON {} into {}", base::Quote(name), v.type_name(), want));
}

}  // namespace

base::Result<json> DecodeObject(const std::string& body) {
  // Read as a stream is: what follows the value is left alone.
  auto parsed = base::ParseJSON(body, false);
  if (!parsed) return base::Fail(parsed.error());
  json& j = *parsed;
  // A null reply thus reads as one whose members are all absent.
  if (j.is_null()) return json::object();
  if (!j.is_object()) return base::Fail(fmt::format("cannot decode a JSON {} into an object", j.type_name()));
  return j;
}

// Callers cannot tell an absent member from an empty string.
base::Result<std::string> StringMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(wrongType(name, *it, "a string"));
  return it->get<std::string>();
}

base::Result<std::int64_t> IntMember(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return 0;
  // The library stores non-negative parsed integers as unsigned, so 9223372036854775808 would pass
  // the integer test and turn negative in get; the bound rejects it. Fractions and 1.0 fail as
  // non-integers.
  bool fits =
      it->is_number_integer() &&
      (!it->is_number_unsigned() ||
       it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits)
    return base::Fail(
        fmt::format("member {}: cannot decode {} into a 64-bit integer", base::Quote(name), it->dump()));
  return it->get<std::int64_t>();
}

base::Result<std::map<std::string, std::string>> StringMapMember(const json& obj, const char* name) {
  std::map<std::string, std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_object()) return base::Fail(wrongType(name, *it, "an object"));
  for (const auto& [key, v] : it->items()) {
    // Null is an error here, unlike for the member itself. The message names the outer member, not
    // the key.
    if (!v.is_string()) return base::Fail(wrongType(name, v, "a string"));
    out[key] = v.get<std::string>();
  }
  return out;
}

}  // namespace vorn::cli
