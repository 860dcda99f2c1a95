#include "relay/pairing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace vorn::relay {

namespace {

// Writes data to path through a temporary file of mode 0600 in the same directory, so a reader sees
// the old file or the new one, never a part.
base::Result<void> writeSecretFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + tmp));
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Error::FromErrno(e, "write " + tmp));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(e, "write " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::FromErrno(e, "rename " + tmp));
  }
  return {};
}

}  // namespace

base::Result<v2::Identity> LoadOrCreateIdentity(const std::string& dir) {
  const std::string path = dir + "/identity";
  auto text = base::ReadWholeFile(path);
  if (text) {
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    auto seed = DecodeBase64(t);
    if (!seed || seed->size() != KeySize) return base::Fail(fmt::format("{}: not an identity", path));
    auto id = v2::Identity::FromSeed(*seed);
    std::fill(seed->begin(), seed->end(), 0);
    return id;
  }
  if (text.error().Errno() != ENOENT) return base::Fail(text.error());
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  auto id = v2::Identity::Generate();
  if (!id) return id;
  if (auto w = writeSecretFile(path, EncodeBase64(id->Seed()) + "\n"); !w) return base::Fail(w.error());
  return id;
}

base::Result<PairingState> LoadPairing(const std::string& dir) {
  const std::string path = dir + "/phones.json";
  auto text = base::ReadWholeFile(path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return PairingState{};
    return base::Fail(text.error());
  }
  try {
    auto j = nlohmann::json::parse(*text);
    PairingState s;
    s.Version2Only = j.at("version2Only").get<bool>();
    for (const auto& p : j.at("phones")) {
      PairedPhone phone;
      phone.Name = p.at("name").get<std::string>();
      auto key = DecodeBase64(p.at("key").get<std::string>());
      if (!key || key->size() != KeySize) return base::Fail(fmt::format("{}: bad phone key", path));
      std::copy(key->begin(), key->end(), phone.PublicKey.begin());
      phone.PairedAt = p.value("pairedAt", std::int64_t{0});
      phone.WatchOnly = p.value("watchOnly", false);
      // A subscription that no longer reads is dropped, not the phone: the page sends it again.
      if (auto push = p.find("push"); push != p.end() && push->is_object()) {
        auto sub = ReadPushSubscription(push->dump());
        if (sub) phone.Push = std::move(*sub);
      }
      s.Phones.push_back(std::move(phone));
    }
    // Phones listed at all mean a pairing happened, whatever the flag says.
    s.Version2Only = s.Version2Only || !s.Phones.empty();
    return s;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(fmt::format("{}: {}", path, e.what()));
  }
}

base::Result<void> SavePairing(const std::string& dir, const PairingState& state) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  nlohmann::ordered_json j = {{"version2Only", state.Version2Only || !state.Phones.empty()},
                              {"phones", nlohmann::ordered_json::array()}};
  for (const auto& p : state.Phones) {
    j["phones"].push_back({{"name", p.Name}, {"key", EncodeBase64(p.PublicKey)}, {"pairedAt", p.PairedAt}});
    if (p.WatchOnly) j["phones"].back()["watchOnly"] = true;
    if (p.Push) j["phones"].back()["push"] = nlohmann::ordered_json::parse(PushSubscriptionJSON(*p.Push));
  }
  return writeSecretFile(dir + "/phones.json",
                         j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

base::Result<void> UpdatePairing(const std::string& dir,
                                 const std::function<base::Result<bool>(PairingState&)>& change) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return base::Fail(r.error());
  const std::string path = dir + "/phones.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing lets the lock go
  } unlock{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "lock " + path));
  }
  auto st = LoadPairing(dir);
  if (!st) return base::Fail(st.error());
  auto changed = change(*st);
  if (!changed) return base::Fail(changed.error());
  if (!*changed) return {};
  return SavePairing(dir, *st);
}

base::Result<bool> SetPhonePush(const std::string& dir, const Key& phone,
                                std::optional<PushSubscription> push) {
  bool changed = false;
  auto r = UpdatePairing(dir, [&](PairingState& st) -> base::Result<bool> {
    auto it = std::find_if(st.Phones.begin(), st.Phones.end(),
                           [&](const PairedPhone& p) { return p.PublicKey == phone; });
    if (it == st.Phones.end()) return base::Fail("this phone is not paired");
    changed = it->Push != push;
    it->Push = std::move(push);
    return changed;
  });
  if (!r) return base::Fail(r.error());
  return changed;
}

base::Result<void> ForgetPhonePush(const std::string& dir, const Key& phone, const std::string& endpoint) {
  return UpdatePairing(dir, [&](PairingState& st) -> base::Result<bool> {
    for (auto& p : st.Phones) {
      if (p.PublicKey != phone || !p.Push || p.Push->Endpoint != endpoint) continue;
      p.Push.reset();
      return true;
    }
    return false;
  });
}

}  // namespace vorn::relay
