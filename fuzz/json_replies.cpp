// One rule for what a server's JSON reply is, held against nlohmann's own reading of the same
// bytes: the records reader (`cloud_read_json_records`) and `cloud_parse_json_text` take a text
// exactly when it is one JSON value (nlohmann's `accept`, with no NUL byte anywhere) and read
// the same members from it (`cloud_json_scalars` over nlohmann's tree), the last of two members
// of one name included; and every listing page reader, fed the reply's raw bytes, reads no page
// from a text that is no reply (nothing, white space, a lone byte-order mark are none), and no
// size or time that cannot be.
//
// The first byte chooses the members asked for and the page reader; the rest is the reply.
#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/gcs/listing.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/json_text.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine::cloud;
using json = nlohmann::json;

namespace {

std::string_view source_text;

// The members a reader asks for: short names the fuzzer finds, paths into members, a name that
// is both a member and the items' array, and those of a real listing.
struct Ask {
  std::string_view items;
  std::vector<std::string_view> item_fields;
  std::vector<std::string_view> top_fields;
};

const Ask kAsks[] = {
    {"a", {"a", "b", "a/b", "b/a", "b/b/a"}, {"b", "b/a", "a", "a/a"}},
    {"", {"a", "b", "a/b"}, {}},
    {"a/b", {"a", "b", "b/a"}, {"a/a", "b", "a"}},
    {"entries", {"id", "name", "size", "file/hash", "file"}, {"next_marker", "total"}},
};

const json* at_path(const json& value, std::string_view path) {
  const json* at = &value;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!at->is_object()) return nullptr;
    const auto found = at->find(name);
    if (found == at->end()) return nullptr;
    at = &*found;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return at;
}

void check_same(std::span<const JsonScalar> got, const std::vector<JsonScalar>& want) {
  using Kind = JsonScalar::Kind;
  FUZZ_CHECK(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i].kind == want[i].kind);
    switch (got[i].kind) {
      case Kind::Text:
        FUZZ_CHECK(got[i].text == want[i].text);
        break;
      case Kind::Boolean:
        FUZZ_CHECK(got[i].boolean == want[i].boolean);
        break;
      case Kind::Count:
        FUZZ_CHECK(got[i].count == want[i].count);
        break;
      case Kind::Negative:
        FUZZ_CHECK(got[i].negative == want[i].negative);
        break;
      case Kind::Real:
        FUZZ_CHECK(got[i].real == want[i].real);
        break;
      default:
        break;
    }
  }
}

bool only_white_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void differential(const Ask& ask, std::string_view text) {
  const bool no_value = only_white_space(cloud_json_without_mark(text));
  const bool json_text = text.find('\0') == std::string_view::npos && json::accept(text);
  FUZZ_CHECK(!cloud_json_text_error(text) == json_text);

  const auto strict = cloud_parse_json_text(text);
  FUZZ_CHECK(!strict || json_text);
  if (json_text && !strict) {
    // Its one limit: the depth of nesting.
    FUZZ_CHECK(strict.error().starts_with("recursion limit exceeded"));
    FUZZ_CHECK(cloud_json_text_error(text, kJsonMaxDepth));
  }

  std::string copy(text);
  const auto read = cloud_read_json_records(copy, ask.items, ask.item_fields, ask.top_fields);
  if (no_value) {
    // A body of nothing but white space (or a lone mark) is no reply, to either reader.
    FUZZ_CHECK(!json_text && !read && !strict);
    return;
  }
  FUZZ_CHECK(read.has_value() == json_text);
  if (!read || !strict) return;

  const json& value = *strict;
  check_same(read->top(), cloud_json_scalars(value, ask.top_fields));
  const json* items = ask.items.empty() ? &value : at_path(value, ask.items);
  const bool array = items && items->is_array();
  FUZZ_CHECK(read->array() == array);
  FUZZ_CHECK(read->size() == (array ? items->size() : 0));
  for (std::size_t i = 0; i < read->size(); ++i) {
    const json& element = (*items)[i];
    FUZZ_CHECK(read->item_is_object(i) == element.is_object());
    check_same(read->item(i), element.is_object()
                                  ? cloud_json_scalars(element, ask.item_fields)
                                  : std::vector<JsonScalar>(ask.item_fields.size()));
  }
}

