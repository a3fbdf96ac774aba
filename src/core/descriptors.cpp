#include "core/descriptors.hpp"

#include <array>

namespace quillon::core {
namespace {

std::vector<SiteFieldPair> no_pairs(std::string_view, std::string_view) { return {}; }

constexpr ProtocolDescriptor empty_descriptor() {
  ProtocolDescriptor descriptor;
  descriptor.derive_site_fields = no_pairs;
  return descriptor;
}

constexpr ProtocolDescriptor kEmpty = empty_descriptor();

}  // namespace

const ProtocolDescriptor& protocol_descriptor(Protocol) { return kEmpty; }

const SiteField* site_field_find(const ProtocolDescriptor& descriptor, std::string_view key) {
  for (const SiteField& field : descriptor.fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool site_field_checkbox_on(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace quillon::core
