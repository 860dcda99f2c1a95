#pragma once

// JSON text read without exceptions. Every peer's malformed message used to throw and unwind, the
// costliest path in the program; a parse error is now an ordinary result carrying nlohmann's own
// message, word for word.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vorn::base {
namespace detail {

// nlohmann's document builder, keeping the first parse error instead of throwing it.
class JSONBuilder {
 public:
  using json = nlohmann::json;
  explicit JSONBuilder(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& ex) {
    if (error.empty()) error = ex.what();
    return dom_.parse_error(at, token, ex);
  }

  std::string error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

}  // namespace detail

// The one JSON value in [first, last). Strict: nothing but white space may follow it; otherwise the
// rest is left unread, as a stream's reader does.
template <class It>
Result<nlohmann::json> ParseJSON(It first, It last, bool strict = true) {
  nlohmann::json root;
  detail::JSONBuilder b(root);
  // The builder stops the parse only on an error, which it keeps.
  if (!nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, strict))
    return Fail(std::move(b.error));
  return root;
}

inline Result<nlohmann::json> ParseJSON(std::string_view text, bool strict = true) {
  return ParseJSON(text.begin(), text.end(), strict);
}

}  // namespace vorn::base
