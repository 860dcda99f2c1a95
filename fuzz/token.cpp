// vorn-server's token check (see entries.hpp), and the fixed keys the server entry shares.


#include <stdlib.h>

#include <cstdlib>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/openssl.hpp"
#include "fuzz/entries.hpp"
#include "fuzz/server_keys.hpp"
#include "server/tokens.hpp"

namespace vorn::fuzz {

server::Secrets FixedSecrets() {
  server::Secrets s;
  s.TokenKey.fill(0x11);
  s.CodeKey.fill(0x22);
  s.UserKey.fill(0x33);
  return s;
}

std::string MakeScratchDir() {
  char tmpl[] = "/tmp/vfs.XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void ServerToken(base::ByteView data) {
  static const std::string dir = [] {
    auto d = MakeScratchDir();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  static const bool ssl = static_cast<bool>(base::LoadOpenSSL());
  if (!ssl || data.empty()) return;
  const std::time_t now = 1700000000;
  server::Tokens tokens(FixedSecrets(), dir + "/revoked");
  auto mode = data[0] % 3;
  auto rest = base::AsText(data.subspan(1));
  if (mode == 0) {
    (void)tokens.Verify(rest, now);
  } else if (mode == 1) {
    // A well signed token around whatever header and claims follow, split at the first newline.
    auto nl = rest.find('\n');
    auto header = rest.substr(0, nl);
    auto claims = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    std::string signing = server::Base64URL(base::AsBytes(header)) + "." + server::Base64URL(base::AsBytes(claims));
    auto mac = server::HMAC256(FixedSecrets().TokenKey, base::AsBytes(signing));
    (void)tokens.Verify(signing + "." + server::Base64URL(mac), now);
  } else {
    // The revocation file as written, then a good token checked against it.
    std::ofstream(dir + "/revoked", std::ios::binary | std::ios::trunc) << rest;
    auto jwt = tokens.Issue(tokens.UserID("a@example.com"), server::RoleAgent, now - 10);
    (void)tokens.Verify(jwt, now);
    std::filesystem::remove(dir + "/revoked");
  }
}

}  // namespace vorn::fuzz
