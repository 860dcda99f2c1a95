#include "relay/v2/file_receiver.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "mux/session.hpp"
#include "relay/wire/v2/file.hpp"

namespace vorn::relay::v2 {

namespace {

std::string jsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorText(std::string why) {
  nlohmann::json j;
  j["error"] = std::move(why);
  return jsonText(j);
}

std::string mib(std::uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

FileReceiver::FileReceiver(std::shared_ptr<DaemonSource> source, std::uint64_t limit, std::string home,
                           Send send)
    : source_(std::move(source)), limit_(limit), home_(std::move(home)), send_(std::move(send)) {}

asio::awaitable<void> FileReceiver::Take(std::uint8_t kind, const std::string& sessionID,
                                         base::ByteView plain, bool watchOnly) {
  if (kind == KindFile) co_return co_await start(sessionID, plain, watchOnly);
  // What belongs to no transfer under way (one cancelled while its chunks were on the way) is dropped.
  auto id = ReadTransfer(plain);
  if (!id || !t_ || *id != t_->id) co_return;
  switch (kind) {
    case KindChunk: co_return co_await chunk(plain);
    case KindSent: co_return co_await finish();
    case KindCancel: co_return co_await fail("cancelled");
    default: co_return;
  }
}

asio::awaitable<void> FileReceiver::start(const std::string& sessionID, base::ByteView plain,
                                          bool watchOnly) {
  auto f = ReadFileStart(plain);
  if (!f) co_return;
  const auto field = MakeSessionIDField(sessionID);
  auto refuse = [&](std::string why) { return saved(f->Transfer, field, errorText(std::move(why))); };
  if (watchOnly) co_return co_await refuse("this phone may only watch");
  if (t_) co_return co_await refuse("another file from this phone is still on its way");
  auto s = source_->SessionByID(sessionID);
  if (!s || s->Closed()) co_return co_await refuse("the tab is not open");
  if (f->Size > limit_)
    co_return co_await refuse(
        fmt::format("the file is larger than the limit of {} (behavior.max_file_mb)", mib(limit_)));
  auto place = OpenIncoming(s->Pid(), home_);
  if (!place) co_return co_await refuse(fmt::format("cannot save the file: {}", place.error().Message()));
  auto t = std::make_unique<Transfer>();
  t->id = f->Transfer;
  t->sessionID = sessionID;
  t->field = field;
  t->size = f->Size;
  t->digest = f->SHA256;
  t->name = SafeFileName(f->Name);
  t->place = std::move(*place);
  t_ = std::move(t);
  co_await send_(KindReceived, field, FileReceivedPlain({f->Transfer, 0, ReceiveWindow}));
}

asio::awaitable<void> FileReceiver::chunk(base::ByteView plain) {
  auto c = ReadFileChunk(plain);
  if (!c) co_return;
  auto& file = *t_->place.File;
  if (c->Offset != file.Written()) co_return co_await fail("the file's bytes came out of order");
  // Cut off as soon as more arrives than was announced: nothing beyond the size is ever written.
  if (c->Bytes.size() > t_->size - file.Written())
    co_return co_await fail("more bytes came than the file's size");
  if (auto w = file.Write(c->Bytes); !w)
    co_return co_await fail(fmt::format("cannot write the file: {}", w.error().Message()));
  co_await send_(KindReceived, t_->field, FileReceivedPlain({t_->id, file.Written(), ReceiveWindow}));
}

asio::awaitable<void> FileReceiver::finish() {
  auto& file = *t_->place.File;
  if (file.Written() != t_->size)
    co_return co_await fail(fmt::format("the file came short: {} of {} bytes", file.Written(), t_->size));
  if (file.Sum() != t_->digest)
    co_return co_await fail("the file was damaged on the way: its SHA-256 differs");
  auto name = file.Commit(t_->name);
  if (!name) co_return co_await fail(fmt::format("cannot name the file: {}", name.error().Message()));
  auto t = std::move(t_);
  const std::string& dir = t->place.File->Dir();
  const std::string path = (dir.ends_with('/') ? dir : dir + "/") + *name;
  const std::string shown = (t->place.InHome ? "~/" : "./") + *name;
  auto s = source_->SessionByID(t->sessionID);
  // A path the shell would read as more than a word (a control character in the home directory's name)
  // is not typed at all, nor into a tab that closed meanwhile: the page still says where the file is.
  const bool typed = s && !s->Closed() && base::Escape(path) == path;
  // Built apart: g++ 12 cannot build it inside a co_await.
  nlohmann::json done = {{"saved", shown}, {"path", path}, {"typed", typed}};
  co_await saved(t->id, t->field, jsonText(done));
  if (typed) co_await type(std::move(s), path);
}

asio::awaitable<void> FileReceiver::fail(std::string why) {
  auto t = std::move(t_);  // its temporary file goes with it
  co_await saved(t->id, t->field, errorText(std::move(why)));
}

asio::awaitable<void> FileReceiver::saved(std::uint32_t id, SessionIDField field, std::string json) {
  co_await send_(KindSaved, field, FileSavedPlain(id, json));
}

asio::awaitable<void> FileReceiver::type(std::shared_ptr<mux::Session> s, std::string path) {
  std::string text = ShellWord(path) + " ";
  if (s->Modes().Has(2004)) text = "\x1b[200~" + text + "\x1b[201~";
  (void)co_await s->Write(base::ToBytes(text));
}

}  // namespace vorn::relay::v2
