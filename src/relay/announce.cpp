#include "relay/announce.hpp"

namespace vorn::relay {

std::vector<SessionMeta> AnnouncedSessions(const std::vector<mux::SessionInfo>& sessions) {
  std::vector<SessionMeta> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions)
    out.push_back({s.ID, s.Name, s.Shell, s.Cwd, s.CreatedAt, s.LastActive, false});
  return out;
}

}  // namespace vorn::relay
