// What a server's reply is, read by either of the toolkit's JSON readers and by the services'
// listing pages built on them: one JSON value after at most one byte-order mark, with only
// white space after it; the last of two members of one name; and what a size is.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/json_text.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/swift/swift.hpp"

namespace quillon::engine::cloud {
namespace {

using namespace std::string_literals;

constexpr std::string_view kId[] = {"id"};

bool records_read(std::string text) {
  return cloud_read_json_records(text, "entries", kId).has_value();
}

// Box's listing page, the text with `entries` holding one file.
std::optional<std::size_t> box_items(std::string text) {
  auto page = box::box_read_page(text);
  if (!page) return std::nullopt;
  return page->items.size();
}

TEST(ReplyRule, BothReadersAndAListingTakeTheSameTextsForOneValue) {
  const std::string entry = R"({"entries":[{"type":"file","id":"1","name":"f"}]})";
  struct Case {
    std::string text;
    bool json;
  };
  const Case cases[] = {
      {entry, true},
      {"\xEF\xBB\xBF" + entry, true},  // a byte-order mark before the value
      {" \r\n\t" + entry + " \n", true},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + entry, false},  // one mark at most
      {entry + "\0{\"entries\":[]}"s, false},       // a NUL byte is no white space
      {"[1]\0garbage"s, false},
      {entry + "\0"s, false},
      {entry + " x", false},
      {entry + " " + entry, false},
      // Invalid JSON inside members no reader asks for.
      {R"({"x":{"y":1]},"entries":[]})", false},
      {R"({"x":tru,"entries":[]})", false},
      {R"({"x":NaN,"entries":[]})", false},
      {R"({"x":01,"entries":[]})", false},
      {R"({"x":"\q","entries":[]})", false},
      {R"({"x":[1,],"entries":[]})", false},
      {R"({"x":{"y"},"entries":[]})", false},
      {R"({"x":"\ud800","entries":[]})", false},  // half of a surrogate pair
      {R"({"x":"\udc00","entries":[]})", false},
      {R"({"x":"\ud83d\ude00","entries":[]})", true},
      {"{\"x\":\"\xED\xA0\x80\",\"entries\":[]}", false},  // a surrogate in UTF-8
      {"{\"x\":\"\xC0\xAF\",\"entries\":[]}", false},      // an overlong form
      {"{\"x\":\"\xF0\x9F\x98\x80\",\"entries\":[]}", true},
      {"{\"x\":\"a\x01\",\"entries\":[]}", false},
      // Numbers: a double holds all but the too large.
      {R"({"x":1e400,"entries":[]})", false},
      {R"({"x":-1e400,"entries":[]})", false},
      {"{\"x\":1" + std::string(400, '0') + ",\"entries\":[]}", false},
      {R"({"x":1e-400,"entries":[]})", true},
      {R"({"x":0.0000e999999999999,"entries":[]})", true},
      {R"({"x":-0,"entries":[]})", true},
      {R"({"x":18446744073709551616,"entries":[]})", true},
      // An exponent of twenty digits or more, the leading ones zeros.
      {"9999999999999999999900000000000000000000E" + std::string(80, '0'), true},
      {"{\"x\":1.5e" + std::string(20, '0') + "1,\"entries\":[]}", true},
      {"[1e" + std::string(25, '0') + "]", true},
      {R"({"x":1.,"entries":[]})", false},
      {R"({"x":.5,"entries":[]})", false},
      {R"({"x":+1,"entries":[]})", false},
      {R"({"x":1e,"entries":[]})", false},
      {"tru", false},
      {"NaN", false},
      {"01", false},
      {R"("\q")", false},
      {"null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 60)));
    EXPECT_EQ(cloud_parse_json_text(c.text).has_value(), c.json);
    EXPECT_EQ(records_read(c.text), c.json);
    EXPECT_EQ(!cloud_json_text_error(c.text), c.json);
    if (c.text.find("\"type\"") != std::string::npos) {
      EXPECT_EQ(box_items(c.text), c.json ? std::optional<std::size_t>(1) : std::nullopt);
    }
  }
}

// The text's strings are stepped over a word at a time: a byte that ends a string early or
// breaks it is found wherever it stands in the word, and the bytes around it do not hide it.
TEST(ReplyRule, AStringIsCheckedAtEveryByteOfALongRun) {
  struct Case {
    std::string bytes;
    bool json;
  };
  const Case cases[] = {
      {"\x01", false}, {"\x1f", false}, {std::string(1, '\0'), false},
      {"\"", false},   {"\\q", false},  {"\x80", false},
      {"\xc3", false}, {"\x7f", true},  {" ", true},
      {"~", true},     {"\\n", true},   {"\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= 24; ++at) {
      std::string inner(24, 'a');
      inner.insert(at, c.bytes);
      const std::string text = "{\"name\":\"" + inner + "\",\"entries\":[]}";
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(!cloud_json_text_error(text), c.json);
      EXPECT_EQ(records_read(text), c.json);
    }
  }
}

TEST(ReplyRule, TheLastOfTwoMembersOfOneNameCountsForEveryUse) {
  constexpr std::string_view kItem[] = {"id", "file/hash", "file"};
  constexpr std::string_view kTop[] = {"next", "page/next", "page"};
  const std::string texts[] = {
      R"({"entries":[{"id":"a"}],"entries":[{"id":"b"},{"id":"c"}]})",
      R"({"entries":[{"id":"a"}],"entries":5})",
      R"({"entries":5,"entries":[{"id":"b"}]})",
      R"({"entries":[{"id":"a","id":"b","file":{"hash":"h"},"file":{"size":1}}]})",
      R"({"entries":[{"file":{"hash":"h"},"file":"text"}]})",
      R"({"entries":[{"file":"text","file":{"hash":"h"}}]})",
      R"({"next":"a","next":"b","page":{"next":"c"},"page":{"other":1}})",
      R"({"page":{"next":"c"},"page":null,"next":1,"next":null})",
      R"({"page":{"next":"c","next":"d"}})",
  };
  for (std::string text : texts) {
    SCOPED_TRACE(text);
    const nlohmann::json value = *cloud_parse_json_text(text);
    auto read = cloud_read_json_records(text, "entries", kItem, kTop);
    ASSERT_TRUE(read) << read.error();
    const nlohmann::json* entries = value.contains("entries") ? &value["entries"] : nullptr;
    ASSERT_EQ(read->array(), entries && entries->is_array());
    ASSERT_EQ(read->size(), read->array() ? entries->size() : 0u);
    const auto same = [](std::span<const JsonScalar> got, const std::vector<JsonScalar>& want) {
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].as_text(), want[i].as_text()) << i;
        EXPECT_EQ(got[i].as_count(), want[i].as_count()) << i;
      }
    };
    for (std::size_t i = 0; i < read->size(); ++i) {
      same(read->item(i), cloud_json_scalars((*entries)[i], kItem));
    }
    same(read->top(), cloud_json_scalars(value, kTop));
  }
}

