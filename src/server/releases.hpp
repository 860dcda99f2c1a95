#pragma once

// Versions and updates: GET /version builds the manifest from the releases directory on every request
// (so a new release is published by replacing the directory's files), and GET /releases/<file> serves
// the executables with their .sha256 and .sig. The directory holds a file "version" and, per platform
// key, "vorn-<os>-<arch>" with "vorn-<os>-<arch>.sha256" and, when signed, "vorn-<os>-<arch>.sig"
// (scripts/release makes it). Loop thread only; reads are small and local.

#include <string>

#include "server/http.hpp"

namespace vorn::server {

class Releases {
 public:
  Releases(std::string dir, std::string publicURL) : dir_(std::move(dir)), publicURL_(std::move(publicURL)) {}
  void AddRoutes(Router& r) const;

  Response Manifest() const;
  Response File(const std::string& name) const;

 private:
  std::string dir_, publicURL_;
};

// "vorn-<os>-<arch>" with an optional ".sha256" or ".sig": the only names served.
bool ReleaseFileName(std::string_view name);

}  // namespace vorn::server
