// HDFS in the conformance suite: FakeHdfs, a name node that takes the user name with every
// request (and a gateway's password as basic authentication) and sends reads and writes on to
// its data node; folders are listed in LISTSTATUS_BATCH pages that go on after the last name.
// A plain-http address is the form a cluster of the user's own has.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "support/fake_hdfs.hpp"

namespace quillon::engine::cloud::conformance::hdfs_adapter {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "gate-pass-3";

std::string path_of(const Segments& folder, const std::string& name) {
  std::string path;
  for (const auto& segment : folder) path += "/" + segment;
  return path + "/" + name;
}

class HdfsAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolHdfs;
    site.host = fmt::format("127.0.0.1:{}", fake_.name_.port());
    credentials.logon_type = core::LogonType::Password;
    credentials.user = "anna";
    credentials.password = kPassword;
    servers = {&fake_.name_, &fake_.data_};
    secrets = {kPassword};
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    site.host = "HTTP://" + site.host;
    return true;
  }

  void add_folder(const Segments& parent, const std::string& name) override {
    std::lock_guard lock(fake_.mutex);
    fake_.folders.insert(path_of(parent, name));
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    std::lock_guard lock(fake_.mutex);
    fake_.files[path_of(folder, name)] = std::move(bytes);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::lock_guard lock(fake_.mutex);
    const std::string lead = path_of(folder, "");
    std::set<std::string> out;
    const auto add = [&](const std::string& path) {
      if (path.starts_with(lead) && path.size() > lead.size() &&
          path.find('/', lead.size()) == std::string::npos) {
        out.insert(path.substr(lead.size()));
      }
    };
    for (const auto& path : fake_.folders) add(path);
    for (const auto& [path, bytes] : fake_.files) add(path);
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::lock_guard lock(fake_.mutex);
    const auto found = fake_.files.find(path_of(folder, name));
    if (found == fake_.files.end()) return std::nullopt;
    return found->second;
  }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.name_.route_if(
        "GET", "/webhdfs/v1/",
        [](const test::RecordedRequest& r) {
          return test::hdfs_query_value(r.query, "op") == "LISTSTATUS_BATCH";
        },
        [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          json statuses = json::array();
          for (const auto& name : page.names) {
            statuses.push_back({{"pathSuffix", name},
                                {"type", "FILE"},
                                {"length", 1},
                                {"modificationTime", 1700000000123},
                                {"permission", "644"}});
          }
          // The next batch starts after the last name the server sent.
          const json listing = {
              {"DirectoryListing",
               {{"partialListing", {{"FileStatuses", {{"FileStatus", statuses}}}}},
                {"remainingEntries", page.next ? 1 : 0}}}};
          return test::FakeResponse::json(listing.dump());
        });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.data_, "GET", "/data/"};
  }

 private:
  test::FakeHdfs fake_;
  hdfs::HdfsBackend backend_;
};

const bool kHdfs = register_adapter({
    .service = "Hdfs",
    .protocol = core::kProtocolHdfs,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<HdfsAdapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::SlashInName, "items are named by their paths: \"a/b\" is the folder b in a"},
            {Case::CreateWithoutId, "folders are made by path (MKDIRS): no id comes back"},
            {Case::UnauthorizedTwice,
             "the user name (and a gateway's password) go with every request: there is no "
             "sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::hdfs_adapter
