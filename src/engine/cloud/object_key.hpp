#pragma once
// Paths of object stores whose first level is a bucket (a container): the site's bucket when
// it names one, else the path's first segment, and the object key of the rest, each segment in
// the service's name encoding, joined with "/".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::engine::cloud {

// (bucket, key); both empty for the root of a site without a bucket. `encode` turns one name
// into the service's form of a key segment.
template <class Encode>
std::pair<std::string, std::string> cloud_bucket_and_key(std::string_view site_bucket,
                                                         const std::vector<std::string>& segments,
                                                         Encode encode) {
  std::string bucket(site_bucket);
  auto rest = segments.begin();
  if (bucket.empty() && rest != segments.end()) bucket = *rest++;
  std::string key;
  for (; rest != segments.end(); ++rest) {
    if (!key.empty()) key += '/';
    key += encode(*rest);
  }
  return {std::move(bucket), std::move(key)};
}

}  // namespace quillon::engine::cloud
