#pragma once
// How Cloudinary's assets become file names and how its upload calls are signed: the media
// extensions a display name leaves out, the name a resource is shown under, the signature of
// the upload interface and the public id of a new asset.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cloud/request_bodies.hpp"

namespace quillon::engine::cloud::cloudinary {

inline constexpr std::string_view kDefaultApiHost = "api.cloudinary.com";
// Uploads above this size go in chunks of it.
inline constexpr std::uint64_t kChunkSize = 20ull << 20;

inline constexpr std::array<std::string_view, 54> kMediaExtensions = {
    "3ds",  "3g2",  "3gp",  "ai",  "arw",  "avi",  "avif", "bmp",  "bw",   "cr2",  "cr3",
    "djvu", "dng",  "eps3", "fbx", "flif", "flv",  "gif",  "glb",  "gltf", "hdp",  "heic",
    "heif", "ico",  "indd", "jp2", "jpe",  "jpeg", "jpg",  "jxl",  "jxr",  "m2ts", "mov",
    "mp4",  "mpeg", "mts",  "mxf", "obj",  "ogv",  "pdf",  "ply",  "png",  "psd",  "svg",
    "tga",  "tif",  "tiff", "ts",  "u3ma", "usdz", "wdp",  "webm", "webp", "wmv"};

// The extension after the last "." as written, when it is a media extension.
std::optional<std::string_view> cloudinary_known_extension(std::string_view name);
// The name without its media extension (display names leave it out).
std::string cloudinary_display_name(std::string_view file_name);
// The name a resource is shown under: its display name (else public id), with the extension
// of its delivery address added when the name lacks it.
std::string cloudinary_resource_name(const nlohmann::json& resource);

// The text that is signed: the non-empty parameters but "file", "api_key", "cloud_name" and
// "resource_type", sorted by name (stable), "name=value" joined by "&", then the secret.
std::string cloudinary_signature_text(const std::vector<QueryPair>& params,
                                      std::string_view secret);
// The parameters as sent: "timestamp" appended, then "api_key" and "signature" (the SHA-1 of
// the signature text in lower-case hex); empty values dropped.
std::vector<QueryPair> cloudinary_sign_params(std::vector<QueryPair> params,
                                              std::string_view api_key, std::string_view secret,
                                              std::int64_t timestamp);
// The public id of a new asset: the first 16 bytes of the SHA-256 of "{folder}/{file name}" in
// lower-case hex. The whole file name counts, so photo.png and photo.jpg in one folder are two
// assets.
std::string cloudinary_new_public_id(std::string_view folder, std::string_view file_name);

}  // namespace quillon::engine::cloud::cloudinary