// Sizes as a number token written into each service's listing page.
using SizeReader = std::function<std::expected<std::optional<std::uint64_t>, std::string>(
    const std::string& token)>;

struct SizeService {
  const char* name;
  SizeReader read;
};

// The size of the one entry a page read from `page` lists (`items_of` gives its entries).
template <class Page, class ItemsOf, class SizeOf>
std::expected<std::optional<std::uint64_t>, std::string> only_size(
    const std::expected<Page, std::string>& page, ItemsOf items_of, SizeOf size_of) {
  if (!page) return std::unexpected(page.error());
  const auto& items = items_of(*page);
  if (items.size() != 1) return std::unexpected(std::string("the entry is not listed"));
  return size_of(items.front());
}

constexpr auto kWhole = [](const auto& items) -> const auto& { return items; };

const SizeService kSizeServices[] = {
    {"Box",
     [](const std::string& token) {
       std::string text =
           fmt::format(R"({{"entries":[{{"type":"file","id":"1","name":"f","size":{}}}]}})", token);
       return only_size(
           box::box_read_page(text), [](const auto& p) -> const auto& { return p.items; },
           [](const box::BoxItem& item) { return item.size; });
     }},
    {"ShareFile",
     [](const std::string& token) {
       std::string text = fmt::format(
           R"({{"value":[{{"odata.type":"ShareFile.Api.Models.File","Id":"1","Name":"f",)"
           R"("FileSizeBytes":{}}}]}})",
           token);
       return only_size(sharefile::sharefile_read_items(text), kWhole,
                        [](const CloudListItem& item) { return item.size; });
     }},
    {"OpenDrive",
     [](const std::string& token) {
       std::string text =
           fmt::format(R"({{"Files":[{{"FileId":"1","Name":"f","Size":{}}}]}})", token);
       return only_size(opendrive::opendrive_read_listing(text), kWhole,
                        [](const CloudListItem& item) { return item.size; });
     }},
    {"Swift",
     [](const std::string& token) {
       std::string text = fmt::format(R"([{{"name":"f","bytes":{}}}])", token);
       return only_size(swift::swift_read_listing_page(text), kWhole,
                        [](const swift::SwiftListed& item) { return item.bytes; });
     }},
    {"Dropbox",
     [](const std::string& token) {
       std::string text = fmt::format(
           R"({{"entries":[{{".tag":"file","name":"f","id":"id:1","size":{}}}]}})", token);
       return only_size(
           dropbox::dropbox_read_page(text), [](const auto& p) -> const auto& { return p.entries; },
           [](const DirEntry& entry) { return entry.size; });
     }},
    {"OneDrive",
     [](const std::string& token) {
       std::string text =
           fmt::format(R"({{"value":[{{"name":"f","id":"1","file":{{}},"size":{}}}]}})", token);
       return only_size(
           onedrive::onedrive_read_page(text), [](const auto& p) -> const auto& { return p.items; },
           [](const onedrive::OneDriveItem& item) { return item.item.size; });
     }},
};

