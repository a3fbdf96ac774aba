// SMB figures: the cost of signing one MiB of messages with each signing algorithm, and the
// time from opening the TCP connection to a signed-in session on every dialect against
// Samba's smbd on loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "core/options.hpp"
#include "core/server.hpp"
#include "engine/context.hpp"
#include "engine/events.hpp"
#include "engine/runtime.hpp"
#include "engine/runtime_core.hpp"
#include "engine/smb/backend.hpp"
#include "support/smb_peer.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::engine::smb;

void BM_SignOneMiB(benchmark::State& state) {
  SmbSigningState signing;
  signing.kind = static_cast<SigningKind>(state.range(0));
  signing.key.bytes.fill(0x5C);
  const Bytes message(1 << 20, 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(smb_sign_message(signing, message));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
  state.SetLabel(signing.kind == SigningKind::AesCmac ? "AES-128-CMAC" : "HMAC-SHA256");
}
BENCHMARK(BM_SignOneMiB)
    ->Arg(static_cast<int>(SigningKind::HmacSha256))
    ->Arg(static_cast<int>(SigningKind::AesCmac))
    ->Unit(benchmark::kMicrosecond);

// Connect and sign in, then log off, against smbd limited to one dialect.
void BM_ConnectToSignedIn(benchmark::State& state) {
  static const char* const kProtocols[] = {"SMB2_02", "SMB2_10", "SMB3_00", "SMB3_02", "SMB3_11"};
  const char* protocol = kProtocols[state.range(0)];
  if (auto why = test::smbd_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  test::SmbPeer peer({.min_protocol = protocol, .max_protocol = protocol, .signing = "mandatory"});
  engine::EngineRuntime runtime(2, 2);
  auto [events, receiver] = engine::make_engine_event_channel();
  engine::CommandContext ctx;
  ctx.options = core::options_store_new();
  ctx.events.channel = std::move(events);
  ctx.cancel = std::make_shared<engine::CancelSignal>();
  auto strand = *runtime.handle()->make_strand();
  core::Server server;
  server.protocol = core::kProtocolSmb;
  server.host = "127.0.0.1";
  server.port = peer.port();
  core::Credentials credentials;
  credentials.logon_type = core::LogonType::Password;
  credentials.user = test::kSmbTestUser;
  credentials.password = test::kSmbTestPassword;
  SmbBackend backend;
  for (auto _ : state) {
    const auto result =
        asio::co_spawn(strand, backend.connect(ctx, server, credentials), asio::use_future).get();
    state.PauseTiming();
    if (result != engine::CommandResult::Ok) {
      state.SkipWithError("the sign-in failed");
      break;
    }
    asio::co_spawn(strand, backend.disconnect(ctx), asio::use_future).get();
    while (receiver.try_receive()) {
    }
    state.ResumeTiming();
  }
  state.SetLabel(protocol);
  strand = {};
  runtime.shutdown();
}
BENCHMARK(BM_ConnectToSignedIn)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
