// The request signing of Oracle Object Storage, Akamai NetStorage and QingStor, and Oracle and
// QingStor listings of 100,000 entries whose folders come both as prefixes and as marker
// objects:
// - Oracle: the signing string of a POST with a JSON body (six headers) signed with a 2048-bit
//   RSA key, which dominates;
// - NetStorage: the authentication data and the HMAC-SHA256 over it, the path and the action;
// - QingStor: the URL path, the signed resource of a part upload, the string to sign with a
//   copy-source header, and its HMAC-SHA256;
// - the listing: one page of 50,000 folders each given as a prefix and as a marker, then
//   50,000 files, de-duplicated through the listing's hash sets.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/netstorage/netstorage.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"

namespace {

using namespace quillon::engine::cloud;

std::string fresh_key_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

void BM_OracleSignRequest(benchmark::State& state) {
  const auto key = oracle::oracle_load_private_key(fresh_key_pem(), "");
  const std::string body = R"({"sourceName":"2024/holiday/beach day.jpg","newName":"2024/b.jpg"})";
  for (auto _ : state) {
    const oracle::OracleSignedList list = {
        {"date", http_date_text(std::chrono::system_clock::now())},
        {"(request-target)", "post /n/tenancyns/b/photos/actions/renameObject"},
        {"host", "objectstorage.eu-frankfurt-1.oraclecloud.com"},
        {"content-length", std::to_string(body.size())},
        {"content-type", "application/json"},
        {"x-content-sha256", base64_encode(sha256(body))},
    };
    auto auth = oracle::oracle_authorization("ocid1.tenancy/ocid1.user/12:34", *key, list);
    benchmark::DoNotOptimize(auth);
  }
}
BENCHMARK(BM_OracleSignRequest);

void BM_NetStorageSignRequest(benchmark::State& state) {
  std::uint32_t id = 0;
  for (auto _ : state) {
    auto auth = netstorage::netstorage_sign(
        "uploader", "s3cr3t-key", netstorage::netstorage_encode_path("/123456/2024/beach day.jpg"),
        "version=1&action=upload&mtime=1700000000", 1700000000, ++id);
    benchmark::DoNotOptimize(auth);
  }
}
BENCHMARK(BM_NetStorageSignRequest);

void BM_QingStorSignRequest(benchmark::State& state) {
  const qingstor::QingStorPairs query = {{"part_number", "12"},
                                         {"upload_id", "4e1c0c1a8b5d4c7f9a3e2b1d0f6a7c8e"}};
  for (auto _ : state) {
    const qingstor::QingStorPairs headers = {
        {"x-qs-copy-source", "/photos/2024/holiday/beach%20day.jpg"},
        {"Date", http_date_text(std::chrono::system_clock::now())},
        {"Content-Type", "application/octet-stream"}};
    const std::string resource = qingstor::qingstor_canonical_resource(
        qingstor::qingstor_url_path("photos", "2024/holiday/beach day.jpg"), query);
    auto auth = qingstor::qingstor_authorization(
        "QYACCESSKEYIDEXAMPLE", "SECRETACCESSKEY",
        qingstor::qingstor_string_to_sign("PUT", headers, resource));
    benchmark::DoNotOptimize(auth);
  }
}
BENCHMARK(BM_QingStorSignRequest);

void BM_OracleListingDeduplication(benchmark::State& state) {
  nlohmann::json prefixes = nlohmann::json::array();
  nlohmann::json objects = nlohmann::json::array();
  for (int i = 0; i < 50000; ++i) {
    prefixes.push_back(fmt::format("data/folder{:06}/", i));
    objects.push_back({{"name", fmt::format("data/folder{:06}/", i)}, {"size", 0}});
  }
  for (int i = 0; i < 50000; ++i) {
    objects.push_back({{"name", fmt::format("data/file{:06}.bin", i)},
                       {"size", i},
                       {"timeModified", "2024-03-05T09:07:03.000Z"}});
  }
  const nlohmann::json page = {{"prefixes", prefixes}, {"objects", objects}};
  for (auto _ : state) {
    oracle::OracleListing listing;
    listing.add_page(page, "data/");
    if (listing.entries.size() != 100000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(listing.entries);
  }
  state.SetItemsProcessed(state.iterations() * 150000);
}
BENCHMARK(BM_OracleListingDeduplication)->Unit(benchmark::kMillisecond);

void BM_QingStorListingDeduplication(benchmark::State& state) {
  nlohmann::json prefixes = nlohmann::json::array();
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < 50000; ++i) {
    prefixes.push_back(fmt::format("data/folder{:06}/", i));
    keys.push_back({{"key", fmt::format("data/folder{:06}/", i)}, {"size", 0}});
  }
  for (int i = 0; i < 50000; ++i) {
    keys.push_back(
        {{"key", fmt::format("data/file{:06}.bin", i)}, {"size", i}, {"modified", 1700000000}});
  }
  const nlohmann::json page = {{"common_prefixes", prefixes}, {"keys", keys}};
  for (auto _ : state) {
    qingstor::QingStorListing listing;
    listing.add_page(page, "data/");
    if (listing.entries.size() != 100000) state.SkipWithError("wrong entry count");
    benchmark::DoNotOptimize(listing.entries);
  }
  state.SetItemsProcessed(state.iterations() * 150000);
}
BENCHMARK(BM_QingStorListingDeduplication)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
