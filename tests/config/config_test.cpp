#include "config/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vorn::config {
namespace {

using testing::TempDir;

// Points the configuration directory into a fresh temporary directory for one test process.
struct ConfigEnv {
  TempDir dir;
  ConfigEnv() {
    ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
  }
  std::string File() const { return dir / "vorn/config.toml"; }
  void Write(const std::string& toml) const {
    ::mkdir((dir / "vorn").c_str(), 0700);
    testing::WriteFile(File(), toml);
  }
};

TEST(Config, DefaultsHoldTheBuiltInValues) {
  Config d = Defaults();
  // An absolute https URL without a path or trailing slash, so callers can append "/version".
  ASSERT_TRUE(d.Server.URL.starts_with("https://")) << d.Server.URL;
  EXPECT_EQ(d.Server.URL.find('/', 8), std::string::npos) << d.Server.URL;
  EXPECT_EQ(d.User.Email, "");
  EXPECT_EQ(d.User.DeviceID, "");
  EXPECT_TRUE(d.Behavior.NotificationSound);
  EXPECT_EQ(d.Behavior.DefaultSessionPrefix, "morrow");
  EXPECT_EQ(d.Behavior.DetachKey, "ctrl-c");
  EXPECT_EQ(d.Behavior.AttentionQuietSeconds, 30);
  EXPECT_EQ(d.Behavior.EndedTabSeconds, 600);
  EXPECT_EQ(d.Behavior.MaxFileMB, 20);
  EXPECT_EQ(d.Advanced.HeartbeatIntervalSeconds, 30);
  EXPECT_EQ(d.Advanced.ReconnectDelayMaxSeconds, 60);
  EXPECT_NE(d, Config{});
}

TEST(Config, LoadLaysTheFileOverTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::function<void(Config&)> edit;
  };
  const Case cases[] = {
      {"no file", std::nullopt, [](Config&) {}},
      {"empty file", "", [](Config&) {}},
      {"comments only", "# nothing here\n   # or here\n", [](Config&) {}},
      {"one behavior key", "[behavior]\nnotification_sound = false\n",
       [](Config& c) { c.Behavior.NotificationSound = false; }},
      {"empty url is kept", "[server]\nurl = \"\"\n", [](Config& c) { c.Server.URL = ""; }},
      {"trailing slash is kept", "[server]\nurl = \"http://127.0.0.1:1/\"\n",
       [](Config& c) { c.Server.URL = "http://127.0.0.1:1/"; }},
      {"unknown tables and keys", "top = 1\n[server]\nport = 4\n[extra]\nx = \"y\"\n", [](Config&) {}},
      {"every key",
       "[server]\nurl = \"https://h\"\n[user]\nemail = \"a@b\"\ndevice_id = \"d1\"\n"
       "[behavior]\nnotification_sound = false\ndefault_session_prefix = \"tab\"\ndetach_key = \"ctrl-]\"\n"
       "attention_quiet_seconds = 0\nended_tab_seconds = 60\nmax_file_mb = 3\n"
       "[advanced]\nheartbeat_interval = 5\nreconnect_delay_max = -7\n",
       [](Config& c) {
         c = Config{{"https://h"}, {"a@b", "d1"}, {false, "tab", "ctrl-]", 0, 60, 3}, {5, -7}};
       }},
      // Whether the key is usable is for an attach to say: the daemon and other commands read this file too.
      {"unusable detach key loads", "[behavior]\ndetach_key = \"ctrl-m\"\n",
       [](Config& c) { c.Behavior.DetachKey = "ctrl-m"; }},
      {"dotted keys", "advanced.heartbeat_interval = 9\n", [](Config& c) { c.Advanced.HeartbeatIntervalSeconds = 9; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env;
    if (c.file) env.Write(*c.file);
    Config want = Defaults();
    c.edit(want);
    auto got = Load();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, want);
  }
}

TEST(Config, LoadFailsOnBadFilesWithTheZeroRecord) {
  struct Case {
    const char* name;
    std::string file;
    const char* wantInError;
  };
  const Case cases[] = {
      {"malformed", "[server\nurl = 1\n", "toml: line"},
      {"table name starting with =", "  [=server]\n", "toml: line"},
      {"string for integer", "[advanced]\nheartbeat_interval = \"30\"\n", "advanced.heartbeat_interval"},
      {"float for integer", "[advanced]\nreconnect_delay_max = 1.0\n", "float"},
      {"integer for boolean", "[behavior]\nnotification_sound = 1\n", "behavior.notification_sound"},
      {"integer for string", "[server]\nurl = 5\n", "server.url"},
      {"boolean for string", "[user]\nemail = true\n", "user.email"},
      {"array for string", "[user]\ndevice_id = [\"x\"]\n", "user.device_id"},
      {"date for string", "[behavior]\ndefault_session_prefix = 2024-01-01\n", "date"},
      {"table that is a value", "server = \"x\"\n", "server"},
      {"integer for detach key", "[behavior]\ndetach_key = 3\n", "behavior.detach_key"},
      {"negative quiet", "[behavior]\nattention_quiet_seconds = -1\n",
       "behavior.attention_quiet_seconds must not be negative"},
      {"float for ended", "[behavior]\nended_tab_seconds = 1.5\n", "behavior.ended_tab_seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env;
    env.Write(c.file);
    auto got = Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Message().find(c.wantInError), std::string::npos) << got.error().Message();
    // What a caller that goes on anyway holds: the zero record, not the defaults.
    EXPECT_EQ(got.value_or(Config{}), Config{});
  }
}

TEST(Config, LoadFailsWhenTheFileIsADirectory) {
  ConfigEnv env;
  ASSERT_EQ(::mkdir((env.dir / "vorn").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(env.File().c_str(), 0700), 0);
  auto got = Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Errno(), EISDIR) << got.error().Message();
  EXPECT_TRUE(got.error().Message().starts_with("read " + env.File())) << got.error().Message();
}

TEST(Config, DirFollowsXdgConfigHomeElseHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"xdg set", "/x/cfg", "/h", "/x/cfg/vorn"},
      {"xdg wins over home", "/x//cfg/", "/h", "/x/cfg/vorn"},
      {"xdg relative is used unchanged", "rel/cfg", "/h", "rel/cfg/vorn"},
      {"xdg empty", "", "/h", "/h/.config/vorn"},
      {"xdg unset", std::nullopt, "/h/./u/", "/h/u/.config/vorn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    if (c.home) ::setenv("HOME", c.home->c_str(), 1);
    auto dir = Dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
    auto path = Path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, c.want + "/config.toml");
  }
}

TEST(Config, DirFallsBackToThePasswordDatabase) {
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  auto dir = Dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();  // root and CI users have a passwd entry
  EXPECT_TRUE(dir->ends_with("/.config/vorn")) << *dir;
  EXPECT_EQ(dir->front(), '/');
}

}  // namespace
}  // namespace vorn::config
