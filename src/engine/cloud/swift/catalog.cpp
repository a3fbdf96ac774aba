// The object store's address in a Keystone service catalog: the first endpoint of an
// "object-store" service that has the wanted region and interface.
#include <nlohmann/json.hpp>

#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud::swift {

// Turns a parsed service catalog into one URL text: swift_find_storage_url filters the services
// and hands endpoints one by one to swift_read_endpoint, whose nullopt means that the search goes
// on. The v3 flag picks between two endpoint layouts: one URL per interface, or one object holding
// several URLs under different member names.
std::optional<std::string> swift_read_endpoint(const nlohmann::json& endpoint,
                                               std::string_view region, bool v3,
                                               std::string_view interface,
                                               std::string_view v2_member) {
  if (!endpoint.is_object()) return std::nullopt;
  // An empty region accepts any endpoint. Otherwise a match in either member is enough, so an
  // endpoint that carries just region_id still counts.
  if (!region.empty() && json_text_member(endpoint, "region") != region &&
      json_text_member(endpoint, "region_id") != region) {
    return std::nullopt;
  }
  if (v3) {
    if (json_text_member(endpoint, "interface") != interface) return std::nullopt;
    return json_text_member(endpoint, "url");
  }
  return json_text_member(endpoint, std::string(v2_member).c_str());
}

std::optional<std::string> swift_find_storage_url(const nlohmann::json& catalog,
                                                  std::string_view region,
                                                  std::string_view endpoint_type, bool v3) {
  if (!catalog.is_array()) return std::nullopt;
  // An endpoint type of "public" gives "publicURL", the member read when v3 is false.
  const std::string v2_member = std::string(endpoint_type) + "URL";
  for (const auto& service : catalog) {
    if (!service.is_object() || json_text_member(service, "type") != "object-store") continue;
    const nlohmann::json* endpoints = json_member(service, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) continue;
    for (const auto& endpoint : *endpoints) {
      if (auto url = swift_read_endpoint(endpoint, region, v3, endpoint_type, v2_member)) {
        return url;
      }
    }
  }
  return std::nullopt;
}

}  // namespace quillon::engine::cloud::swift