// What any item a page reader makes must hold.
template <class Item>
void check_item(const Item& item) {
  if constexpr (requires { item.size; }) fuzz::check_size(item.size, source_text);
  if constexpr (requires { item.bytes; }) fuzz::check_size(item.bytes, source_text);
  if constexpr (requires { item.modified; }) fuzz::check_time(item.modified);
  if constexpr (requires { item.mtime; }) fuzz::check_time(item.mtime);
  if constexpr (requires { item.item; }) check_item(item.item);
  if constexpr (requires { item.entry; }) check_item(item.entry);
}

template <class Items>
void check_items(const Items& items) {
  for (const auto& item : items) check_item(item);
}

// Entries of one folder: each as every entry must be, and no name twice.
void check_folder_entries(const std::vector<engine::DirEntry>& entries) {
  std::unordered_set<std::string> names;
  for (const engine::DirEntry& entry : entries) {
    fuzz::check_entry(entry, source_text);
    FUZZ_CHECK(!entry.is_dir || !entry.size);
    FUZZ_CHECK(names.insert(entry.name).second);
  }
}

// A media library's entry keeps the time its `member` gives, rounded down to its second.
void check_asset_time(const engine::DirEntry& entry, const json& record, const char* member) {
  const auto text = json_text_member(record, member);
  const auto given = text ? parse_cloud_timestamp(*text) : std::nullopt;
  FUZZ_CHECK(entry.mtime.has_value() == given.has_value());
  if (entry.mtime) FUZZ_CHECK(*entry.mtime == std::chrono::floor<std::chrono::seconds>(*given));
}

// Each reader is handed its own copy of the raw bytes; whether it read a page.
using PageReader = bool (*)(std::string&);

