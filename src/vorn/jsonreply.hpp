#pragma once

// Reading the service's JSON replies the way every command reports them: the decoder's words for
// broken JSON, "member %q: cannot decode a JSON <type> into a <type>" for a member of the wrong type.
// An absent or null member reads as empty.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vorn::cli {

// One JSON value from the start of body (anything after it is ignored); null is an object without members.
base::Result<nlohmann::json> DecodeObject(const std::string& body);
base::Result<std::string> StringMember(const nlohmann::json& obj, const char* name);
base::Result<std::int64_t> IntMember(const nlohmann::json& obj, const char* name);
// The object member's own members, each a string.
base::Result<std::map<std::string, std::string>> StringMapMember(const nlohmann::json& obj, const char* name);

}  // namespace vorn::cli
