/*
 * Runs whole phone-to-tab file transfers against a FileReceiver and a real shell session, all on
 * one io_context that the test thread pumps by hand. The rig gathers the shell's output in one
 * string and the receiver's answers in a list. Tests feed frames through Take, which runs the loop
 * until the receiver is done with the frame, and then check the answers, the output and the files
 * on disk. The rig's coroutines advance only while that loop runs, so waiting means calling
 * RunUntil, not sleeping.
 */
#include "relay/v2/file_receiver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "mux/session.hpp"
#include "relay/wire/v2/codec.hpp"
#include "relay/wire/v2/file.hpp"
#include "support/support.hpp"

namespace vorn::relay::v2 {
namespace {

using namespace std::chrono_literals;

// One real shell, as the daemon's registry would hand it out.
struct OneTab : DaemonSource {
  std::shared_ptr<mux::Session> s;
  // Gives null for an id other than the session's, and before the rig has set s. A closed session
  // is still handed out, because s is not reset.
  std::shared_ptr<mux::Session> SessionByID(const std::string& id) override {
    return s && s->ID == id ? s : nullptr;
  }
  std::vector<mux::SessionInfo> Sessions() override { return {}; }
};

struct Rig {
  // Declared first and so destroyed last: the session, the subscriber and the coroutines below all
  // use its executor.
  asio::io_context io;
  testing::TempDir dir;
  std::shared_ptr<OneTab> source = std::make_shared<OneTab>();
  std::shared_ptr<mux::Subscriber> out = mux::NewSubscriber(io.get_executor(), 1024);
  std::string seen;
  std::vector<std::pair<std::uint8_t, base::Bytes>> answers;
  std::shared_ptr<FileReceiver> rx;

  // The default limit of 1 << 20 bytes is 1 MiB, which the too-large case below counts on.
  explicit Rig(std::uint64_t limit = 1 << 20) {
    auto s = mux::StartSession(io.get_executor(),
                               {.ID = "tab1", .Name = "t", .Shell = "/bin/sh", .Cwd = dir.Path()});
    EXPECT_TRUE(s) << s.error().Message();
    source->s = *s;
    source->s->Subscribe(out);
    // Drains the session's output into seen until the subscriber reports an error or the end.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, chunk] = co_await out->Receive();
            if (ec || !chunk) co_return;
            seen.append(chunk->begin(), chunk->end());
          }
        },
        asio::detached);
    rx = std::make_shared<FileReceiver>(
        source, limit, dir / "home",
        [this](std::uint8_t kind, SessionIDField, base::Bytes plain) -> asio::awaitable<void> {
          answers.emplace_back(kind, std::move(plain));
          co_return;
        });
  }
  ~Rig() {
    (void)source->s->Close();
    // Lets the coroutines that hold this rig finish after the close, while its members still
    // exist.
    io.run_for(200ms);
  }
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
    return done();
  }
  void Type(const std::string& text) {
    asio::co_spawn(io, source->s->Write(base::ToBytes(text)), asio::detached);
  }
  void Take(std::uint8_t kind, const base::Bytes& plain) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await rx->Take(kind, "tab1", plain, false);
          done = true;
        },
        asio::detached);
    EXPECT_TRUE(RunUntil([&] { return done; }));
  }
  // The last SAVED's JSON.
  nlohmann::json Saved() const {
    // Searched from the back, since RECEIVED answers share the list. With no SAVED the result is
    // null, which equals no expected object.
    for (auto it = answers.rbegin(); it != answers.rend(); ++it)
      if (it->first == KindSaved) return nlohmann::json::parse(ReadFileSaved(it->second)->JSON);
    return nullptr;
  }
};

// Size and digest both come from data, so a start is truthful about the bytes the test then sends
// or holds back.
FileStart startOf(std::uint32_t id, const std::string& name, const std::string& data) {
  FileStart f{id, data.size(), {}, name};
  auto sum = v2::SHA256(base::AsBytes(data));
  std::copy(sum.begin(), sum.end(), f.SHA256.begin());
  return f;
}

