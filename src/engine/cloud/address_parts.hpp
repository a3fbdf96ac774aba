#pragma once
// An address split where its scheme ends: the one place the layer looks for "://".
#include <string_view>

namespace quillon::engine::cloud {

// The parts of an address around its first "://": the scheme before it as written (empty for
// an address that begins with "://") and the rest after it. An address without "://" names no
// scheme, and its rest is the whole address. The views point into the address.
struct AddressParts {
  bool has_scheme = false;
  std::string_view scheme;
  std::string_view rest;
  // The rest up to its first "/": the host, with the port where the address names one.
  std::string_view authority() const;
};

AddressParts cloud_split_address(std::string_view address);

// Whether the address names a scheme (holds "://"); an address without one is taken as a
// host to put a scheme in front of.
inline bool cloud_names_scheme(std::string_view address) {
  return cloud_split_address(address).has_scheme;
}

}  // namespace quillon::engine::cloud
