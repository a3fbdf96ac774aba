#pragma once
// The fixed texts of the iCloud Drive backend: the hosts of Apple's services when the site
// names none (a site whose host field holds an address sends everything there instead, which
// is how the tests reach their fake), the web client's headers, the built-in client
// identifier, and the ids of the drive's root.
#include <string_view>

namespace quillon::engine::cloud::icloud {

// The iCloud web client: the origin every drive request names, and the host a site may name
// to mean Apple's own services.
inline constexpr std::string_view kWebOriginHost = "www.icloud.com";
inline constexpr std::string_view kWebOrigin = "https://www.icloud.com";
// Apple's sign-in service and the iCloud setup service.
inline constexpr std::string_view kSignInHost = "idmsa.apple.com";
inline constexpr std::string_view kSignInOrigin = "https://idmsa.apple.com";
inline constexpr std::string_view kSetupHost = "setup.icloud.com";
inline constexpr std::string_view kSignInPath = "/appleauth/auth";
inline constexpr std::string_view kSetupPath = "/setup/ws/1";

// The web services expect a desktop browser.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.3.1 Safari/605.1.15";

// The client identifier sent when the site's "client_id" setting is empty.
inline constexpr std::string_view kDefaultClientId =
    "7a0c4e1f3b5d8260f9e7c1a3b5d7f9e0c2a4e6f8b0d2c4e6a8f0b2d4e6a8c0e2";

inline constexpr std::string_view kRootId = "FOLDER::com.apple.CloudDocs::root";
inline constexpr std::string_view kDefaultZone = "com.apple.CloudDocs";

// The cookie that holds the documents key of an account with Advanced Data Protection.
inline constexpr std::string_view kPcsCookie = "X-APPLE-WEBAUTH-PCS-Documents";

}  // namespace quillon::engine::cloud::icloud
