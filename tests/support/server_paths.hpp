#pragma once
// Paths on a Unix-like server, written as text.
#include <string>

#include "core/server_path.hpp"

namespace quillon::test {

inline core::ServerPath unix_path(const std::string& text) {
  return *core::server_path_parse(text, core::ServerType::Unix);
}

}  // namespace quillon::test
