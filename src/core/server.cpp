#include "core/server.hpp"

#include <array>

#include "core/ascii.hpp"
#include "core/descriptors.hpp"
#include "core/percent.hpp"

namespace quillon::core {
namespace {

constexpr std::array<std::string_view, 8> kColourNames{"None",   "Red",  "Green",   "Blue",
                                                       "Yellow", "Cyan", "Magenta", "Orange"};

}  // namespace

std::string_view site_colour_name(std::int32_t colour) {
  return colour >= 0 && colour < static_cast<std::int32_t>(kColourNames.size())
             ? kColourNames[colour]
             : std::string_view();
}

Credentials credentials_default() {
  Credentials credentials;
  credentials_set_logon_type(credentials, LogonType::Anonymous);
  return credentials;
}

void credentials_set_logon_type(Credentials& credentials, LogonType type) {
  credentials.logon_type = type;
  if (type == LogonType::Account) return;
  credentials.account.clear();
  if (type == LogonType::Anonymous) {
    credentials.user = "anonymous";
    credentials.password = kAnonymousPassword;
  }
}

std::string server_get_extra_setting(const Server& server, std::string_view key) {
  if (auto it = server.extra_settings.find(key); it != server.extra_settings.end()) {
    return it->second;
  }
  if (const SiteField* field = site_field_find(protocol_descriptor(server.protocol), key)) {
    return std::string(field->default_value);
  }
  return {};
}

void server_set_extra_setting(Server& server, std::string_view key, std::string_view value) {
  if (value.empty()) {
    if (auto it = server.extra_settings.find(key); it != server.extra_settings.end()) {
      server.extra_settings.erase(it);
    }
    return;
  }
  server.extra_settings.insert_or_assign(std::string(key), std::string(value));
}

namespace {

// A host that is a whole web address (a Swift auth URL, an S3 endpoint on http) is shown as it
// is: it names its own port where it has one, and the server's port goes into its authority
// only where it names none and the port is not the protocol's default (a port after the address
// would read as part of its path).
std::string web_address_text(const Server& server) {
  const std::size_t authority = server.host.find("://") + 3;
  const std::size_t end = std::min(server.host.find('/', authority), server.host.size());
  const std::string_view host_part =
      std::string_view(server.host).substr(authority, end - authority);
  const std::size_t bracket = host_part.rfind(']');
  const bool has_port = host_part.find(':', bracket == std::string_view::npos ? 0 : bracket) !=
                        std::string_view::npos;
  if (has_port || server.port == protocol_default_port(server.protocol)) return server.host;
  std::string text = server.host;
  text.insert(end, ":" + std::to_string(server.port));
  return text;
}

}  // namespace

std::string gui_tab_address_text(const Server& server, bool always_port) {
  if (ascii_istarts_with(server.host, "http://") || ascii_istarts_with(server.host, "https://")) {
    return web_address_text(server);
  }
  std::string text =
      server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  if (always_port || server.port != protocol_default_port(server.protocol)) {
    text += ':';
    text += std::to_string(server.port);
  }
  return text;
}

std::string server_url_text(const Site& site, bool with_password) {
  const Server& server = site.server;
  const Credentials& credentials = site.credentials;
  std::string text(protocol_url_scheme(server.protocol));
  text += "://";
  const ProtocolDescriptor& descriptor = protocol_descriptor(server.protocol);
  const bool browser_sign_in =
      (server.protocol >= kProtocolGcs && server.protocol <= kProtocolOneDrive) ||
      server.protocol == kProtocolBox || descriptor.oauth;
  if (descriptor.asks_user && !browser_sign_in && credentials.logon_type != LogonType::Anonymous) {
    text += percent_encode_component(credentials.user);
    if (with_password && !credentials.password.empty()) {
      text += ':';
      text += percent_encode_component(credentials.password);
    }
    text += '@';
  }
  text += gui_tab_address_text(server, false);
  return text;
}

}  // namespace quillon::core
