// The shared pieces of the services' fakes: the in-memory item store keeps its tree
// consistent, and scripted replies come before a route's own, once each.
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using test::FakeItemStore;

TEST(FakeItemStoreTest, KeepsTheTreeConsistent) {
  FakeItemStore store;
  const std::string docs = store.add_folder(store.root(), "Docs");
  const std::string deep = store.add_folder(docs, "deep");
  const std::string file = store.add_file(deep, "a.txt", "hello");
  store.add_file(store.root(), "twin", "1");
  store.add_file(store.root(), "twin", "2");

  ASSERT_TRUE(store.resolve("/Docs/deep/a.txt"));
  EXPECT_EQ(store.resolve("/Docs/deep/a.txt")->bytes, "hello");
  EXPECT_FALSE(store.resolve("/docs/deep/a.txt"));  // exact names
  EXPECT_FALSE(store.resolve("/twin"));             // two items of that name
  EXPECT_EQ(store.find(store.root(), "twin").size(), 2u);

  const auto before = *store.get(file);
  ASSERT_TRUE(store.write(file, "changed"));
  const auto after = *store.get(file);
  EXPECT_EQ(after.version, before.version + 1);
  EXPECT_GT(after.modified, before.modified);
  EXPECT_FALSE(store.write(docs, "a folder has no bytes"));

  EXPECT_FALSE(store.move(docs, deep));  // into its own subtree
  EXPECT_FALSE(store.move(file, "missing"));
  ASSERT_TRUE(store.move(deep, store.root()));
  ASSERT_TRUE(store.rename(deep, "Deep"));
  EXPECT_EQ(store.resolve("/Deep/a.txt")->id, file);
  EXPECT_TRUE(store.children(docs).empty());

  EXPECT_EQ(store.size(), 5u);
  ASSERT_TRUE(store.remove(deep));  // with what is under it
  EXPECT_FALSE(store.get(file));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.remove(store.root()));
}

class FakeScriptTest : public CloudTest {};

TEST_F(FakeScriptTest, ScriptedRepliesComeFirstOnceEach) {
  FakeHttpService service;
  service.route("GET", "/api/items",
                [](const RecordedRequest&) { return FakeResponse::json("[]"); });
  service.script("GET", "/api/",
                 {FakeResponse::text(401, "expired"),
                  FakeResponse::text(429, "slow").with_header("Retry-After", "0")});
  auto http = client();
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i) {
    auto reply =
        run([](CommandContext ctx, HttpClientPtr http, std::string url) -> Task<std::string> {
          auto request = http->get(url);
          co_return outcome_text(co_await cloud_send_request(ctx, std::move(request)));
        }(context(), http, service.url("/api/items")));
    statuses.push_back(reply);
  }
  // The 429 is retried by the request layer and the route answers.
  EXPECT_EQ(statuses, (std::vector<std::string>{"401", "200", "200"}));
  EXPECT_EQ(service.request_count(), 4u);
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
