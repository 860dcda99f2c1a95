// `vorn phones` and `vorn unpair`: the phones paired with this daemon, kept in its state directory.

#include <unistd.h>

#include <ctime>

#include <fmt/format.h>

#include "base/quote.hpp"
#include "mux/sockpath.hpp"
#include "relay/pairing.hpp"
#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/table.hpp"

namespace vorn::cli {

base::Result<void> runPhones(const base::Context&, const Args&) {
  auto dir = mux::StateDir();
  if (!dir) return base::Fail(dir.error());
  auto st = relay::LoadPairing(*dir);
  if (!st) return base::Fail(st.error());
  if (st->Phones.empty()) {
    ui::Infof("no paired phones");
    return {};
  }
  tableWriter tw(STDOUT_FILENO);
  tw.Write("NAME\tACCESS\tFINGERPRINT\tPAIRED\n");
  for (const auto& p : st->Phones) {
    std::time_t t = p.PairedAt;
    char when[32] = "-";
    if (std::tm tm{}; t > 0 && ::gmtime_r(&t, &tm))
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
    tw.Write(fmt::format("{}\t{}\t{}\t{}\n", base::Escape(p.Name), p.WatchOnly ? "watch-only" : "full",
                         relay::v2::GroupedFingerprint(relay::v2::Fingerprint(p.PublicKey)), when));
  }
  return tw.Flush();
}

base::Result<void> runUnpair(const base::Context&, const Args& args) {
  auto dir = mux::StateDir();
  if (!dir) return base::Fail(dir.error());
  auto r = relay::UpdatePairing(*dir, [&](relay::PairingState& st) -> base::Result<bool> {
    auto before = st.Phones.size();
    std::erase_if(st.Phones, [&](const relay::PairedPhone& p) { return p.Name == args.at(0); });
    if (st.Phones.size() == before)
      return base::Fail(fmt::format("no paired phone named {}", base::Quote(args.at(0))));
    // The daemon stays on version 2 (the flag is kept), and ends the phone's links at its next announce.
    st.Version2Only = true;
    return true;
  });
  if (!r) return base::Fail(r.error());
  ui::Infof("unpaired {}", base::Quote(args.at(0)));
  return {};
}

}  // namespace vorn::cli
