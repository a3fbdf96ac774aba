#include "engine/cloud/url_paths.hpp"

#include <boost/url.hpp>

#include "core/percent.hpp"

namespace quillon::engine::cloud {

namespace urls = boost::urls;

std::string cloud_folder_url(std::string_view base_url, const std::vector<std::string>& segments) {
  std::string text(base_url);
  for (const auto& segment : segments) {
    text += core::percent_encode_component(segment);
    text += '/';
  }
  if (!urls::parse_absolute_uri(text)) return std::string(base_url);
  return text;
}

std::string cloud_item_url(std::string_view base_url, const std::vector<std::string>& segments,
                           bool collection) {
  std::string text = cloud_folder_url(base_url, segments);
  if (!collection && !segments.empty() && text.size() > base_url.size() && text.ends_with('/')) {
    text.pop_back();
  }
  return text;
}

std::string cloud_url_path(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return {};
  return std::string(parsed->encoded_path());
}

std::optional<std::string> cloud_resolve_url(std::string_view base, std::string_view reference) {
  auto parsed_base = urls::parse_absolute_uri(base);
  auto parsed_ref = urls::parse_uri_reference(reference);
  if (!parsed_base || !parsed_ref) return std::nullopt;
  urls::url out;
  if (!urls::resolve(*parsed_base, *parsed_ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

}  // namespace quillon::engine::cloud
