#pragma once
// A small WebHDFS cluster written from the documented interface (no Hadoop runs here): a name
// node that answers the metadata calls and redirects reads and writes to a data node on another
// port, so every data request changes origin. Both share one file system held in memory, which
// a test reads and changes under `mutex`. The name node takes the user "anna" (user.name) and
// refuses any other with 401; the data node refuses a request that carries Authorization.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

// The query value of `name` in "a=1&b=2", with "+" read as a space.
std::string hdfs_query_value(const std::string& query, std::string_view name);

class FakeHdfs {
 public:
  FakeHdfs();
  FakeHdfs(const FakeHdfs&) = delete;
  FakeHdfs& operator=(const FakeHdfs&) = delete;

  FakeHttpService name_;
  FakeHttpService data_;
  std::map<std::string, std::string> files;  // path -> content
  std::set<std::string> folders{"/"};
  std::map<std::string, std::int64_t> times;  // modification times in milliseconds
  std::size_t page_size = 1000;               // entries of a LISTSTATUS_BATCH page
  bool batch = true;                          // whether LISTSTATUS_BATCH is known
  bool honour_offset = true;                  // whether OPEN starts at the offset asked for
  std::mutex mutex;

 private:
  nlohmann::json status(const std::string& path, const std::string& suffix);
  std::vector<std::string> children(const std::string& folder);
  FakeResponse name_node(const RecordedRequest& r);
  FakeResponse data_node(const RecordedRequest& r);
};

}  // namespace quillon::test
