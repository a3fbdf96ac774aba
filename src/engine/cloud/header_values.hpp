#pragma once
// Header values a service sends or a reply carries, held to visible ASCII and tabs.
#include <string>
#include <string_view>

#include "engine/cloud/http_client.hpp"

namespace quillon::engine::cloud {

// Whether a header value is made of visible ASCII characters and tabs only.
bool cloud_header_token(std::string_view value);
// A reply header's value when it is made only of visible ASCII and tabs; empty when it holds
// anything else or is missing.
std::string cloud_visible_header(const HttpReply& reply, std::string_view name);

}  // namespace quillon::engine::cloud
