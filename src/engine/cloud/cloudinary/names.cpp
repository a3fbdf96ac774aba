#include "engine/cloud/cloudinary/names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/crypto/digest.hpp"

namespace quillon::engine::cloud::cloudinary {

std::optional<std::string_view> cloudinary_known_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view part = name.substr(dot + 1);
  const std::string lower = core::ascii_lower(part);
  if (std::find(kMediaExtensions.begin(), kMediaExtensions.end(), lower) ==
      kMediaExtensions.end()) {
    return std::nullopt;
  }
  return part;
}

std::string cloudinary_display_name(std::string_view file_name) {
  if (auto extension = cloudinary_known_extension(file_name)) {
    return std::string(file_name.substr(0, file_name.size() - extension->size() - 1));
  }
  return std::string(file_name);
}

std::string cloudinary_resource_name(const nlohmann::json& resource) {
  std::string name = json_text_member(resource, "display_name")
                         .or_else([&] { return json_text_member(resource, "public_id"); })
                         .value_or(std::string());
  auto url = json_text_member(resource, "secure_url");
  if (!url) return name;
  const std::string_view last = std::string_view(*url).substr(url->rfind('/') + 1);
  auto extension = cloudinary_known_extension(last);
  if (!extension) return name;
  if (core::ascii_lower(name).ends_with("." + core::ascii_lower(*extension))) return name;
  return fmt::format("{}.{}", name, *extension);
}

std::string cloudinary_signature_text(const std::vector<QueryPair>& params,
                                      std::string_view secret) {
  std::vector<QueryPair> signed_params;
  for (const auto& [name, value] : params) {
    if (value.empty() || name == "file" || name == "api_key" || name == "cloud_name" ||
        name == "resource_type") {
      continue;
    }
    signed_params.emplace_back(name, value);
  }
  std::stable_sort(signed_params.begin(), signed_params.end(),
                   [](const QueryPair& a, const QueryPair& b) { return a.first < b.first; });
  std::string text;
  for (const auto& [name, value] : signed_params) {
    if (!text.empty()) text += '&';
    text += fmt::format("{}={}", name, value);
  }
  text += secret;
  return text;
}

std::vector<QueryPair> cloudinary_sign_params(std::vector<QueryPair> params,
                                              std::string_view api_key, std::string_view secret,
                                              std::int64_t timestamp) {
  params.emplace_back("timestamp", std::to_string(timestamp));
  const std::string signature =
      crypto::digest_hex(crypto::DigestAlgorithm::Sha1, cloudinary_signature_text(params, secret));
  params.emplace_back("api_key", std::string(api_key));
  params.emplace_back("signature", signature);
  std::erase_if(params, [](const QueryPair& pair) { return pair.second.empty(); });
  return params;
}

std::string cloudinary_new_public_id(std::string_view folder, std::string_view file_name) {
  const auto digest = crypto::sha256(fmt::format("{}/{}", folder, file_name));
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace quillon::engine::cloud::cloudinary
