/*
 * Publishes the contents of a releases directory over two GET routes. One lists the version and
 * download links as JSON, the other hands out single files. Both rely on the same name check, so a
 * link in the manifest also passes the check made on download. Nothing is cached between requests.
 */
#include "server/releases.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace vorn::server {

namespace {

// Lower-case letters and digits only; an empty part fails, so "vorn--x64" is refused.
bool word(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::islower(c) && !std::isdigit(c)) return false;
  return true;
}

// stat follows symbolic links, so a link to a regular file counts; a missing file gives false.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// "vorn-linux-x64.sig" loses prefix and suffix, then splits at the first dash into "linux" and
// "x64". A second dash fails word(), as does a slash, so an accepted name always lies directly in
// the directory.
bool ReleaseFileName(std::string_view name) {
  if (!name.starts_with("vorn-")) return false;
  name.remove_prefix(5);
  if (name.ends_with(".sha256")) name.remove_suffix(7);
  else if (name.ends_with(".sig")) name.remove_suffix(4);
  auto dash = name.find('-');
  return dash != std::string_view::npos && word(name.substr(0, dash)) && word(name.substr(dash + 1));
}

Response Releases::Manifest() const {
  if (dir_.empty()) return Response::Error(404, "no_releases", "this server publishes no releases");
  auto version = base::ReadWholeFile(dir_ + "/version");
  if (!version) return Response::Error(404, "no_releases", "no release published yet");
  std::string v = *version;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  nlohmann::ordered_json binaries = nlohmann::ordered_json::object();
  // unique_ptr skips closedir on null; an unreadable directory yields an empty list.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir_.c_str()), ::closedir);
  std::vector<std::string> names;
  if (d) {
    while (auto* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (ReleaseFileName(name) && name.find('.') == std::string::npos && regularFile(dir_ + "/" + name))
        names.push_back(name);
    }
  }
  // readdir has no fixed order, and ordered_json keeps insertion order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) binaries[name.substr(5)] = publicURL_ + "/releases/" + name;
  nlohmann::ordered_json j = {{"version", v}, {"binaries", binaries}};
  return Response::JSON(200, j.dump());
}

Response Releases::File(const std::string& name) const {
  if (dir_.empty() || !ReleaseFileName(name) || !regularFile(dir_ + "/" + name))
    return Response::Error(404, "not_found", "no such release file");
  Response r;
  r.ContentType = name.find('.') == std::string::npos ? "application/octet-stream" : "text/plain";
  r.File = dir_ + "/" + name;
  return r;
}

void Releases::AddRoutes(Router& r) const {
  // The handlers share a copy, so they don't depend on this object's lifetime.
  auto self = std::make_shared<Releases>(*this);
  r.Add("GET", "/version",
        [self](const Request&) -> asio::awaitable<base::Result<Response>> { co_return self->Manifest(); });
  r.AddPrefix("GET", "/releases/", [self](const Request& q) -> asio::awaitable<base::Result<Response>> {
    co_return self->File(q.Path.substr(std::string_view("/releases/").size()));
  });
}

}  // namespace vorn::server
