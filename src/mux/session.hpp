#pragma once

// A session is one shell on a PTY inside the daemon, outliving the clients that attach to it. All of its
// state lives on the daemon's loop thread, which is what keeps it consistent: no locks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/asio.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "mux/attention.hpp"
#include "mux/modes.hpp"
#include "mux/presence.hpp"
#include "mux/protocol.hpp"
#include "mux/pty/pty.hpp"
#include "mux/ringbuffer.hpp"

namespace vorn::mux {

inline constexpr std::size_t MaxNameLength = 64;
inline constexpr std::int64_t DefaultScrollbackCap = 1048576;
// Queue sizes of the two kinds of reader.
inline constexpr std::size_t LocalQueueChunks = 64;
inline constexpr std::size_t RelayQueueChunks = 256;
// How long a local reader may keep the output pump waiting before it is dropped.
inline constexpr std::chrono::seconds LocalStallLimit{5};

// The name without surrounding white space, or "session name must not be empty" / "session name must be
// at most 64 characters" (counted in bytes) / "session name must not contain control characters" (C0 with
// NUL, DEL, C1) / "session name must be valid UTF-8".
base::Result<std::string> ValidateName(std::string_view name);

struct SessionConfig {
  std::string ID;
  std::string Name;
  std::string Shell;  // started with no arguments
  std::string Cwd;
  std::uint16_t Cols = 0;          // 0 means 80
  std::uint16_t Rows = 0;          // 0 means 24
  std::int64_t ScrollbackCap = 0;  // zero or less means DefaultScrollbackCap
  // Output followed by this much silence while a program other than the shell holds the foreground
  // counts as a program waiting for the user; zero turns it off.
  std::chrono::seconds QuietAfter{0};
};

// What a full queue does to the output pump.
enum class SubscriberPolicy {
  Local,  // the pump waits for room (the shell slows to the reader's pace), up to LocalStallLimit
  Relay,  // the subscriber is closed at once; it resynchronises from the scrollback later
};

// Subscriber is one reader's queue of output chunks, owned by the task that made it; a session only holds a
// reference while it is subscribed. Loop thread only.
class Subscriber {
 public:
  Subscriber(const asio::any_io_executor& ex, std::size_t capacity, SubscriberPolicy policy);

  // The next chunk, in order. After the session side closed the queue, the chunks already queued still
  // come out; then an error (channel_closed). Cancelling the caller gives operation_aborted.
  asio::awaitable<std::tuple<boost::system::error_code, base::Chunk>> Receive();
  SubscriberPolicy Policy() const { return policy_; }
  bool Closed() const { return closed_; }

  // Ends the queue after what it holds. Only the first call acts.
  void closeOnce();
  // Wakes the reader with an empty chunk, for news that is not output; dropped when the queue is full
  // (the reader is awake then anyway).
  void Poke();

  // A reader that can take output at once (a terminal the daemon writes itself): while it waits with
  // nothing queued, new output is handed to the sink from the session's read, in order, and only what
  // the sink did not take is queued. A keystroke's echo then leaves without waking the reader's task.
  // The sink returns how many bytes it took; it may Poke. Cleared when the queue ends.
  using Sink = std::function<std::size_t(base::ByteView)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }

 private:
  friend class Session;
  bool trySend(const base::Chunk& chunk);
  // What of chunk is still to be queued after the sink took its part: chunk itself when the sink was
  // not asked, null when it took everything.
  base::Chunk takeAtOnce(const base::Chunk& chunk);
  // Waits for room until deadline; false when the chunk did not go in.
  asio::awaitable<bool> sendBy(base::Chunk chunk, std::chrono::steady_clock::time_point deadline);

  // The channel's own close would drop queued chunks, so the end travels as a null chunk instead.
  asio::experimental::channel<void(boost::system::error_code, base::Chunk)> output_;
  SubscriberPolicy policy_;
  bool closed_ = false;
  bool endPending_ = false;  // closed while full: the end marker goes in once the reader makes room
  Sink sink_;
  bool waiting_ = false;    // the reader is inside Receive
  std::size_t queued_ = 0;  // chunks sent that the reader has not received yet
};

// capacity is in chunks (at least 1): LocalQueueChunks for an attached client, RelayQueueChunks for a relay
// stream.
std::shared_ptr<Subscriber> NewSubscriber(const asio::any_io_executor& ex, std::size_t capacity,
                                          SubscriberPolicy policy = SubscriberPolicy::Local);