TEST(ReplyRule, ASizeIsAWholeNumberOfBytesInRangeOrNone) {
  struct Case {
    const char* token;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"0", 0},
      {"12", 12},
      {"18446744073709551615", 18446744073709551615u},
      {"1.5e3", 1500},
      {"1500.0", 1500},
      {"1.0", 1},
      {"1e3", 1000},
      // Below the doubles, or the smallest of them: no whole number of bytes, never 0.
      {"1e-400", std::nullopt},
      {"-1e-400", std::nullopt},
      {"1e-320", std::nullopt},
      {"0e-400", 0},
      {"-0", 0},
      {"-1", std::nullopt},
      {"-5", std::nullopt},
      {"2.5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.8446744073709552e19", std::nullopt},
      {"1e19", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const SizeService& service : kSizeServices) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", service.name, c.token));
      const auto size = service.read(c.token);
      ASSERT_TRUE(size) << size.error();
      EXPECT_EQ(*size, c.size);
    }
    // A number no double holds makes no reply at all.
    EXPECT_FALSE(service.read("1e400")) << service.name;
  }
}

// A service that writes its sizes as texts is read by the rule of the number the text spells,
// one way for every such service (Box, OpenDrive, Huawei Drive, File Fabric, Internxt, the
// Internet Archive; the fuzz target json_sizes holds each of them to it).
TEST(ReplyRule, ASizeWrittenAsATextReadsAsTheNumberItSpells) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"1500", 1500},
      {"1.5e3", 1500},
      {"0", 0},
      {"-0", 0},
      {"1e-400", std::nullopt},
      {" 15", std::nullopt},
      {"15 ", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"015", std::nullopt},
      {"1.", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& [text, size] : cases) {
    EXPECT_EQ(cloud_text_size(text), size) << text;
    EXPECT_EQ(cloud_json_or_text_size(nlohmann::json(std::string(text))), size) << text;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud
