/*
 * Hands JSON text to cloud_read_json_records and checks the scalars it picks out by member path.
 * The caller names the path of the array, the members wanted of each item and, if needed, those
 * wanted of the reply itself. Values come back by position in these lists, so a[2] is the third
 * name of kItem. Text that isn't one JSON value fails the read, while valid JSON without the array
 * succeeds with array() false and size 0.
 */
#include "engine/cloud/json_records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::engine::cloud {
namespace {

using JsonKind = JsonScalar::Kind;

TEST(JsonRecords, TakesTheNamedMembersOfEachItemAndOfTheReply) {
  std::string text = R"({"total":3, "page":{"next":"n2","size":2},
    "data":{"list":[
      {"id":"a","n\u0061me":"x\"y","size":12,"file":{"hash":"h1","size":-4},"tags":[1,2]},
      {"id":"b","size":-7,"size":1.5e3,"file":"not an object","name":null},
      7,
      {"id":"c","size":18446744073709551615,"big":123456789012345678901234567890,"ok":true}
    ]},
    "data2":[{"id":"elsewhere"}]})";
  // "file" is asked for both as a value and as a step to its members, so one object has to serve
  // three fields.
  constexpr std::string_view kItem[] = {"id",        "name", "size", "file/hash", "file",
                                        "file/size", "tags", "big",  "ok"};
  constexpr std::string_view kTop[] = {"page/next", "total", "page", "missing"};
  auto read = cloud_read_json_records(text, "data/list", kItem, kTop);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->array());
  // The bare 7 counts as an item and keeps its place; otherwise item(3) would not be "c".
  ASSERT_EQ(read->size(), 4u);

  const auto a = read->item(0);
  EXPECT_EQ(a[0].as_text(), "a");
  EXPECT_EQ(a[1].as_text(), "x\"y");  // an escaped name and text, unescaped
  EXPECT_EQ(a[2].as_count(), 12u);
  EXPECT_EQ(a[3].as_text(), "h1");
  EXPECT_EQ(a[4].kind, JsonKind::Object);
  // A negative whole number has its own kind and field, apart from the counts.
  EXPECT_EQ(a[5].kind, JsonKind::Negative);
  EXPECT_EQ(a[5].negative, -4);
  EXPECT_EQ(a[6].kind, JsonKind::Array);

  // The last of two members of one name counts; a scalar where an object was named is no
  // member below it.
  const auto b = read->item(1);
  EXPECT_EQ(b[2].kind, JsonKind::Real);
  EXPECT_DOUBLE_EQ(b[2].real, 1500);
  // 1.5e3 is 1500, but a number written with a fraction or exponent is no count.
  EXPECT_FALSE(b[2].as_count());
  EXPECT_EQ(b[4].as_text(), "not an object");
  EXPECT_EQ(b[3].kind, JsonKind::Absent);
  EXPECT_EQ(b[1].kind, JsonKind::Null);

  EXPECT_FALSE(read->item_is_object(2));
  for (const JsonScalar& field : read->item(2)) EXPECT_EQ(field.kind, JsonKind::Absent);

  const auto c = read->item(3);
  // The largest unsigned 64-bit value is still read exactly.
  EXPECT_EQ(c[2].as_count(), 18446744073709551615u);
  EXPECT_EQ(c[7].kind, JsonKind::Real);  // beyond 64 bits
  EXPECT_EQ(c[8].kind, JsonKind::Boolean);
  EXPECT_TRUE(c[8].boolean);

  EXPECT_EQ(read->top()[0].as_text(), "n2");
  EXPECT_EQ(read->top()[1].as_count(), 3u);
  EXPECT_EQ(read->top()[2].kind, JsonKind::Object);
  EXPECT_EQ(read->top()[3].kind, JsonKind::Absent);
}

TEST(JsonRecords, ArraysAtTheRootAndRepliesWithout) {
  constexpr std::string_view kItem[] = {"id"};
  std::string root = R"([{"id":"r"},{"id":2}])";
  // An empty path means the root itself, and the list of top members may be left out.
  auto at_root = cloud_read_json_records(root, "", kItem);
  ASSERT_TRUE(at_root);
  ASSERT_EQ(at_root->size(), 2u);
  EXPECT_EQ(at_root->item(0)[0].as_text(), "r");
  EXPECT_EQ(at_root->item(1)[0].as_count(), 2u);

  // In turn an object where the array should be, no such member, a string as root and an array as
  // root.
  for (std::string text : {std::string(R"({"items":{"id":"x"}})"), std::string(R"({"other":[]})"),
                           std::string(R"("text")"), std::string("[1]")}) {
    auto read = cloud_read_json_records(text, "items", kItem);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_FALSE(read->array()) << text;
    EXPECT_EQ(read->size(), 0u) << text;
  }
}

TEST(JsonRecords, RefusesTextThatIsNotOneJsonValue) {
  constexpr std::string_view kItem[] = {"id"};
  // A good beginning doesn't save the text: {"items":[]} followed by x is refused too.
  for (std::string text :
       {std::string(R"({"items":[{"id":"a",}]})"), std::string(R"({"items":[{"id":"a"})"),
        std::string(R"({"items":[]} {"items":[]})"), std::string(R"({"items":[]}x)"),
        std::string(R"({"items":[{"id":tru}]})"), std::string(), std::string("  \r\n"),
        std::string("\xEF\xBB\xBF"), std::string("{\"items\":[{\"id\":\"a\x01\"}]}")}) {
    EXPECT_FALSE(cloud_read_json_records(text, "items", kItem)) << text;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud
