// Micro-benchmarks of what every byte of output passes through: the scrollback ring, the mode tracker,
// the local frame codec and the relay's cipher.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/io.hpp"
#include "mux/modes.hpp"
#include "mux/protocol.hpp"
#include "mux/ringbuffer.hpp"
#include "relay/wire/v1/seal.hpp"
#include "relay/wire/v2/codec.hpp"

namespace {

using vorn::base::Bytes;
using vorn::base::ByteView;

Bytes Filler(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + i % 26);
  return b;
}

void BM_RingWrite(benchmark::State& state) {
  vorn::mux::RingBuffer ring(1 << 20);
  Bytes chunk = Filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) ring.Write(chunk);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RingWrite)->Arg(64)->Arg(4096)->Arg(65536);

void BM_RingSnapshot(benchmark::State& state) {
  vorn::mux::RingBuffer ring(1 << 20);
  Bytes chunk = Filler(4096);
  // Wrapped, so the copy is two pieces as it is in a long-running session.
  for (int i = 0; i < 300; ++i) ring.Write(chunk);
  for (auto _ : state) benchmark::DoNotOptimize(ring.Snapshot());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ring.Len()));
}
BENCHMARK(BM_RingSnapshot);

// The mode tracker over a chunk of plain text (one memchr) and of a full-screen program's redraws (a
// cursor move and a colour every 16 bytes).
void BM_ModeTrackerFeed(benchmark::State& state) {
  Bytes chunk = Filler(static_cast<std::size_t>(state.range(0)));
  if (state.range(1) != 0)
    for (std::size_t i = 0; i + 16 <= chunk.size(); i += 16) std::memcpy(&chunk[i], "\x1b[5;9H\x1b[1;31m", 13);
  vorn::mux::ModeTracker t;
  for (auto _ : state) {
    t.Feed(chunk);
    benchmark::DoNotOptimize(t.Clean());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ModeTrackerFeed)->Args({4096, 0})->Args({65536, 0})->Args({65536, 1});

// One frame written to a pipe and read back whole, as the attach path does per chunk.
void BM_FrameWriteRead(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  Bytes payload = Filler(static_cast<std::size_t>(state.range(0)));
  vorn::base::FdReader reader(fds[0]);
  for (auto _ : state) {
    if (!vorn::mux::WriteFrame(fds[1], vorn::mux::FrameOutput, payload)) {
      state.SkipWithError("write");
      break;
    }
    auto f = vorn::mux::ReadFrame(reader);
    if (!f || f->Payload.size() != payload.size()) {
      state.SkipWithError("read");
      break;
    }
  }
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// A pipe holds 64 KiB, so the largest frame that fits whole is a bit less.
BENCHMARK(BM_FrameWriteRead)->Arg(64)->Arg(4096)->Arg(32768);

std::shared_ptr<vorn::relay::E2E> ReadyCipher() {
  auto a = vorn::relay::NewE2E();
  auto b = vorn::relay::NewE2E();
  if (!a || !b) std::abort();
  if (!(*a)->DeriveKey((*b)->PublicKey())) std::abort();
  return *a;
}

void BM_Encrypt(benchmark::State& state) {
  auto e2e = ReadyCipher();
  Bytes plain = Filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto sealed = e2e->Encrypt(plain);
    if (!sealed) {
      state.SkipWithError("encrypt");
      break;
    }
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Encrypt)->Arg(4096)->Arg(65536);

void BM_Decrypt(benchmark::State& state) {
  auto e2e = ReadyCipher();
  auto sealed = e2e->Encrypt(Filler(static_cast<std::size_t>(state.range(0))));
  if (!sealed) {
    state.SkipWithError("encrypt");
    return;
  }
  for (auto _ : state) {
    auto plain = e2e->Decrypt(*sealed);
    if (!plain) {
      state.SkipWithError("decrypt");
      break;
    }
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Decrypt)->Arg(4096)->Arg(65536);

// The signatures of the version 2 relay: every handshake, announce and pairing makes or checks one.
void BM_Sign(benchmark::State& state) {
  auto id = vorn::relay::v2::Identity::Generate();
  if (!id) std::abort();
  Bytes msg = Filler(128);
  for (auto _ : state) {
    auto sig = id->Sign(msg);
    if (!sig) {
      state.SkipWithError("sign");
      break;
    }
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& state) {
  auto id = vorn::relay::v2::Identity::Generate();
  if (!id) std::abort();
  Bytes msg = Filler(128);
  auto sig = id->Sign(msg);
  if (!sig) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::relay::v2::VerifySignature(id->Public(), msg, *sig));
}
BENCHMARK(BM_Verify);

// A whole handshake, both sides: the phone's HELLO, the agent's ACCEPT and the phone's check of it.
void BM_Handshake2(benchmark::State& state) {
  auto daemon = vorn::relay::v2::Identity::Generate();
  auto phone = vorn::relay::v2::Identity::Generate();
  if (!daemon || !phone) std::abort();
  auto paired = [&](const vorn::relay::Key& k) { return k == phone->Public(); };
  for (auto _ : state) {
    auto hs = vorn::relay::v2::Handshake::Start(*phone, daemon->Public());
    auto ans = hs ? vorn::relay::v2::Handshake::AnswerHello(*daemon, hs->Hello, paired) : std::nullopt;
    if (!ans || !ans->Assoc || !hs->Finish(ans->Body)) {
      state.SkipWithError("handshake");
      break;
    }
  }
}
BENCHMARK(BM_Handshake2);

}  // namespace

BENCHMARK_MAIN();
