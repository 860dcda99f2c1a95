#include "relay/announce.hpp"

namespace vorn::relay {

std::vector<SessionMeta> AnnouncedSessions(const std::vector<mux::SessionInfo>& sessions) {
  std::vector<SessionMeta> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    SessionMeta m{s.ID, s.Name, s.Shell, s.Cwd, s.CreatedAt, s.LastActive, s.Clients > 0};
    if (s.Attention) {
      m.AttentionKind = s.Attention->Kind;
      m.AttentionAt = s.Attention->At;
    }
    m.Ended = s.Ended;
    m.ExitStatus = s.ExitStatus;
    m.Terminals = s.Clients;
    m.Phones = s.Phones;
    m.SizedBy = s.SizedBy;
    m.Cols = s.Cols;
    m.Rows = s.Rows;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vorn::relay
