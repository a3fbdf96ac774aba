// What the cloud services read from HTTP replies besides their bodies' items: folder index pages
// and their character references, Link and Retry-After headers, Location values, the ranges a
// server confirms, the resume decision over any Content-Range, Swift manifests, iCloud cookies, the
// excerpts of reply texts that error lines quote, and the browser's redirect to the sign-in's local
// listener. Each reader's result keeps its promises: index links are usable children, an append
// never ends before the offset or past the size, complete only at the size, excerpts no longer than
// asked.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/doi/repository.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/httpindex/links.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/icloud/auth_state.hpp"
#include "engine/cloud/icloud/cookies.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/reply_excerpt.hpp"
#include "engine/cloud/retry.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/resume_decision.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;

namespace {

void index_page(std::string_view page) {
  (void)httpindex::index_page_hrefs(page);
  const std::string decoded = httpindex::decode_character_references(page);
  // References only ever shorten a text ("&#1114111;" is ten bytes for four).
  FUZZ_CHECK(decoded.size() <= page.size());
  // The reader keeps only children of the folder; the listing drops what else cannot be a name.
  for (const auto& link : httpindex::index_page_links(page, "https://files.example/pub/")) {
    FUZZ_CHECK(!link.name.empty() && link.name != "." && link.name != "..");
    FUZZ_CHECK(link.name.find_first_of("/\\") == std::string::npos);
  }
}

void resume(fuzz::FuzzInput& input) {
  ResumeFacts facts;
  facts.offset = input.u64() >> (input.byte() % 64);
  if (input.flag()) facts.known_size = input.u64() >> (input.byte() % 64);
  if (input.flag()) facts.status = static_cast<std::uint16_t>(input.u64());
  if (input.flag()) facts.content_length = input.u64() >> (input.byte() % 64);
  const std::string range = input.text();
  if (input.flag()) facts.content_range = range;
  (void)resume_start(facts.offset, facts.known_size);
  const ResumeDecision decision = decide_resume(facts);
  switch (decision.action) {
    case ResumeAction::Complete:
      FUZZ_CHECK(decision.size && *decision.size == facts.offset);
      break;
    case ResumeAction::Append:
      if (decision.end) FUZZ_CHECK(*decision.end >= facts.offset);
      if (decision.end && decision.size) FUZZ_CHECK(*decision.end <= *decision.size);
      if (decision.size) FUZZ_CHECK(*decision.size >= facts.offset);
      break;
    case ResumeAction::Restart:
    case ResumeAction::Resend:
    case ResumeAction::Fail:
      break;
  }
}

// A header value kept to be sent back (a cursor, a session header) can never end the header
// it goes into or start another.
bool sendable_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\r' || u == '\n' || u == 0 || u >= 0x80;
  });
}

void kept_headers(const std::string& value) {
  HttpHeaders headers;
  headers.add("x-files-cursor", value);
  headers.add("scnt", value);
  headers.add("X-Apple-Session-Token", value);
  headers.add("Set-Cookie", value);
  if (auto cursor = filescom::filescom_next_cursor(headers)) {
    FUZZ_CHECK(!cursor->empty() && sendable_header_value(*cursor));
  }
  icloud::ICloudAuthState state;
  icloud::icloud_capture_headers(state, headers, "https://idmsa.apple.com/appleauth/auth");
  FUZZ_CHECK(sendable_header_value(state.scnt) && sendable_header_value(state.session_token));
  (void)state.cookies.header_for("https://idmsa.apple.com/appleauth/auth");
}

void cookies(std::string_view header, std::string_view url) {
  icloud::CookieJar jar;
  jar.take_set_cookie(header, url);
  for (const auto& cookie : jar.cookies()) {
    FUZZ_CHECK(!cookie.name.empty());
    FUZZ_CHECK(!cookie.value.empty());
  }
  // A cookie is sent back to the host that set it, unless its path or Secure flag rule it out.
  (void)jar.header_for(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  switch (reader % 12) {
    case 0:
      index_page(input.rest());
      break;
    case 1:
      if (auto links = doi::doi_parse_link_header(input.rest())) {
        for (const auto& link : *links) FUZZ_CHECK(link.target.find('>') == std::string::npos);
      }
      break;
    case 2:
      (void)cloud::parse_retry_after(input.rest());
      break;
    case 3:
      resume(input);
      break;
    case 4: {
      const std::string base = input.text();
      const std::string_view location = input.rest();
      if (auto resolved = cloud::detail::resolve_location(base, location)) {
        (void)cloud::detail::parse_http_url(*resolved);
      }
      (void)cloud::detail::parse_http_url(location);
      (void)cloud::detail::loggable_url(location);
      break;
    }
    case 5: {
      const std::string text(input.rest());
      (void)gcs::gcs_next_upload_offset(text);
      (void)googledrive::drive_confirmed_offset(text);
      (void)huaweidrive::huawei_stored_end(text);
      (void)putio::putio_header_number(text);
      (void)shade::shade_token_expiry(text);
      (void)webdav::webdav_status_is_success(text);
      // The browser's request to the sign-in's local listener, as the listener repairs it.
      (void)cloud::oauth_read_redirect(core::utf8_repair(text));
      kept_headers(text);
      break;
    }
    case 6: {
      const std::string container = input.text();
      const std::string prefix = input.text();
      // Keys are UTF-8: other bytes are mended as the value is read.
      if (!container.empty() && container.find('/') == std::string::npos &&
          core::is_valid_utf8(container) && core::is_valid_utf8(prefix)) {
        const auto back =
            swift::swift_parse_manifest(swift::swift_manifest_value(container, prefix));
        FUZZ_CHECK(back && back->container == container && back->prefix == prefix);
      }
      (void)swift::swift_parse_manifest(input.rest());
      break;
    }
    case 7: {
      const std::string url = input.text();
      cookies(input.rest(), url.empty() ? "https://www.icloud.com/" : url);
      break;
    }
    case 8: {
      const std::size_t characters = input.byte();
      const std::string_view text = input.rest();
      const std::string_view excerpt = cloud_reply_excerpt(text, characters);
      FUZZ_CHECK(excerpt.size() <= text.size());
      FUZZ_CHECK(excerpt.empty() || (excerpt.data() >= text.data() &&
                                     excerpt.data() + excerpt.size() <= text.data() + text.size()));
      break;
    }
    case 9: {
      const std::string folder = input.text();
      const std::string_view href = input.rest();
      if (auto name = webdav::webdav_child_name(folder, href)) FUZZ_CHECK(!name->empty());
      (void)webdav::webdav_decode_path(href);
      break;
    }
    case 10: {
      const std::string_view name = input.rest();
      const bool usable = listing_name_usable(name);
      const std::string quoted = quoted_name(name);
      FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
      if (usable) FUZZ_CHECK(!name.empty() && name != "." && name != "..");
      break;
    }
    case 11: {
      const std::string text(input.rest());
      (void)doi::doi_zenodo_record_id(text);
      (void)doi::doi_path_record_id(text);
      (void)doi::doi_normalize(text);
      (void)doi::doi_dataverse_api_url(text);
      (void)doi::doi_resolve_against("https://repository.example/records/1", text);
      break;
    }
  }
  return 0;
}
