#pragma once
// curl moving a file to and from the object-store test peers with the requests Quillon's
// backends send at a site's defaults, so that an upload in parts is timed against curl doing the
// same work rather than one request:
// - S3 (s3rver behind the signature-checking front), signed with --aws-sigv4:
//   CreateMultipartUpload, every UploadPart in order, CompleteMultipartUpload;
// - Azure Blob (azurite), through the account's shared access signature (curl has no Shared
//   Key signing): Put Block for every block in order, then Put Block List.
// The parts go in one curl process, either one after another over one kept-alive connection
// or, as the backends send them from the size where their parts grow, several at once over as
// many connections (-Z); the opening and closing requests are a process each. Like the backends,
// curl is told to send no "Expect: 100-continue" to azurite, which would cost a round trip per
// block; for S3 it keeps it, since this curl signs the emptied header without sending it, which
// the front refuses.
#include <fmt/format.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/common.hpp"
#include "engine/cloud/azure/shared_key.hpp"
#include "engine/cloud/http_client.hpp"
#include "engine/cloud/local_files.hpp"
#include "support/ssh_peer.hpp"

namespace quillon::bench {

// Runs curl with `args` after "-s -f"; throws with curl's output when it fails.
void run_curl(const std::vector<std::string>& args);

// The text of the first <name> element of an XML file.
std::string xml_file_tag_text(const std::filesystem::path& file, std::string_view name);

// Whether two files hold the same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The CompleteMultipartUpload document for the parts whose reply heads curl wrote to `heads`
// (-D), in order, each with its ETag; throws unless there are `parts` of them.
std::string s3_completion_body(const std::filesystem::path& heads, std::size_t parts);

// What an upload of `size` bytes in pieces of `piece` bytes (the last one shorter), `in_flight`
// at once, sends: "205 parts of 5 MiB, one after another", "16 parts of 64 MiB, 4 at once".
std::string pieces_wording(std::uint64_t size, std::uint64_t piece, std::size_t in_flight,
                           std::string_view noun = "parts");

// The parts of S3's and the blocks of Azure Blob's uploads of `size` bytes at the site's
// defaults (5 MiB parts, 4 MiB blocks), as the backends size them: growing with the file.
std::uint64_t s3_part_size(std::uint64_t size);
std::uint64_t azure_block_size(std::uint64_t size);

struct S3Curl {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string bucket;
  std::string access_key;
  std::string secret_key;

  std::string url(std::string_view key) const;

  // The arguments that sign a request. This curl does not add the payload hash header by
  // itself; the front requires it signed, so it is given as a header, which curl then signs.
  std::vector<std::string> signing() const;

  void run(std::vector<std::string> args) const;

  // A multipart upload of `parts` (the file cut at the part size) as `key`, `in_flight` parts at
  // once; `work` holds the replies. Gives the seconds it took.
  double upload_in_parts(const std::string& key, const std::vector<std::filesystem::path>& parts,
                         const std::filesystem::path& work, std::size_t in_flight = 1) const;
};

struct AzureCurl {
  std::string container_url;  // "http://127.0.0.1:PORT/devstoreaccount1/CONTAINER"
  std::string sas;            // the shared access signature's query

  std::string url(std::string_view blob, std::string_view query = {}) const;

  // The blob sent as numbered blocks (the file cut at the block size), `in_flight` at once, with
  // ids of the form and length the backend gives them, then the block list. Gives the seconds it
  // took.
  double upload_in_blocks(const std::string& blob, const std::vector<std::filesystem::path>& blocks,
                          std::size_t in_flight = 1) const;

  // curl's arguments for a GET of the blob as the backend sends it with the account key: the
  // same user agent and Accept, then the date, version and Shared Key authorization the
  // backend's signer gives the request now (the signature holds for a quarter of an hour), in
  // the backend's order; no query. Throws when the key does not read or the signer refuses.
  std::vector<std::string> shared_key_get(const engine::CommandContext& ctx,
                                          const engine::cloud::HttpClientPtr& client,
                                          std::string_view blob, std::string account,
                                          std::string_view key) const;
};

}  // namespace quillon::bench
