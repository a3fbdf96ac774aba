// The cloud services' reply readers: any reply text is parsed as JSON (then every item reader
// runs over the value and what it holds) or as XML (then the whole tree is walked), without
// harm.
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/googlephotos/tree.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "fuzz_input.hpp"

using namespace quillon::engine::cloud;

namespace {

void read_items(const nlohmann::json& value) {
  (void)doi_read_invenio_file(value);
  (void)doi_read_dataverse_file(value, "https://example.org", std::nullopt);
  (void)premiumize::premiumize_read_item(value);
  (void)zoho::zoho_read_item(value);
  (void)zoho::zoho_next_cursor(value);
  (void)filescom::filescom_read_entry(value);
  (void)filescom::filescom_read_parts(value);
  (void)quatrix::quatrix_read_entry(value, false);
  (void)filefabric::filefabric_read_item(value);
  (void)googlephotos::photos_read_album(value);
  (void)googledrive::drive_read_item(
      value, {{"application/vnd.google-apps.document", {"text/plain"}}}, {"txt"});
  (void)qingstor_read_bucket(value);
}

std::size_t walk(const pugi::xml_node& node) {
  std::size_t length = std::string_view(node.name()).size() + std::string_view(node.value()).size();
  for (const auto& attribute : node.attributes())
    length += std::string_view(attribute.value()).size();
  for (const auto& child : node.children()) length += walk(child);
  if (auto item = sugarsync::sugarsync_read_item(node)) length += item->name.size();
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillon::fuzz::FuzzInput input(data, size);
  const bool as_json = input.flag();
  const std::string_view text = input.rest();
  if (as_json) {
    auto value = cloud_parse_json_text(text);
    if (!value) return 0;
    read_items(*value);
    if (value->is_structured()) {
      for (const auto& item : *value) read_items(item);
    }
    return 0;
  }
  if (auto xml = cloud_parse_xml_reply(text)) (void)walk(xml->root());
  return 0;
}
