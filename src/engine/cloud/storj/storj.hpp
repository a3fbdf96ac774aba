#pragma once
// The Storj backend (protocol 8): the site's access grant is registered with Storj's auth
// service, which answers with S3 credentials and the address of its S3 gateway; the S3 backend
// it is built on then does all the work against that gateway.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/backend.hpp"
#include "engine/cloud/cloud_backend.hpp"

namespace quillon::engine::cloud::storj {

// The hosted auth service and the S3 gateway used when the service names none.
inline constexpr std::string_view kStorjAuthHost = "auth.storjshare.io";
inline constexpr std::string_view kStorjDefaultGateway = "https://gateway.storjshare.io";

// The backend: S3 against the gateway the access grant names (its class is storj.cpp's own).
BackendPtr storj_backend();

// Whether an access grant or S3 credentials may travel to the URL: https, or plain http to
// localhost, 127.0.0.0/8 or ::1. False when it does not parse.
bool storj_address_allowed(std::string_view url);

// The JSON body that registers a grant: {"access_grant":...,"public":false}. The grant is
// registered as private: a public registration would make the derived credentials usable to
// anyone holding the access key ID.
std::string storj_registration_body(std::string_view grant);

}  // namespace quillon::engine::cloud::storj
