#pragma once
// A Quatrix account on a FakeHttpService, as its JSON API below "/api/1.0/" behaves for the
// calls the backend makes: the profile, ids found from paths ("file/id", a 404 for a path that
// names nothing), item metadata with or without the folder's content (a folder's "size" the sum
// of its files', so a folder of empty files has size 0), folders made, items deleted (their
// ids echoed), moves that refuse a name taken unless asked to overwrite, download links, and
// uploads: a link that makes the new file and an upload key, chunks at "/upload/chunked/{key}"
// that must come in order with their Content-Range, and the finalisation that reports the size.
//
// Every request must carry "Authorization: Bearer {key}" with the accepted key (else 401);
// JSON bodies must be compact with sorted keys. A file is never emptied in place ("file/modify"
// is noted as a problem). What a request gets wrong is answered 400 and noted in problems().
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeQuatrix {
 public:
  FakeQuatrix();
  FakeQuatrix(const FakeQuatrix&) = delete;
  FakeQuatrix& operator=(const FakeQuatrix&) = delete;

  FakeHttpService& service() { return service_; }
  FakeItemStore& store() { return state_->store; }

  void accept_key(std::string key);
  // The folder is a project folder (type "S").
  void mark_project(const std::string& id);
  // Finalisations report this size instead of the bytes received.
  void report_size(std::optional<std::int64_t> size);
  // Chunks after the first `ok` ones are answered with this status.
  void fail_chunks_after(std::size_t ok, std::uint16_t status);
  // Download links carry this id instead of their own.
  void set_link_id(std::optional<std::string> id);

  // The ids deleted, with whether for good.
  std::vector<std::pair<std::string, bool>> deleted() const;
  std::vector<std::string> problems() const;

 private:
  struct Upload {
    std::string file_id;
    std::string bytes;
  };
  struct State {
    FakeItemStore store;
    std::string key = "api-key";
    std::set<std::string> projects;
    std::optional<std::int64_t> reported_size;
    std::optional<std::size_t> chunks_ok;
    std::uint16_t chunk_status = 500;
    std::size_t chunks = 0;
    std::optional<std::string> link_id;
    std::map<std::string, Upload> uploads;
    std::uint64_t next_key = 1;
    std::vector<std::pair<std::string, bool>> deleted;
    std::vector<std::string> problems;
    mutable std::mutex mutex;
  };
  FakeResponse answer(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
