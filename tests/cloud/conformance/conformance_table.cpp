// The suite's own check: every service of the cloud table has its rows (here, or on a real
// server in the peer binary) or a written reason.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "conformance.hpp"
#include "engine/cloud/cloud_backend.hpp"
#include "engine/cloud/services.hpp"

namespace quillon::engine::cloud::conformance {
namespace {

// Folds the adapters, the peer rows and the left-out services into one map keyed by protocol, then
// compares it with the cloud table in both directions. A protocol claimed twice shows as a failed
// emplace, so all three lists must be in the map before the closing loops read it. The checks are
// EXPECTs, so one run reports every gap it finds.
TEST(ConformanceTable, EveryServiceHasAnAdapterOrAWrittenReason) {
  std::map<core::Protocol, std::string> covered;
  for (const auto& entry : registered_adapters()) {
    EXPECT_TRUE(covered.emplace(entry.protocol, std::string(entry.service)).second)
        << entry.service << ": a second adapter for protocol " << entry.protocol;
    // Fresh for each entry: two services may excuse the same case, but one may not list it twice.
    std::set<Case> seen;
    for (const auto& [c, reason] : entry.not_applicable) {
      EXPECT_TRUE(seen.insert(c).second) << entry.service << ": " << case_name(c) << " twice";
      EXPECT_FALSE(reason.empty()) << entry.service << ": " << case_name(c) << " has no reason";
    }
    // An empty std::function would throw std::bad_function_call when called.
    EXPECT_TRUE(entry.make) << entry.service;
  }
  for (const auto& rows : peer_row_services()) {
    EXPECT_FALSE(rows.peer.empty()) << "protocol " << rows.protocol << " names no server";
    // On a clash emplace keeps the earlier value, so the adapter's service name stays for the last
    // loop's message.
    EXPECT_TRUE(covered.emplace(rows.protocol, "peer rows").second)
        << "protocol " << rows.protocol << " has rows here and on a real server";
  }
  for (const auto& left : left_out_services()) {
    EXPECT_FALSE(left.reason.empty()) << "protocol " << left.protocol << " has no reason";
    EXPECT_TRUE(covered.emplace(left.protocol, "left out").second)
        << "protocol " << left.protocol << " both has an adapter and is left out";
  }
  std::set<core::Protocol> table;
  for (const CloudService& service : cloud_services()) {
    table.insert(service.protocol);
    EXPECT_TRUE(covered.contains(service.protocol))
        << core::protocol_short_name(service.protocol)
        << " has neither an adapter nor a written reason";
  }
  // The reverse direction: catches an entry whose protocol the table does not hold.
  for (const auto& [protocol, service] : covered) {
    EXPECT_TRUE(table.contains(protocol)) << service << " names no service of the cloud table";
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::conformance
