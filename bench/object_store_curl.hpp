#pragma once
// curl moving a file to and from the object-store test peers with the requests Quillon's
// backends send at a site's defaults, so that an upload in parts is timed against curl doing the
// same work rather than one request:
// - S3 (s3rver behind the signature-checking front), signed with --aws-sigv4:
//   CreateMultipartUpload, every UploadPart in order, CompleteMultipartUpload;
// - Azure Blob (azurite), through the account's shared access signature (curl has no Shared
//   Key signing): Put Block for every block in order, then Put Block List.
// The parts go in one curl process, one after another over one kept-alive connection, as the
// backends send them; the opening and closing requests are a process each. Like the backends,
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
#include "support/ssh_peer.hpp"

namespace quillon::bench {

// Runs curl with `args` after "-s -f"; throws with curl's output when it fails.
inline void run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"curl", "-sS", "--stderr", "-", "-f"};
  command.insert(command.end(), args.begin(), args.end());
  const auto [status, output] = test::run_program(command);
  if (status != 0) throw std::runtime_error(fmt::format("curl failed ({}): {}", status, output));
}

// The text of the first <name> element of an XML file.
inline std::string xml_file_tag_text(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string open = fmt::format("<{}>", name);
  const auto from = text.find(open);
  if (from == std::string::npos) throw std::runtime_error("no " + open + " in " + text);
  const auto begin = from + open.size();
  return text.substr(begin, text.find('<', begin) - begin);
}

// Whether two files hold the same bytes.
inline bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  // Kept for the next call: a tree of many small files is compared file by file.
  thread_local std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

// The CompleteMultipartUpload document for the parts whose reply heads curl wrote to `heads`
// (-D), in order, each with its ETag; throws unless there are `parts` of them.
inline std::string s3_completion_body(const std::filesystem::path& heads, std::size_t parts) {
  std::string body = "<CompleteMultipartUpload>";
  std::ifstream in(heads);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 5 || strncasecmp(line.c_str(), "etag:", 5) != 0) continue;
    const auto first = line.find('"');
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", ++number,
                        line.substr(first, line.rfind('"') - first + 1));
  }
  if (number != parts) throw std::runtime_error("a part's reply had no ETag");
  return body + "</CompleteMultipartUpload>";
}

struct S3Curl {
  std::string endpoint;  // "http://127.0.0.1:PORT"
  std::string bucket;
  std::string access_key;
  std::string secret_key;

  std::string url(std::string_view key) const {
    return fmt::format("{}/{}/{}", endpoint, bucket, key);
  }

  // The arguments that sign a request. This curl does not add the payload hash header by
  // itself; the front requires it signed, so it is given as a header, which curl then signs.
  std::vector<std::string> signing() const {
    return {"--aws-sigv4", "aws:amz:us-east-1:s3",
            "--user",      access_key + ":" + secret_key,
            "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  }

  void run(std::vector<std::string> args) const {
    std::vector<std::string> all = signing();
    all.insert(all.end(), args.begin(), args.end());
    run_curl(all);
  }

  // A multipart upload of `parts` (the file cut at the part size) as `key`; `work` holds the
  // replies. Gives the seconds it took.
  double upload_in_parts(const std::string& key, const std::vector<std::filesystem::path>& parts,
                         const std::filesystem::path& work) const {
    const auto started = std::chrono::steady_clock::now();
    const auto reply = work / "s3-reply.xml";
    const auto heads = work / "s3-heads.txt";
    // "uploads=": this curl leaves the "=" out of the signed query otherwise.
    run({"-X", "POST", "-o", reply.string(), url(key) + "?uploads="});
    const std::string upload_id = xml_file_tag_text(reply, "UploadId");
    std::vector<std::string> send = {"-D", heads.string()};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      send.insert(send.end(),
                  {"-T", parts[i].string(),
                   fmt::format("{}?partNumber={}&uploadId={}", url(key), i + 1, upload_id)});
    }
    run(std::move(send));
    run({"-X", "POST", "--data-binary", s3_completion_body(heads, parts.size()), "-o",
         reply.string(), url(key) + "?uploadId=" + upload_id});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

struct AzureCurl {
  std::string container_url;  // "http://127.0.0.1:PORT/devstoreaccount1/CONTAINER"
  std::string sas;            // the shared access signature's query

  std::string url(std::string_view blob, std::string_view query = {}) const {
    return fmt::format("{}/{}?{}{}", container_url, blob, query, sas);
  }

  // The blob sent as numbered blocks (the file cut at the block size), with ids of the form and
  // length the backend gives them, then the block list. Gives the seconds it took.
  double upload_in_blocks(const std::string& blob,
                          const std::vector<std::filesystem::path>& blocks) const {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> send = {"-H", "Expect:"};
    std::string list = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::string id = engine::cloud::azure::azureblob_block_id(i, 0x5155494c4c4f4e31);
      list += "<Latest>" + id + "</Latest>";
      std::string escaped;
      for (const char c : id) {
        escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
      }
      send.insert(send.end(), {"-T", blocks[i].string(),
                               url(blob, fmt::format("comp=block&blockid={}&", escaped))});
    }
    run_curl(send);
    run_curl({"-X", "PUT", "-H", "content-type: application/xml", "--data-binary",
              list + "</BlockList>", url(blob, "comp=blocklist&")});
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // curl's arguments for a GET of the blob as the backend sends it with the account key: the
  // same user agent and Accept, then the date, version and Shared Key authorization the
  // backend's signer gives the request now (the signature holds for a quarter of an hour), in
  // the backend's order; no query. Throws when the key does not read or the signer refuses.
  std::vector<std::string> shared_key_get(const engine::CommandContext& ctx,
                                          const engine::cloud::HttpClientPtr& client,
                                          std::string_view blob, std::string account,
                                          std::string_view key) const {
    namespace azure = engine::cloud::azure;
    auto secret = azure::azure_decode_account_key(key);
    if (!secret) throw std::runtime_error("the account key does not read");
    const azure::AzureAuth auth = azure::AzureSharedKey{std::move(account), std::move(*secret)};
    const std::string address = fmt::format("{}/{}", container_url, blob);
    auto prepared = azure::azureblob_sign_request(auth, ctx, client->get(address));
    if (!prepared) throw std::runtime_error("the signer refused the request");
    std::vector<std::string> args = {"-A", std::string(engine::cloud::kCloudUserAgent)};
    const engine::cloud::HttpHeaders headers = prepared->headers();
    for (const auto& [name, value] : headers.items()) {
      args.insert(args.end(), {"-H", fmt::format("{}: {}", name, value)});
    }
    args.push_back(prepared->url());
    return args;
  }
};

}  // namespace quillon::bench
