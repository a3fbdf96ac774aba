// The protocol registry: the engine's own backends, a backend installed in their place or for a
// service, its removal, and the web ids that never take one.
#include "engine/protocol_registry.hpp"

#include <gtest/gtest.h>

#include "engine/factory.hpp"
#include "engine/ftp/factory.hpp"
#include "engine/sftp/factory.hpp"

namespace quillon::engine {
namespace {

struct CountingBuilder {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  BackendBuilder builder() const {
    return [calls = calls]() -> BackendPtr {
      ++*calls;
      return ftp::make_ftp_backend();
    };
  }
};

TEST(ProtocolRegistry, OwnBackendsInstalledOnesAndTheirRemoval) {
  // Only the engine's own are built in a program that installed nothing.
  for (core::Protocol id = core::kProtocolUnknown; id <= core::kProtocolMax + 1; ++id) {
    const bool own =
        core::protocol_is_ftp(id) || id == core::kProtocolSftp || id == core::kProtocolSmb;
    EXPECT_EQ(protocol_built(id), own) << id;
    EXPECT_EQ(backend_capabilities(id).has_value(), own) << id;
    EXPECT_EQ(make_backend(id) != nullptr, own) << id;
  }
  EXPECT_EQ(backend_capabilities(core::kProtocolFtpes), ftp::kFtpCapabilities);
  EXPECT_EQ(backend_capabilities(core::kProtocolSftp), sftp::kSftpCapabilities);

  // A service gets its backend and capabilities; removing it makes it unbuilt again.
  CountingBuilder service;
  register_protocol_backend(core::kProtocolKoofr, {service.builder(), {.server_copy = true}});
  EXPECT_TRUE(protocol_built(core::kProtocolKoofr));
  EXPECT_TRUE(backend_capabilities(core::kProtocolKoofr)->server_copy);
  EXPECT_NE(make_backend(core::kProtocolKoofr), nullptr);
  EXPECT_EQ(*service.calls, 1);
  unregister_protocol_backend(core::kProtocolKoofr);
  EXPECT_FALSE(protocol_built(core::kProtocolKoofr));
  EXPECT_EQ(make_backend(core::kProtocolKoofr), nullptr);

  // One installed over an own backend serves until it is removed; the own one comes back.
  CountingBuilder replacement;
  register_protocol_backend(core::kProtocolSftp, {replacement.builder(), {}});
  EXPECT_EQ(backend_capabilities(core::kProtocolSftp), BackendCapabilities{});
  (void)make_backend(core::kProtocolSftp);
  EXPECT_EQ(*replacement.calls, 1);
  unregister_protocol_backend(core::kProtocolSftp);
  EXPECT_EQ(backend_capabilities(core::kProtocolSftp), sftp::kSftpCapabilities);

  // HTTP and HTTPS name no backend, whatever is installed; an empty builder is refused.
  for (core::Protocol id : {core::kProtocolHttp, core::kProtocolHttps, core::kProtocolMax + 1}) {
    register_protocol_backend(id, {service.builder(), {}});
    EXPECT_FALSE(protocol_built(id)) << id;
    EXPECT_EQ(make_backend(id), nullptr) << id;
  }
  register_protocol_backend(core::kProtocolBox, {BackendBuilder(), {.permissions = true}});
  EXPECT_FALSE(protocol_built(core::kProtocolBox));
  EXPECT_EQ(*service.calls, 1);
}

}  // namespace
}  // namespace quillon::engine
