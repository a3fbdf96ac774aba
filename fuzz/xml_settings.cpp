// The settings files: any text the loader takes is read by the file readers, and saving what was
// loaded and loading that again gives the same text.
#include "core/options.hpp"
#include "fuzz_check.hpp"
#include "storage/filters.hpp"
#include "storage/queue_file.hpp"
#include "storage/recent_bookmarks.hpp"
#include "storage/settings_file.hpp"
#include "storage/sites.hpp"
#include "storage/xml.hpp"

using namespace quillon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto root = storage::xml_parse_document(text);
  if (!root) return 0;

  (void)storage::sites_read_tree(*root);
  (void)storage::queue_read_item(*root);
  (void)storage::filters_read(*root);
  (void)storage::recent_servers_read(*root);
  (void)storage::bookmarks_read(*root);
  auto options = core::options_store_new();
  storage::settings_read_element(*root, *options);

  const std::string saved = storage::xml_to_string(*root);
  auto reloaded = storage::xml_parse_document(saved);
  FUZZ_CHECK(reloaded.has_value());
  FUZZ_CHECK(storage::xml_to_string(*reloaded) == saved);
  return 0;
}
