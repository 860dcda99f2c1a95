#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn::auth {

// Credentials is the signed-in identity kept between runs in <config dir>/credentials. The empty
// record means nobody is signed in. Values are copied around freely; nothing is cached in memory.
struct Credentials {
  std::string Email;
  std::string UserID;
  std::string UserJWT;
  std::string DeviceID;   // read when present, never set by us
  std::string DeviceJWT;  // read when present; preferred over UserJWT

  // The token to present: the device's when there is one, else the user's (maybe empty).
  const std::string& Bearer() const { return DeviceJWT.empty() ? UserJWT : DeviceJWT; }
  bool LoggedIn() const { return !UserJWT.empty() || !DeviceJWT.empty(); }
  bool operator==(const Credentials&) const = default;
};

// The stored credentials; the empty record when there is no file.
base::Result<Credentials> Load();
// The credentials in a file's text; source names it in errors.
base::Result<Credentials> Parse(std::string_view text, std::string_view source);
// Replaces the stored credentials atomically: a failed save keeps the previous file whole.
base::Result<void> Save(const Credentials& c);
// Removes the stored credentials; no file is no failure.
base::Result<void> Clear();

// The file's path: config::Dir() joined with "credentials".
base::Result<std::string> path();

// The file's exact bytes for c: one `key = "value"` line per non-empty field, in field order.
std::string Encode(const Credentials& c);

}  // namespace vorn::auth
