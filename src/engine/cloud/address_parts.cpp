#include "engine/cloud/address_parts.hpp"

namespace quillon::engine::cloud {

std::string_view AddressParts::authority() const { return rest.substr(0, rest.find('/')); }

AddressParts cloud_split_address(std::string_view address) {
  const auto at = address.find("://");
  if (at == std::string_view::npos) return {false, {}, address};
  return {true, address.substr(0, at), address.substr(at + 3)};
}

}  // namespace quillon::engine::cloud
