#pragma once
// A renterd node written from the node's documented interface (no renterd runs here), served
// on a FakeHttpService: one bucket "default" held in memory, the API password "sia-pass" on
// every request (else 401), the bus state, one folder level per listing in pages by marker,
// folders as keys ending with "/", deletion by prefix, renames that never replace, objects
// read whole or by range through the worker. A test reads and changes `objects` under `mutex`.
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeRenterd {
 public:
  explicit FakeRenterd(FakeHttpService& service);
  FakeRenterd(const FakeRenterd&) = delete;
  FakeRenterd& operator=(const FakeRenterd&) = delete;

  std::map<std::string, std::string> objects;  // key -> content
  std::size_t page_size = 1000;                // the most objects a page gives
  std::mutex mutex;

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse list(const RecordedRequest& request);
  FakeResponse rename(const nlohmann::json& body);
  FakeResponse object(const RecordedRequest& request, const std::string& key);
};

}  // namespace quillon::test
