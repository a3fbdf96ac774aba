/*
 * Uploads files that are already cut into pieces by running curl as a child process, and gives the
 * wall-clock seconds taken. Both uploads build one argument list with a file and URL pair for each
 * piece, hand it to a single curl run, then send a closing document naming the pieces in order.
 * The S3 path first needs an opening request, whose reply file yields the upload id for the later
 * URLs, while the Azure path makes its block ids here. A failed curl run throws, so no time is
 * returned for it.
 */
#include "object_store_curl.hpp"

#include "engine/cloud/upload_session.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::bench {

void run_curl(const std::vector<std::string>& args) {
  // With -f an HTTP error status becomes a non-zero exit, which the check below relies on;
  // "--stderr -" puts curl's own messages on its standard output.
  std::vector<std::string> command = {"curl", "-sS", "--stderr", "-", "-f"};
  command.insert(command.end(), args.begin(), args.end());
  const auto [status, output] = test::run_program(command);
  if (status != 0) throw std::runtime_error(fmt::format("curl failed ({}): {}", status, output));
}

std::string xml_file_tag_text(const std::filesystem::path& file, std::string_view name) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const std::string open = fmt::format("<{}>", name);
  const auto from = text.find(open);
  if (from == std::string::npos) throw std::runtime_error("no " + open + " in " + text);
  // The value ends at the next '<', so the element must hold plain text, and its opening tag must
  // carry no attributes. For "<UploadId>abc</UploadId>" begin is 10, the next '<' is at 13 and the
  // result is "abc".
  const auto begin = from + open.size();
  return text.substr(begin, text.find('<', begin) - begin);
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  // Kept for the next call: a tree of many small files is compared file by file.
  thread_local std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // A read falls short of the buffer only at a file's end, so unequal counts mean unequal
    // lengths. Two empty files count as the same.
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

std::string s3_completion_body(const std::filesystem::path& heads, std::size_t parts) {
  std::string body = "<CompleteMultipartUpload>";
  std::ifstream in(heads);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Header names may come in any letter case. The n-th ETag line is taken for part n, which
    // holds only when the parts were sent one after another.
    if (line.size() < 5 || strncasecmp(line.c_str(), "etag:", 5) != 0) continue;
    // The quotes stay part of the value: in a line of ETag: "ab" they stand at 6 and 9, so four
    // characters are copied.
    const auto first = line.find('"');
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", ++number,
                        line.substr(first, line.rfind('"') - first + 1));
  }
  if (number != parts) throw std::runtime_error("a part's reply had no ETag");
  return body + "</CompleteMultipartUpload>";
}

std::string pieces_wording(std::uint64_t size, std::uint64_t piece, std::size_t in_flight,
                           std::string_view noun) {
  // Rounds up, so a short last piece counts: 11 bytes in pieces of 5 give (11 + 4) / 5 = 3. The
  // piece size must not be zero.
  const std::uint64_t count = (size + piece - 1) / piece;
  const std::string pace =
      in_flight <= 1 ? "one after another" : fmt::format("{} at once", in_flight);
  return fmt::format("{} {} of {} MiB, {}", count, noun, piece >> 20, pace);
}

std::uint64_t s3_part_size(std::uint64_t size) {
  // S3's own bounds: 10,000 parts, 5 GiB a part.
  return engine::cloud::cloud_growing_part_size(size, 5ull << 20, 10000, 5ull << 30);
}

std::uint64_t azure_block_size(std::uint64_t size) {
  // When no block size comes back, the default of 4 MiB is used.
  return engine::cloud::azure::azureblob_block_size(size, 4ull << 20).value_or(4ull << 20);
}

std::string S3Curl::url(std::string_view key) const {
  return fmt::format("{}/{}/{}", endpoint, bucket, key);
}