// Session owns its shell process, PTY and scrollback, and fans output out to its subscribers. The registry
// owns sessions; tasks that use one hold a shared_ptr. Loop thread only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::system_clock;
  using SteadyClock = std::chrono::steady_clock;

  const std::string ID;
  const std::string Shell;
  const std::string Cwd;
  const Clock::time_point CreatedAt;

  // Hands sub the scrollback (if any, and if its queue has room) and from then on every new chunk, each
  // byte exactly once. On a closed session sub gets the scrollback and then its end. The scrollback
  // starts at a clean point (never inside a character or an escape sequence), preceded by the terminal
  // modes in force there, and is followed by the current modes when the output stands at a clean point,
  // so a terminal that starts from its defaults ends in the session's modes.
  // True when sub's first chunk is that scrollback (old output, not news).
  bool Subscribe(const std::shared_ptr<Subscriber>& sub);
  // Removes sub and ends its queue. Safe to repeat, and after the session closed.
  void Unsubscribe(const std::shared_ptr<Subscriber>& sub);

  // Output by offset, for readers that take it at their own pace (a phone): a byte's offset counts the
  // bytes the shell printed before it. The scrollback holds [OutputBegin(), OutputEnd()).
  std::uint64_t OutputBegin() const { return scrollbuf_.Begin(); }
  std::uint64_t OutputEnd() const { return scrollbuf_.End(); }
  // Up to max bytes as printed from offset from on; empty unless the scrollback holds from.
  base::Bytes OutputSince(std::uint64_t from, std::size_t max) const { return scrollbuf_.Since(from, max); }
  // Bytes that draw on a terminal in its defaults what the output from Start to End drew: the modes in
  // force at Start, then that output. Start is a clean point.
  struct Drawing {
    std::uint64_t Start = 0, End = 0;
    base::Bytes Bytes;
    bool Redraw = false;  // no clean start within the bound: the program must draw its screen again
  };
  // The current screen, ending at OutputEnd(): from the latest screen clear inside the newest bound bytes,
  // else from the first clean point inside them (else before them). With no clean point held, Start is
  // the end and the bytes are the current modes alone.
  Drawing Screen(std::size_t bound) const;
  // The current screen as a terminal of the session's size shows it, at most bound bytes. On the main
  // screen: the output since the latest clear, but no more lines than fill ScreenRowsShown screens
  // (a long line counts the rows it wraps to), so short lines and long ones cost about the same. On the
  // alternate screen: since it was entered or cleared, when that is at most AltScreenBytesPerCell bytes
  // per cell back; else the modes alone with Redraw set, since a full-screen program's later output
  // repaints only what changed: the caller asks it to draw again (RequestRedraw).
  Drawing SizedScreen(std::size_t bound) const;
  // What precedes before: from the first clean point held at most bound before it, up to before. Nothing
  // (Start == End == before) when no older clean point is held.
  Drawing Older(std::uint64_t before, std::size_t bound) const;
  // fn runs after every chunk of output and once when the session ends, on the loop; it may not call
  // Watch or Unwatch. Readers of OutputSince wait on it rather than queue chunks.
  std::uint64_t Watch(std::function<void()> fn);
  void Unwatch(std::uint64_t id);

  // Queues keystrokes for the shell; each call's bytes stay whole and in order. Completes at once unless
  // MaxQueuedInput is already waiting for a shell that does not read: then the caller waits for room before
  // its bytes are queued, so the queue holds at most that plus one call's bytes, whoever writes. Fails once
  // the session is closed.
  asio::awaitable<base::Result<std::size_t>> Write(base::Bytes data);
  // Writes what the terminal's input queue takes now, and only when nothing is queued ahead of it, so the
  // order holds; returns how much (0 when closed). The rest is the caller's to pass to Write.
  std::size_t WriteNow(base::ByteView data);
  // Typing a sender may send twice (a phone resends what it has no receipt for after a lost link): per
  // sender and stream of its typing, the highest sequence applied. True when sequence is news, and then
  // noted as applied. The newest streams are kept (MaxStreams in session.cpp).
  bool NoteTyped(const std::string& sender, std::uint64_t stream, std::uint64_t sequence);
  // The highest sequence of stream applied for sender (0: none).
  std::uint64_t TypedUpTo(const std::string& sender, std::uint64_t stream) const;
  // Resizes the terminal; on failure the recorded size stays as it was. A size with a zero in it is ignored.
  // Devices go through their presence below instead, so that only the owner of the size sets it.
  base::Result<void> Resize(std::uint16_t cols, std::uint16_t rows);

  // The devices on the tab and which one sizes it (mux/presence.hpp); the tab takes its owner's size
  // whenever that changes. A device joins for as long as it is attached (a terminal) or connected (a
  // phone), and must leave.
  DeviceID Join(DeviceKind kind);
  void Leave(DeviceID id);
  void ReportSize(DeviceID id, std::uint16_t cols, std::uint16_t rows);
  void TakeSize(DeviceID id);  // "fit to this phone"
  // Keys or a paste from the device: it takes the size, and a phone shows as typing for PhoneTypingShown.
  void TypedBy(DeviceID id);
  void Viewing(DeviceID id, bool on);
  const Presence& Devices() const { return presence_; }
  bool PhoneTyping() const { return phoneTyping_; }
  // Called on the loop whenever who is on the tab, who sizes it or whether a phone types changes.
  void OnPresence(std::function<void()> fn) { onPresence_ = std::move(fn); }
  std::pair<std::uint16_t, std::uint16_t> Size() const { return {cols_, rows_}; }
  // The modes the session's output has left its terminal in.
  const TermModes& Modes() const { return modes_.Modes(); }
  // Makes a full-screen program draw its whole screen again, for a terminal that attached in the middle of
  // its output: the terminal gets a row less until the program has answered (or RedrawWaitMax passed,
  // and at least RedrawWaitMin), then its size back. Changed back at once, the size is often not noticed.
  // A Resize meanwhile is applied at the end. Does nothing while a redraw is under way.
  void RequestRedraw();

  std::string Name() const { return name_; }
  base::Result<void> SetName(std::string_view name);  // validated; does not touch the registry
  void renameUnchecked(std::string name) { name_ = std::move(name); }  // unvalidated, for the registry
  Clock::time_point LastActive() const { return lastActive_; }
  // The session as lists and announces show it.
  SessionInfo Info() const;

  // The latest reason the tab wants the user, until someone types into it or attaches a terminal.
  const std::optional<mux::Attention>& Attention() const { return attention_; }
  void ClearAttention();
  // Called on the loop whenever Attention() changes (set or cleared).
  void OnAttention(std::function<void()> fn) { onAttention_ = std::move(fn); }
  // The shell's exit status once it exited on its own (128 plus the signal for one that killed it); a
  // shell ended by Close has none.
  std::optional<int> ExitStatus() const { return exitStatus_; }

  // Marks the session closed, kills the shell and releases the PTY; repeats only the last two. Returns the
  // PTY's close result.
  base::Result<void> Close();
  bool Closed() const { return closed_; }
  // Completes once the session has ended (at once if it has), or when the awaiting task is cancelled.
  asio::awaitable<void> Done();

  // Test hooks: the scrollback's capacity, the shell's pid and the input waiting for the shell.
  std::size_t ScrollbackCap() const { return scrollbuf_.Cap(); }
  std::size_t QueuedInput() const { return inputBytes_; }
  pid_t Pid() const;

  // Only StartSession builds sessions; public for make_shared.
  struct Parts;
  Session(const SessionConfig& cfg, Parts parts);
  ~Session();

 private:
  friend base::Result<std::shared_ptr<Session>> StartSession(const asio::any_io_executor& ex,
                                                             SessionConfig config);
  void start();
  asio::awaitable<void> readLoop();
  // Hands chunk to every subscriber whose queue has room and returns the local ones that have none.
  std::vector<std::shared_ptr<Subscriber>> handOut(const base::Chunk& chunk);
  asio::awaitable<void> waitForRoom(base::Chunk chunk, std::vector<std::shared_ptr<Subscriber>> waiting);
  asio::awaitable<void> waitLoop();
  asio::awaitable<void> writeLoop();
  asio::awaitable<void> redrawLoop();
  asio::awaitable<void> quietLoop();
  asio::awaitable<void> typingLoop();
  // Runs a change of the presence, then applies the owner's size and tells the listener of what shows.
  template <class F>
  void changePresence(F change);
  void markClosed();
  void raise(AttentionKind kind, std::string text);
  void typed();
  // Follows the modes of a chunk on its way out and notes a clean point now and then.
  void track(const base::Bytes& chunk);
  // The scrollback from its oldest clean point, framed by the modes, for Subscribe.
  base::Bytes replay() const;

  // The tracker as it stood at a place in the output (counted from the session's first byte). A replay
  // starts from the oldest one the scrollback still holds, at the first clean point after it.
  struct Mark {
    std::uint64_t At;
    ModeTracker Tracker;
  };

  asio::any_io_executor ex_;
  std::shared_ptr<pty::PTY> pty_;
  std::shared_ptr<pty::Process> proc_;
  RingBuffer scrollbuf_;
  ModeTracker modes_;
  std::uint64_t written_ = 0;  // bytes of output so far
  std::deque<Mark> marks_;     // oldest first, markEvery_ bytes apart
  std::size_t markEvery_;
  // The drawing from the first clean point at or after mark, up to end; nothing when there is none.
  std::optional<Drawing> drawFrom(const Mark& mark, std::uint64_t end) const;
  Drawing fromClear(const ModeTracker::ClearPoint& clear, std::uint64_t end) const;
  // The current modes alone (when the output stands where bytes of ours may go), at end.
  Drawing modesOnly(std::uint64_t end) const;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
  std::uint64_t nextWatch_ = 1;
  bool outputClean_ = true;  // the output so far ends between sequences and characters

  std::string name_;
  Clock::time_point lastActive_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // dropped once closed
  bool closed_ = false;
  std::uint16_t cols_, rows_;

  bool shellExited_ = false;  // the pump reads what is left, then ends the session
  bool killed_ = false;       // Close ended it, not the shell
  std::optional<int> exitStatus_;
  asio::steady_timer exitWake_;  // the pump waits on it, briefly, for the shell's status

  AttentionScanner attentionScan_;
  std::optional<mux::Attention> attention_;
  std::function<void()> onAttention_;
  // Quiet after output: armed by output that is not the echo of typing, fired once per burst.
  std::chrono::seconds quietAfter_;
  bool quietArmed_ = false;
  SteadyClock::time_point lastOutput_, lastInput_;
  asio::steady_timer quietWake_;
  Presence presence_;
  std::function<void()> onPresence_;
  bool phoneTyping_ = false;
  SteadyClock::time_point phoneTypedAt_;
  asio::steady_timer typingWake_;  // the typing task's wait, while a phone shows as typing
  // Done: fired once, and waiters wake on the timer's cancel.
  bool doneFired_ = false;
  asio::steady_timer doneEvent_;
  // Keystrokes waiting for the writer task, and the wake-ups around them.
  struct TypedMark {
    std::string Sender;
    std::uint64_t Stream = 0, Sequence = 0;
  };
  std::deque<TypedMark> typed_;    // the stream typed into most recently last
  std::deque<base::Bytes> input_;  // the front is the piece being written, until it is written
  std::size_t inputBytes_ = 0;
  bool inputBroken_ = false;  // the writer stopped: nothing more reaches the shell
  asio::steady_timer inputReady_;
  asio::steady_timer inputRoom_;
  // A redraw under way: the program's next output (or the deadline) wakes the task that restores the size.
  bool redrawing_ = false;
  bool redrawAnswered_ = false;
  asio::steady_timer redrawWake_;
};

struct Session::Parts {
  asio::any_io_executor ex;
  std::shared_ptr<pty::PTY> pty;
  std::shared_ptr<pty::Process> proc;
};

// How much of the output a phone's first look at a tab takes (see Session::SizedScreen).
inline constexpr std::size_t ScreenRowsShown = 2;
inline constexpr std::uint64_t AltScreenBytesPerCell = 4, MinAltScreen = 4096;

// Bounds of a redraw's reduced size (see Session::RequestRedraw).
inline constexpr std::chrono::milliseconds RedrawWaitMin{100};
inline constexpr std::chrono::milliseconds RedrawWaitMax{500};

// A phone shows as typing into a tab for this long after its last keystroke.
inline constexpr std::chrono::seconds PhoneTypingShown{5};

// Input queued up to this makes further Writes wait for the shell to read.
inline constexpr std::size_t MaxQueuedInput = 1 << 20;

// Starts config.Shell on a new PTY with the daemon's environment plus VORN_SESSION and VORN_SESSION_ID,
// and runs the session's tasks on ex. Fails with the PTY's error, leaving nothing behind.
base::Result<std::shared_ptr<Session>> StartSession(const asio::any_io_executor& ex, SessionConfig config);

}  // namespace vorn::mux
