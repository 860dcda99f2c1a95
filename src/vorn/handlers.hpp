#pragma once

// The handlers of the command table. Each gets the command's context (a background context that never
// ends; long-running commands end on their own signals) and the positional arguments.

#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vorn::cli {

using Args = std::vector<std::string>;
using Handler = base::Result<void> (*)(const base::Context& ctx, const Args& args);

// The build's version string, fixed at link time ("dev" when the build sets none).
extern const char* const version;
// Base64 of the raw Ed25519 key that signs updates, fixed at link time; empty: digest only.
extern const char* const updatePublicKey;
// Installed by a distribution package: the package manager owns the executable, so update and
// uninstall leave it alone.
extern const bool packaged;

// Session commands and the daemon (commands.cpp).
base::Result<void> runDefault(const base::Context& ctx, const Args& args);
base::Result<void> runNewCmd(const base::Context& ctx, const Args& args);
base::Result<void> runList(const base::Context& ctx, const Args& args, bool json);
base::Result<void> runAttach(const base::Context& ctx, const Args& args);
base::Result<void> runSession(const base::Context& ctx, const Args& args);
base::Result<void> runKill(const base::Context& ctx, const Args& args);
base::Result<void> runKillAll(const base::Context& ctx, const Args& args);
base::Result<void> runRename(const base::Context& ctx, const Args& args);
// Ends the daemon and every tab; asks first when tabs run, unless yes.
base::Result<void> runKillServer(const base::Context& ctx, const Args& args, bool yes);
base::Result<void> runDaemon(const base::Context& ctx, const Args& args);

// Account commands (login.cpp).
base::Result<void> runLogin(const base::Context& ctx, const Args& args);
base::Result<void> runLogout(const base::Context& ctx, const Args& args);
base::Result<void> runWhoami(const base::Context& ctx, const Args& args);

// Maintenance commands (maintenance.cpp).
base::Result<void> runUpdate(const base::Context& ctx, const Args& args);
// The daemon, its relay, the sign-in and the newest version, on standard output (doctor.cpp).
base::Result<void> runDoctor(const base::Context& ctx, const Args& args);
base::Result<void> runUninstall(const base::Context& ctx, const Args& args);

// Paired phones (phones.cpp).
base::Result<void> runPhones(const base::Context& ctx, const Args& args);
base::Result<void> runUnpair(const base::Context& ctx, const Args& args);
// Pairing a phone through the daemon (pair.cpp).
base::Result<void> runPair(const base::Context& ctx, const Args& args, bool watchOnly);

}  // namespace vorn::cli