std::vector<std::string> S3Curl::signing() const {
  // UNSIGNED-PAYLOAD keeps the signature independent of the body's bytes.
  return {"--aws-sigv4", "aws:amz:us-east-1:s3",
          "--user",      access_key + ":" + secret_key,
          "-H",          "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
}

void S3Curl::run(std::vector<std::string> args) const {
  // One set of signing options serves all the URLs of the call, since nothing here passes --next.
  std::vector<std::string> all = signing();
  all.insert(all.end(), args.begin(), args.end());
  run_curl(all);
}

namespace {

// The document of parts sent side by side, whose heads come in no order: each part's ETag is
// the MD5 of its bytes, as the store gives it.
std::string s3_completion_body_of(const std::vector<std::filesystem::path>& parts) {
  std::string body = "<CompleteMultipartUpload>";
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    engine::crypto::Digest md5(engine::crypto::DigestAlgorithm::Md5);
    std::ifstream in(parts[i], std::ios::binary);
    // The last short block makes read fail but still leaves bytes, hence the second test: 2.5 MiB
    // is hashed as 1, 1 and 0.5 MiB, and the next read gives 0 and ends the loop.
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      md5.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>\"{}\"</ETag></Part>", i + 1,
                        md5.finish_hex());
  }
  return body + "</CompleteMultipartUpload>";
}

std::vector<std::string> side_by_side(std::size_t in_flight) {
  // No options means curl's usual way, one transfer after another.
  if (in_flight <= 1) return {};
  return {"-Z", "--parallel-max", std::to_string(in_flight)};
}

}  // namespace

double S3Curl::upload_in_parts(const std::string& key,
                               const std::vector<std::filesystem::path>& parts,
                               const std::filesystem::path& work, std::size_t in_flight) const {
  // The clock covers the opening and closing requests and the start of each curl process, as well
  // as the parts.
  const auto started = std::chrono::steady_clock::now();
  const auto reply = work / "s3-reply.xml";
  const auto heads = work / "s3-heads.txt";
  // "uploads=": this curl leaves the "=" out of the signed query otherwise.
  run({"-X", "POST", "-o", reply.string(), url(key) + "?uploads="});
  const std::string upload_id = xml_file_tag_text(reply, "UploadId");
  std::vector<std::string> send = side_by_side(in_flight);
  // Heads are kept only for parts sent in order; side by side they could not be matched to part
  // numbers, so the ETags are computed from the files instead.
  if (in_flight <= 1) send.insert(send.end(), {"-D", heads.string()});
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // curl pairs each -T with the URL that follows, and S3 counts parts from 1, so the file at
    // index 0 is part 1.
    send.insert(send.end(),
                {"-T", parts[i].string(),
                 fmt::format("{}?partNumber={}&uploadId={}", url(key), i + 1, upload_id)});
  }
  run(std::move(send));
  const std::string completion =
      in_flight <= 1 ? s3_completion_body(heads, parts.size()) : s3_completion_body_of(parts);
  run({"-X", "POST", "--data-binary", completion, "-o", reply.string(),
       url(key) + "?uploadId=" + upload_id});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string AzureCurl::url(std::string_view blob, std::string_view query) const {
  // A query that is not empty must end in "&", because the signature's query is joined straight
  // on; an empty one leaves just the signature after "?".
  return fmt::format("{}/{}?{}{}", container_url, blob, query, sas);
}

double AzureCurl::upload_in_blocks(const std::string& blob,
                                   const std::vector<std::filesystem::path>& blocks,
                                   std::size_t in_flight) const {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> send = side_by_side(in_flight);
  send.insert(send.end(), {"-H", "Expect:"});
  std::string list = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string id = engine::cloud::azure::azureblob_block_id(i, 0x5155494c4c4f4e31);
    // The list carries the id as it is, while the URL needs it escaped: "a+b=" is sent there as
    // "a%2Bb%3D". Both must name the same block or the list cannot find it.
    list += "<Latest>" + id + "</Latest>";
    std::string escaped;
    for (const char c : id) {
      escaped += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    }
    send.insert(send.end(), {"-T", blocks[i].string(),
                             url(blob, fmt::format("comp=block&blockid={}&", escaped))});
  }
  run_curl(send);
  // The list may go only after the blocks are stored, as this request is what makes them the
  // blob's content, in the order listed.
  run_curl({"-X", "PUT", "-H", "content-type: application/xml", "--data-binary",
            list + "</BlockList>", url(blob, "comp=blocklist&")});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::vector<std::string> AzureCurl::shared_key_get(const engine::CommandContext& ctx,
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
  // Headers are passed on exactly as signed; a changed value would no longer match the signature.
  for (const auto& [name, value] : headers.items()) {
    args.insert(args.end(), {"-H", fmt::format("{}: {}", name, value)});
  }
  // The URL also comes from the prepared request, so curl fetches what was signed.
  args.push_back(prepared->url());
  return args;
}

}  // namespace quillon::bench
