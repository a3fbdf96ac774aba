// The protocol table: the rows of every family, looked up by id.
#include "core/descriptors.hpp"

#include <array>
#include <vector>

#include "core/detail/protocol_rows.hpp"

namespace quillon::core {

namespace detail {

std::span<const ProtocolRow* const> protocol_rows() {
  static const std::vector<const ProtocolRow*> rows = [] {
    std::vector<const ProtocolRow*> all;
    for (auto family : {classic_protocol_rows(), object_store_rows(), consumer_cloud_rows(),
                        self_hosted_rows()}) {
      for (const ProtocolRow& row : family) all.push_back(&row);
    }
    return all;
  }();
  return rows;
}

const ProtocolRow& protocol_row(Protocol protocol) {
  // Slot i holds protocol i - 1; an id without a row falls back to the unknown row.
  static const std::array<const ProtocolRow*, kProtocolMax + 2> by_id = [] {
    std::array<const ProtocolRow*, kProtocolMax + 2> slots{};
    for (const ProtocolRow* row : protocol_rows()) {
      if (protocol_is_known(row->id) && !slots[row->id + 1]) slots[row->id + 1] = row;
    }
    for (const ProtocolRow*& slot : slots) {
      if (!slot) slot = slots[0];
    }
    return slots;
  }();
  return *by_id[protocol_is_known(protocol) ? protocol + 1 : 0];
}

}  // namespace detail

const ProtocolDescriptor& protocol_descriptor(Protocol protocol) {
  return detail::protocol_row(protocol).descriptor;
}

const SiteField* site_field_find(const ProtocolDescriptor& descriptor, std::string_view key) {
  for (const SiteField& field : descriptor.fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool site_field_checkbox_on(std::string_view value) { return value == "1" || value == "true"; }

}  // namespace quillon::core
