// The queue file: every field of every queued item, built from the input, is written, read back
// from the saved text and comes back the same; saving what was read gives the same text.
#include "storage/queue_file.hpp"

#include "core/options.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "storage/login.hpp"
#include "storage/xml.hpp"

using namespace quillon;

namespace {

// A remote path from the input; a usable one is needed wherever the reader insists on it.
core::ServerPath remote_path(fuzz::FuzzInput& input) {
  const auto type = static_cast<core::ServerType>(input.byte() % core::kServerTypeCount);
  if (auto path = core::server_path_parse(input.text(), type)) return *path;
  return *core::server_path_parse("/", core::ServerType::Unix);
}

// Never empty: the reader drops items without their local or remote name.
std::string name(fuzz::FuzzInput& input) {
  std::string text = input.text();
  return text.empty() ? std::string("n") : text;
}

storage::SavedQueueEntry entry(fuzz::FuzzInput& input) {
  storage::SavedQueueEntry e;
  e.folder = input.flag();
  e.download = input.flag();
  e.priority = static_cast<std::int32_t>(static_cast<std::uint32_t>(input.u64()));
  if (!e.folder) {
    e.local_file = name(input);
    e.remote_file = name(input);
    e.remote_path = remote_path(input);
    if (input.flag()) e.size = input.u64() >> 1;  // the file keeps a signed 64-bit number
    e.error_count = static_cast<std::uint32_t>(input.u64());
    e.data_type = input.byte() % 3;
    e.overwrite_action = input.byte() % 8;
  } else if (e.download) {
    e.remote_path = remote_path(input);
    e.local_file = input.text();
  } else {
    e.local_file = name(input);
    if (input.flag()) e.remote_path = remote_path(input);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const core::OptionsPtr options = core::options_store_new();
  static const storage::LoginStore lock(options);
  fuzz::FuzzInput input(data, size);

  std::vector<storage::SavedQueueGroup> groups(1 + input.byte() % 3);
  for (auto& group : groups) {
    group.site.server.host = "h" + input.text();
    group.site.credentials.logon_type = core::LogonType::Ask;
    group.site.credentials.user = input.text();
    group.entries.resize(1 + input.byte() % 4);
    for (auto& e : group.entries) e = entry(input);
  }

  storage::XmlElement root = storage::xml_new_root();
  root.append_child(storage::queue_write_element(groups, lock, *options));
  const std::string saved = storage::xml_to_string(root);
  auto loaded = storage::xml_parse_document(saved);
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(storage::xml_to_string(*loaded) == saved);

  auto [back, dropped] = storage::queue_read_item(*loaded);
  FUZZ_CHECK(!dropped);
  FUZZ_CHECK(back.size() == groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    FUZZ_CHECK(back[i].site.server.host == groups[i].site.server.host);
    FUZZ_CHECK(back[i].site.credentials.user == groups[i].site.credentials.user);
    FUZZ_CHECK(back[i].entries == groups[i].entries);
  }
  return 0;
}
