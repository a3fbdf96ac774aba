// One rule for every size a server writes: each item reader (over nlohmann's tree) and listing
// page reader (over the reply's raw bytes), handed one item whose size member is the input,
// lists that item with the size `cloud_json_size` gives the value, or `cloud_json_or_text_size`
// where the service writes sizes as texts too; the page readers read the member as nlohmann's
// reader does; the rule reads no number that is not 0 as 0 bytes (1e-400 is no size at all), and
// reads a text as it reads the number the text spells.
//
// The input is the value, written as JSON.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/b2/names.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/json_text.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "fuzz_check.hpp"

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using json = nlohmann::json;

namespace {

// What a reader listed of the one item: none when it left the item out.
using Listed = std::optional<std::optional<std::uint64_t>>;

// A size the service writes as a number only, or as a number or a text.
enum class Form : std::uint8_t { Number, NumberOrText };

struct SizeReader {
  const char* name;
  Form form;
  // The item (or page) with "{}" where the size's text goes.
  const char* shape;
  Listed (*read)(std::string& text);
};

// An item reader of nlohmann's tree, the text parsed as every reply is.
template <class Read>
Listed from_tree(const std::string& text, Read read) {
  const auto value = cloud_parse_json_text(text);
  FUZZ_CHECK(value.has_value());
  const auto item = read(*value);
  if (!item) return std::nullopt;
  return Listed(item->size);
}

// The one item of a listing page.
template <class Items>
Listed only_item(const Items& items) {
  if (items.size() != 1) return std::nullopt;
  if constexpr (requires { items.front().bytes; }) {
    return Listed(items.front().bytes);
  } else if constexpr (requires { items.front().item.size; }) {
    return Listed(items.front().item.size);
  } else {
    return Listed(items.front().size);
  }
}

const SizeReader kReaders[] = {
    // Item readers over the parsed tree.
    {"Cloudinary", Form::Number, R"({{"public_id":"f","format":"txt","bytes":{}}})",
     [](std::string& t) {
       return from_tree(t, [](const json& v) {
         return std::optional<DirEntry>(cloudinary::cloudinary_asset_entry(v));
       });
     }},
    {"ImageKit", Form::Number, R"({{"name":"f","size":{}}})",
     [](std::string& t) {
       return from_tree(t, [](const json& v) { return imagekit::imagekit_object_entry(v, false); });
     }},
    {"Gofile", Form::Number, R"({{"name":"f","type":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, gofile::gofile_child_entry); }},
    {"Koofr", Form::Number, R"({{"name":"f","type":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, koofr::koofr_read_item); }},
    {"pCloud", Form::Number, R"({{"name":"f","isfolder":false,"size":{}}})",
     [](std::string& t) { return from_tree(t, pcloud::pcloud_parse_item); }},
    {"Yandex", Form::Number, R"({{"name":"f","type":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, yandex::yandex_read_resource); }},
    {"HiDrive", Form::Number, R"({{"name":"f","type":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, hidrive::hidrive_read_item); }},
    {"Pixeldrain", Form::Number, R"({{"name":"f","type":"file","file_size":{}}})",
     [](std::string& t) { return from_tree(t, pixeldrain::pixeldrain_read_file); }},
    {"Quatrix", Form::Number, R"({{"name":"f","type":"F","size":{}}})",
     [](std::string& t) {
       return from_tree(t, [](const json& v) { return quatrix::quatrix_read_entry(v, false); });
     }},
    {"Mail.ru", Form::Number, R"({{"name":"f","kind":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, mailru::mailru_read_item); }},
    {"B2", Form::Number, R"({{"fileName":"f","action":"upload","contentLength":{}}})",
     [](std::string& t) {
       return from_tree(t, [](const json& v) { return b2::b2_read_file_info(v, ""); });
     }},
    {"Seafile", Form::Number, R"({{"name":"f","type":"file","size":{}}})",
     [](std::string& t) { return from_tree(t, seafile::seafile_folder_entry); }},
    {"HDFS", Form::Number, R"({{"pathSuffix":"f","type":"FILE","length":{}}})",
     [](std::string& t) { return from_tree(t, hdfs::hdfs_parse_file_status); }},
    {"Internxt", Form::NumberOrText, R"({{"uuid":"u1","plainName":"f","size":{}}})",
     [](std::string& t) {
       return from_tree(t, [](const json& v) { return internxt::internxt_read_item(v, false); });
     }},
    {"Internet Archive", Form::NumberOrText, R"({{"name":"f","size":{}}})",
     [](std::string& t) {
       const auto value = cloud_parse_json_text(t);
       FUZZ_CHECK(value.has_value());
       return Listed(internetarchive::archive_file_size(*value));
     }},
    // Listing pages over the reply's raw bytes.
    {"Box", Form::NumberOrText, R"({{"entries":[{{"type":"file","id":"1","name":"f","size":{}}}]}})",
     [](std::string& t) {
       const auto page = box::box_read_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(page->items);
     }},
    {"OpenDrive", Form::NumberOrText, R"({{"Files":[{{"FileId":"1","Name":"f","Size":{}}}]}})",
     [](std::string& t) {
       const auto items = opendrive::opendrive_read_listing(t);
       FUZZ_CHECK(items.has_value());
       return only_item(*items);
     }},
    {"Huawei Drive", Form::NumberOrText,
     R"({{"files":[{{"fileName":"f","id":"1","mimeType":"text/plain","size":{}}}]}})",
     [](std::string& t) {
       const auto page = huaweidrive::huawei_read_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(page->items);
     }},
    {"File Fabric", Form::NumberOrText,
     R"({{"filelist":[{{"fi_name":"f","fi_type":"0","fi_id":"1","fi_size":{}}}]}})",
     [](std::string& t) {
       const auto page = filefabric::filefabric_read_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(page->items);
     }},
    {"ShareFile", Form::Number,
     R"({{"value":[{{"odata.type":"ShareFile.Api.Models.File","Id":"1","Name":"f","FileSizeBytes":{}}}]}})",
     [](std::string& t) {
       const auto items = sharefile::sharefile_read_items(t);
       FUZZ_CHECK(items.has_value());
       return only_item(*items);
     }},
    {"Swift", Form::Number, R"([{{"name":"f","bytes":{}}}])",
     [](std::string& t) {
       const auto page = swift::swift_read_listing_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(*page);
     }},
    {"Dropbox", Form::Number, R"({{"entries":[{{".tag":"file","name":"f","id":"id:1","size":{}}}]}})",
     [](std::string& t) {
       const auto page = dropbox::dropbox_read_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(page->entries);
     }},
    {"OneDrive", Form::Number, R"({{"value":[{{"name":"f","id":"1","file":{{}},"size":{}}}]}})",
     [](std::string& t) {
       const auto page = onedrive::onedrive_read_page(t);
       FUZZ_CHECK(page.has_value());
       return only_item(page->items);
     }},
};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
  text = cloud_json_without_mark(text);
  while (!text.empty() && is_json_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// The rule itself, on a number's own text and on a text that spells a number.
void check_rule(const json& value, std::string_view written) {
  if (value.is_number()) {
    // Nothing but a zero is 0 bytes, however small a number the text writes.
    if (cloud_json_size(value) == std::uint64_t{0}) {
      FUZZ_CHECK(!cloud_json_number_power(trimmed(written)));
    }
    return;
  }
  if (!value.is_string()) {
    FUZZ_CHECK(!cloud_json_or_text_size(value));
    return;
  }
  const std::string& text = value.get_ref<const std::string&>();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool spells_number = !text.empty() && (text.front() == '-' || digit(text.front())) &&
                             digit(text.back()) && !cloud_json_text_error(text);
  if (!spells_number) {
    FUZZ_CHECK(!cloud_text_size(text));
    return;
  }
  const auto number = cloud_parse_json_text(text);
  FUZZ_CHECK(number.has_value() && number->is_number());
  FUZZ_CHECK(cloud_text_size(text) == cloud_json_size(*number));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view written(reinterpret_cast<const char*>(data), size);
  // One value alone, as a member's value is written: no mark, no NUL, nothing around it.
  if (written.find('\0') != std::string_view::npos || written.starts_with(kUtf8Mark)) return 0;
  // Room for the item and page around it within the reply's depth.
  if (cloud_json_text_error(written, kJsonMaxDepth - 4)) return 0;
  const auto value = cloud_parse_json_text(written);
  if (!value) return 0;
  check_rule(*value, written);
  const auto number_only = cloud_json_size(*value);
  const auto either = cloud_json_or_text_size(*value);
  for (const SizeReader& reader : kReaders) {
    std::string text = fmt::format(fmt::runtime(reader.shape), written);
    const Listed listed = reader.read(text);
    if (!listed) {
      std::fprintf(stderr, "%s left the item out\n", reader.name);
      FUZZ_CHECK(listed.has_value());
    }
    const auto want = reader.form == Form::Number ? number_only : either;
    if (*listed != want) std::fprintf(stderr, "%s read another size\n", reader.name);
    FUZZ_CHECK(*listed == want);
  }
  return 0;
}