const PageReader kPageReaders[] = {
    [](std::string& t) {
      auto page = box::box_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = dropbox::dropbox_read_page(t);
      if (page) check_items(page->entries);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = onedrive::onedrive_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = swift::swift_read_listing_page(t);
      if (!page) return false;
      for (const auto& item : *page) {
        check_item(item);
        if (item.last_modified) fuzz::check_time(swift::swift_listing_time(*item.last_modified));
      }
      // One level's entries, at the container's top and under a folder: no more than the
      // elements, each a name of that level, a file's time to the second.
      for (const std::string_view prefix : {std::string_view(), std::string_view("a/")}) {
        const auto entries = swift::swift_folder_entries(prefix, *page);
        FUZZ_CHECK(entries.size() <= page->size());
        for (const engine::DirEntry& entry : entries) {
          fuzz::check_entry(entry, source_text);
          FUZZ_CHECK(!entry.name.empty() && entry.name.find('/') == std::string::npos);
          if (entry.mtime) {
            FUZZ_CHECK(*entry.mtime == std::chrono::floor<std::chrono::seconds>(*entry.mtime));
          }
        }
      }
      return true;
    },
    [](std::string& t) {
      auto items = sharefile::sharefile_read_items(t);
      if (items) check_items(*items);
      return items.has_value();
    },
    [](std::string& t) {
      auto items = opendrive::opendrive_read_listing(t);
      if (items) check_items(*items);
      return items.has_value();
    },
    [](std::string& t) {
      auto page = huaweidrive::huawei_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = dosya::dosya_read_page(200, t, true);
      if (page) {
        check_items(page->files);
        check_items(page->folders);
      }
      return page.has_value();
    },
    [](std::string& t) {
      auto page = filescom::filescom_read_page(t);
      if (page) check_items(page->entries);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = drime::drime_read_page(t);
      if (!page) return false;
      for (const auto& entry : page->entries) {
        if (auto item = drime::drime_read_item(entry)) check_item(*item);
      }
      return true;
    },
    [](std::string& t) {
      auto page = zoho::zoho_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto listing = shade::shade_read_listing(t, "a");
      if (listing) check_items(listing->items);
      return listing.has_value();
    },
    [](std::string& t) {
      auto listing = premiumize::premiumize_read_listing(t);
      if (listing) check_items(listing->items);
      return listing.has_value();
    },
    [](std::string& t) {
      auto page = putio::putio_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = filefabric::filefabric_read_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    [](std::string& t) {
      auto page = linkbox::linkbox_read_list_page(t);
      if (page) check_items(page->items);
      return page.has_value();
    },
    // The services below read a page as the toolkit parses the reply.
    [](std::string& t) {
      const auto reply = cloud_parse_json_text(t);
      if (!reply) return false;
      // One level at the bucket's top and under a folder: no more entries than elements, none
      // empty-named or the folder itself.
      const auto elements = gcs::gcs_listing_elements(*reply);
      for (const std::string_view prefix : {std::string_view(), std::string_view("a/")}) {
        const auto entries = gcs::gcs_folder_entries(prefix, elements);
        FUZZ_CHECK(entries.size() <= elements.size());
        check_folder_entries(entries);
        for (const engine::DirEntry& entry : entries) FUZZ_CHECK(!entry.name.empty());
      }
      return true;
    },
    [](std::string& t) {
      const auto reply = cloud_parse_json_text(t);
      if (!reply) return false;
      for (const char* member : {"resources", "folders"}) {
        const auto page = cloudinary::cloudinary_read_listing(*reply, member);
        FUZZ_CHECK(!page.next || !page.next->empty());
        for (const json& resource : page.items) {
          const engine::DirEntry entry = cloudinary::cloudinary_asset_entry(resource);
          fuzz::check_entry(entry, source_text);
          check_asset_time(entry, resource, "created_at");
          FUZZ_CHECK(!entry.is_dir);
        }
      }
      return true;
    },
    [](std::string& t) {
      const auto reply = cloud_parse_json_text(t);
      if (!reply) return false;
      // A full page says there is more; each object an entry of either kind, a folder sizeless.
      const auto page = imagekit::imagekit_read_page(*reply);
      FUZZ_CHECK(page.count == page.items.size() &&
                 page.more == (page.count >= imagekit::kPageSize));
      for (const json& object : page.items) {
        for (const bool is_dir : {true, false}) {
          if (auto entry = imagekit::imagekit_object_entry(object, is_dir)) {
            fuzz::check_entry(*entry, source_text);
            check_asset_time(*entry, object, "updatedAt");
            FUZZ_CHECK(entry->is_dir == is_dir && (!is_dir || !entry->size));
          }
        }
      }
      return true;
    },
    [](std::string& t) {
      const auto reply = cloud_parse_json_text(t);
      if (!reply) return false;
      // Every child counted and kept; a look-up by name keeps only those of that name, from the
      // same page.
      std::vector<json> children;
      const auto page = gofile::gofile_read_listing(*reply, std::nullopt, children);
      std::vector<json> named;
      const auto lookup = gofile::gofile_read_listing(*reply, "a", named);
      FUZZ_CHECK(page.has_value() == lookup.has_value());
      if (!page) return true;
      FUZZ_CHECK(children.size() == page->items && lookup->items == page->items);
      FUZZ_CHECK(page->fingerprint == lookup->fingerprint && page->more == lookup->more);
      FUZZ_CHECK(named.size() <= children.size() && lookup->bytes <= page->bytes);
      std::vector<engine::DirEntry> entries;
      for (const json& child : children) {
        if (auto entry = gofile::gofile_child_entry(child)) entries.push_back(std::move(*entry));
      }
      for (const engine::DirEntry& entry : entries) fuzz::check_entry(entry, source_text);
      for (const json& child : named) {
        const auto entry = gofile::gofile_child_entry(child);
        FUZZ_CHECK(!entry || entry->name == "a");
      }
      return true;
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view text = input.rest();
  source_text = text;
  differential(kAsks[choice % std::size(kAsks)], text);

  std::string page(text);
  const bool read = kPageReaders[(choice / std::size(kAsks)) % std::size(kPageReaders)](page);
  // No page from a text that is no reply, a body of only white space included.
  if (read) FUZZ_CHECK(!cloud_json_text_error(text));
  return 0;
}