// The path goes in exactly as a paste, quoted and followed by a space, once the program asked for
// pastes: the shell here reads raw bytes, so what it stores is what was typed.
TEST(FileReceiver, TheSavedPathIsTypedQuotedAndAsABracketedPasteWhenTheTabTakesPastes) {
  Rig rig;
  const std::string data = "hello";
  const std::string path = rig.dir / "a b.txt";
  const std::string want = "\x1b[200~'" + path + "' \x1b[201~";
  ::mkdir((rig.dir / "home").c_str(), 0700);
  // The sums keep the shell's echo of the command line from matching: it shows ready-$((1+1)), and
  // only the run command prints ready-2. Raw mode passes the bytes on without line editing, and dd
  // stops by itself after exactly as many bytes as the paste should have.
  rig.Type(
      fmt::format("printf '\\033[?2004h'; stty raw -echo; echo ready-$((1+1)); "
                  "dd bs=1 count={} of=typed 2>/dev/null; stty sane; echo done-$((2+2))\n",
                  want.size()));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.seen.find("ready-2") != std::string::npos; })) << rig.seen;
  // The mode has to be known to the session before SENT, since it decides whether the path goes in
  // as a paste.
  ASSERT_TRUE(rig.source->s->Modes().Has(2004));
  rig.Take(KindFile, FileStartPlain(startOf(7, "a b.txt", data)));
  ASSERT_EQ(rig.answers.size(), 1u);
  EXPECT_EQ(ReadFileReceived(rig.answers[0].second)->Received, 0u);
  rig.Take(KindChunk, FileChunkPlain(7, 0, base::AsBytes(data)));
  // The count is the total so far: a chunk of 5 bytes at offset 0 gives 5.
  EXPECT_EQ(ReadFileReceived(rig.answers.back().second)->Received, data.size());
  rig.Take(KindSent, TransferPlain(7));
  EXPECT_EQ(rig.Saved(), (nlohmann::json{{"saved", "./a b.txt"}, {"path", path}, {"typed", true}}));
  ASSERT_TRUE(rig.RunUntil([&] { return rig.seen.find("done-4") != std::string::npos; })) << rig.seen;
  EXPECT_EQ(testing::ReadFile(rig.dir / "typed"), want);
  EXPECT_EQ(testing::ReadFile(path), data);
}

// One transfer at a time; a transfer that ends any other way than SENT keeps nothing, and what comes for
// it afterwards is dropped without an answer.
TEST(FileReceiver, OneTransferAtATimeAnAbortedOneKeepsNothingAndAClosedTabGetsNoTyping) {
  Rig rig;
  ::mkdir((rig.dir / "home").c_str(), 0700);
  ASSERT_TRUE(rig.RunUntil([&] { return !rig.seen.empty(); }));  // the prompt: the shell is there
  rig.Take(KindFile, FileStartPlain(startOf(1, "one.txt", "12345")));
  rig.Take(KindFile, FileStartPlain(startOf(2, "two.txt", "12345")));
  // The second start is refused while the first is open.
  EXPECT_EQ(rig.Saved().value("error", ""), "another file from this phone is still on its way");
  rig.Take(KindChunk, FileChunkPlain(1, 0, base::AsBytes("123")));
  rig.rx->Abort();
  // Counted after the abort, so that an answer to either late frame for transfer 1 would show.
  const auto answered = rig.answers.size();
  rig.Take(KindChunk, FileChunkPlain(1, 3, base::AsBytes("45")));
  rig.Take(KindSent, TransferPlain(1));
  EXPECT_EQ(rig.answers.size(), answered);
  EXPECT_FALSE(rig.rx->Busy());
  // Declares 2 MiB against the rig's 1 MiB and is refused on the start alone, before a chunk is
  // sent.
  rig.Take(KindFile, FileStartPlain(startOf(3, "x", std::string(2 << 20, 'x'))));
  EXPECT_EQ(rig.Saved().value("error", ""),
            "the file is larger than the limit of 1 MiB (behavior.max_file_mb)");
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "one.txt"));
  // A tab closed while its file came: the file is kept, and nothing is typed anywhere.
  rig.Take(KindFile, FileStartPlain(startOf(4, "late.txt", "ab")));
  rig.Take(KindChunk, FileChunkPlain(4, 0, base::AsBytes("ab")));
  (void)rig.source->s->Close();
  rig.Take(KindSent, TransferPlain(4));
  // The fallback is true, so a SAVED without the field fails here too.
  EXPECT_EQ(rig.Saved().value("typed", true), false) << rig.Saved().dump();
  EXPECT_EQ(testing::ReadFile(rig.dir / "late.txt"), "ab");
}

}  // namespace
}  // namespace vorn::relay::v2
