/*
 * Builds PROPFIND request bodies and turns the XML reply to one into a list of items.
 * webdav_parse_multistatus walks the response elements: resolved_path makes a path of the href,
 * webdav_status_is_success judges the status lines, and read_properties fills the item from the
 * accepted blocks. Elements are compared through xml_local_name, so a server may use another
 * namespace prefix than the "d:" of the request. Nothing is kept between calls.
 */
#include "engine/cloud/webdav/multistatus.hpp"

#include <fmt/format.h>

#include <boost/url.hpp>
#include <pugixml.hpp>

#include "core/decimal.hpp"
#include "engine/cloud/detail/url.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/cloud/webdav/xml.hpp"

namespace quillon::engine::cloud::webdav {

namespace urls = boost::urls;

namespace {

// A property added here reaches WebDavItem only if read_properties has a branch for its name.
constexpr std::string_view kPlainBody =
    "<?xml version=\"1.0\"?>\n"
    "<d:propfind  xmlns:d=\"DAV:\">\n"
    " <d:prop>\n"
    "  <d:displayname />\n"
    "  <d:getlastmodified />\n"
    "  <d:getcontentlength />\n"
    "  <d:resourcetype />\n"
    " </d:prop>\n"
    "</d:propfind>\n";

constexpr std::string_view kOwnCloudBody =
    "<?xml version=\"1.0\"?>\n"
    "<d:propfind  xmlns:d=\"DAV:\" xmlns:oc=\"http://owncloud.org/ns\" "
    "xmlns:nc=\"http://nextcloud.org/ns\">\n"
    " <d:prop>\n"
    "  <d:displayname />\n"
    "  <d:getlastmodified />\n"
    "  <d:getcontentlength />\n"
    "  <d:resourcetype />\n"
    "  <oc:checksums />\n"
    "  <oc:permissions />\n"
    " </d:prop>\n"
    "</d:propfind>\n";

// The path of the href resolved against the request URL, still encoded. Its dot segments stay
// as the server wrote them: a member spelled ".." is a name the listing drops and says so,
// never a path that would silently stand for the folder above.
std::optional<std::string> resolved_path(const urls::url_view& base, std::string_view href) {
  // Servers may write raw characters such as spaces in an href, which the strict parser would
  // reject. The parsed reference only views this string, so the function returns copies.
  const std::string encoded = detail::encode_unsafe_url_chars(href);
  auto reference = urls::parse_uri_reference(encoded);
  if (!reference) return std::nullopt;
  const std::string_view path = reference->encoded_path();
  if (reference->has_scheme() || reference->has_authority() || path.starts_with('/')) {
    return std::string(path);
  }
  const std::string_view folder = base.encoded_path();
  const auto slash = folder.rfind('/');
  // A relative href replaces what follows the last slash of the request path: "a.txt" gives
  // "/dav/docs/a.txt" under "/dav/docs/", but "/dav/a.txt" under "/dav/docs".
  const std::string_view lead = slash == std::string_view::npos ? "/" : folder.substr(0, slash + 1);
  if (path.empty()) return std::string(folder.empty() ? "/" : folder);
  return std::string(lead) + std::string(path);
}

// Runs once for each accepted prop element on the same item, so a later size or time replaces an
// earlier one, while the collection flag is only ever set, not cleared.
void read_properties(const pugi::xml_node& prop, WebDavItem& item) {
  for (pugi::xml_node element = prop.first_child(); element; element = element.next_sibling()) {
    if (element.type() != pugi::node_element) continue;
    const std::string_view name = xml_local_name(element);
    if (name == "getlastmodified") {
      item.modified = parse_cloud_timestamp(xml_text(element));
    } else if (name == "resourcetype") {
      if (xml_child(element, "collection")) item.collection = true;
    } else if (name == "iscollection") {
      // Neither request body asks for this flag, but a server asked for all its properties may
      // send it.
      const std::string text = xml_text(element);
      if (text == "true" || text == "1") item.collection = true;
    } else if (name == "getcontentlength") {
      // A leading "+" is accepted; an empty or unreadable length counts as 0 and doesn't drop the
      // item.
      item.size =
          core::parse_decimal_u64(xml_text(element), core::DecimalSign::PlusAllowed).value_or(0);
    }
  }
}

}  // namespace

std::optional<std::string_view> webdav_propfind_body(std::string_view vendor) {
  if (vendor == "other") return kPlainBody;
  if (vendor == "nextcloud" || vendor == "owncloud") return kOwnCloudBody;
  return std::nullopt;
}

// Only the first two words count: "HTTP/1.1 200 OK" passes, while "HTTP/1.1 404 Not Found", "200
// OK" and a lone "HTTP/1.1" fail.
bool webdav_status_is_success(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (words.size() < 2) {
    at = line.find_first_not_of(" \t\r\n", at);
    if (at == std::string_view::npos) break;
    const auto end = line.find_first_of(" \t\r\n", at);
    words.push_back(line.substr(at, end - at));
    // After a word that ends the line this is npos; the next search then finds nothing and the
    // loop stops.
    at = end;
  }
  return words.size() == 2 && words[0].size() >= 5 && words[0].starts_with("HTTP/") &&
         words[1].size() == 3 && words[1].front() == '2';
}

std::expected<std::vector<WebDavItem>, std::string> webdav_parse_multistatus(
    std::string_view text, std::string_view request_url, std::vector<WebDavRefusal>* refused) {
  auto xml = cloud_parse_xml_reply(text);
  if (!xml) return std::unexpected(xml.error());
  const pugi::xml_node root = xml->root();
  if (xml_local_name(root) != "multistatus") {
    return std::unexpected(fmt::format("unexpected <{}> element", root.name()));
  }
  auto base = urls::parse_absolute_uri(request_url);
  std::vector<WebDavItem> items;
  if (!base) return items;
  for (pugi::xml_node response = root.first_child(); response; response = response.next_sibling()) {
    if (response.type() != pugi::node_element || xml_local_name(response) != "response") continue;
    const pugi::xml_node href = xml_child(response, "href");
    const std::string href_text = href ? xml_text(href) : std::string();
    if (href_text.empty()) continue;
    const auto path = resolved_path(*base, href_text);
    if (!path) continue;

    WebDavItem item;
    // Decoding comes after the href is parsed, so a "%3F" in a name isn't taken for the start of a
    // query.
    item.path = webdav_decode_path(*path);
    bool any_status = false;
    bool success = false;
    std::string first_status;
    const auto read_status = [&](const pugi::xml_node& status) {
      std::string line = xml_text(status);
      // The line is judged before the move below may empty it.
      const bool ok = webdav_status_is_success(line);
      if (!any_status) first_status = std::move(line);
      any_status = true;
      success = success || ok;
      return ok;
    };
    if (const pugi::xml_node status = xml_child(response, "status")) read_status(status);
    for (pugi::xml_node propstat = response.first_child(); propstat;
         propstat = propstat.next_sibling()) {
      if (propstat.type() != pugi::node_element || xml_local_name(propstat) != "propstat") {
        continue;
      }
      // A block without a status line is read like a successful one and leaves any_status as it
      // was.
      bool block_ok = true;
      if (const pugi::xml_node status = xml_child(propstat, "status"))
        block_ok = read_status(status);
      // A 404 block lists the properties the server does not have (often as empty elements):
      // reading them would blank what the 200 block said.
      if (!block_ok) continue;
      for (pugi::xml_node prop = propstat.first_child(); prop; prop = prop.next_sibling()) {
        if (prop.type() == pugi::node_element && xml_local_name(prop) == "prop") {
          read_properties(prop, item);
        }
      }
    }
    // Blocks with 200 and 404 keep the item; a lone "HTTP/1.1 403 Forbidden" sends its path and
    // that line to `refused`.
    if (!any_status || success) {
      items.push_back(std::move(item));
    } else if (refused) {
      refused->push_back({std::move(item.path), std::move(first_status)});
    }
  }
  return items;
}

}  // namespace quillon::engine::cloud::webdav
