/*
 * Turns what was typed into the quick connect fields into a server, credentials and an optional
 * path, or into an error with a title and a message. quickconnect_parse cuts the address into
 * views with split_address, settles the sign-in, splits host from port, and then picks the port
 * and protocol; the first check that fails decides the message. The remaining functions prepare
 * text for the fields and for display: they filter the port, move a password out of the address or
 * mask it, and label recent servers.
 */
#include "gui/shell/quickconnect.hpp"

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "core/protocol.hpp"
#include "gui/shell/command_line.hpp"

namespace quillon::gui {

namespace {

constexpr std::string_view kBadPort = "The port must be a number from 1 to 65535.";
constexpr std::string_view kBlanks = " \t\n\r\f\v";

// Returns a view into the given text, which must outlive it; text of blanks alone gives an empty
// view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// An unsigned 16-bit port other than 0, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
  // The range is tested before the cast, because 65558 cut to 16 bits would pass as port 22.
  if (!value || *value == 0 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Returns a bare std::unexpected, so functions with different result types can all return it
// directly.
std::unexpected<QuickconnectError> address_error(std::string_view text) {
  return std::unexpected(QuickconnectError{kAddressErrorTitle, std::string(text)});
}

struct HostAndPort {
  std::string host;
  // Empty when the address names no port, which lets the port field or the protocol's default step
  // in.
  std::optional<std::uint16_t> port;
};

// "[::1]:2121" gives host "::1" and port 2121, and "example.com:22" gives "example.com" and 22.
// The brackets are dropped from the host.
std::expected<HostAndPort, QuickconnectError> split_host_part(std::string_view host_part) {
  HostAndPort result;
  if (!host_part.empty() && host_part.front() == '[') {
    const auto close = host_part.find(']');
    if (close == std::string_view::npos) {
      return address_error("The address starts with [ but has no closing ].");
    }
    result.host = std::string(host_part.substr(1, close - 1));
    const std::string_view after = host_part.substr(close + 1);
    if (after.empty()) return result;
    if (after.front() != ':') {
      return address_error("Only a colon and a port number can follow the closing ].");
    }
    result.port = parse_port(after.substr(1));
    if (!result.port) return address_error(kBadPort);
    return result;
  }
  const auto colon = host_part.find(':');
  // Only a single colon separates a port. "::1:22" has several and is taken whole as a host, so an
  // IPv6 address with a port needs the brackets.
  if (colon != std::string_view::npos && host_part.find(':', colon + 1) == std::string_view::npos) {
    result.host = std::string(host_part.substr(0, colon));
    result.port = parse_port(host_part.substr(colon + 1));
    if (!result.port) return address_error(kBadPort);
    return result;
  }
  // No colon, or a bare IPv6 address with several.
  result.host = std::string(host_part);
  return result;
}

// The parts of an address text, before the fields are looked at.
struct AddressParts {
  std::optional<core::Protocol> scheme_protocol;  // none: no scheme
  // The views here point into the address passed to split_address and are valid only as long as
  // that text is.
  std::string_view authority;
  std::string_view path;
  std::optional<std::string_view> user_info;  // text before the authority's last "@"
  std::string_view host_part;
  bool web_address = false;  // host_part is a whole web address
};

std::expected<AddressParts, QuickconnectError> split_address(std::string_view address) {
  AddressParts parts;
  std::string_view rest = address;
  if (const auto sep = address.find("://"); sep != std::string_view::npos) {
    parts.scheme_protocol = core::parse_protocol_scheme(address.substr(0, sep));
    if (!parts.scheme_protocol) {
      return address_error(
          "Unknown protocol. Use ftp://, sftp://, ftps:// (implicit TLS) or ftpes:// (explicit "
          "TLS), or leave it out for FTP.");
    }
    rest = address.substr(sep + 3);
    // A service whose server is named by a web address (a Swift auth URL) shows as
    // "swift://https://…": the whole web address is its host.
    if (core::ascii_iequals(rest.substr(0, 7), "http://") ||
        core::ascii_iequals(rest.substr(0, 8), "https://")) {
      // Returns before the splitting below, which would cut the web address at its own slashes;
      // path and user info stay empty.
      parts.authority = rest;
      parts.host_part = rest;
      parts.web_address = true;
      return parts;
    }
  }
  const auto slash = rest.find('/');
  parts.authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = rest.substr(slash);
  parts.host_part = parts.authority;
  // The last "@" counts, so "ann:p@ss@host" keeps "p@ss" as the password. A slash has already
  // ended the authority, so in a password it has to be written as %2F.
  if (const auto at = parts.authority.rfind('@'); at != std::string_view::npos) {
    parts.user_info = parts.authority.substr(0, at);
    parts.host_part = parts.authority.substr(at + 1);
  }
  return parts;
}

}  // namespace

std::expected<QuickconnectTarget, QuickconnectError> quickconnect_parse(
    const QuickconnectFields& fields) {
  const std::string_view address = trim(fields.host);
  const std::string_view port_field = trim(fields.port);

  std::optional<std::uint16_t> field_port;
  // Checked even if the address brings its own port, so a bad entry in the field is reported in
  // any case.
  if (!port_field.empty()) {
    field_port = parse_port(port_field);
    if (!field_port) {
      return std::unexpected(QuickconnectError{kQuickconnectTitle, std::string(kBadPort)});
    }
  }

  auto parts = split_address(address);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // FTP is provisional when there is no scheme: a port given further down can still change it.
  core::Protocol protocol = parts->scheme_protocol.value_or(core::kProtocolFtp);

  // Sign-in from the address.
  std::optional<std::string> user;
  std::string password;
  auto logon = core::LogonType::Anonymous;
  if (parts->user_info) {
    const std::string_view info = *parts->user_info;
    // The first colon ends the user name, so "ann:a:b" means user "ann" with password "a:b". Each
    // part is decoded after the split.
    const auto colon = info.find(':');
    std::string decoded_user = core::percent_decode_lossy(info.substr(0, colon));
    if (colon != std::string_view::npos) {
      password = core::percent_decode_lossy(info.substr(colon + 1));
    }
    // "ann:pw@" signs in with the password, and "ann@" will ask for one. With ":pw@" no user is
    // set, so one of the branches below replaces both the password and the logon type.
    logon = decoded_user.empty() ? core::LogonType::Anonymous
            : !password.empty()  ? core::LogonType::Password
                                 : core::LogonType::Ask;
    if (!decoded_user.empty()) user = std::move(decoded_user);
  }
  // Sign-in from the fields.
  if (!user && !fields.user.empty()) {
    user = fields.user;
    password = fields.password;
    logon = fields.password.empty() ? core::LogonType::Ask : core::LogonType::Password;
    // "anonymous" without a password (a recent anonymous connection fills the fields so) signs
    // in anonymously instead of asking for a password first.
    if (fields.password.empty() && fields.user == "anonymous") {
      password = std::string(core::kAnonymousPassword);
      logon = core::LogonType::Anonymous;
    }
  } else if (user && password.empty() && !fields.password.empty()) {
    password = fields.password;
    logon = core::LogonType::Password;
  } else if (!user) {
    // Neither place names a user, so the sign-in is anonymous; a password typed without a user
    // name is not used.
    user = "anonymous";
    password = std::string(core::kAnonymousPassword);
    logon = core::LogonType::Anonymous;
  }

  // A web address is kept whole, so a colon in it is not read as a port separator here; the port
  // then comes from the field or the protocol.
  auto host = parts->web_address ? HostAndPort{std::string(parts->host_part), std::nullopt}
                                 : split_host_part(parts->host_part);
  if (!host) return std::unexpected(std::move(host.error()));
  if (host->host.empty()) return address_error("Enter a server address.");

  std::uint16_t port = 0;
  // The port in the address takes precedence over the field.
  const std::optional<std::uint16_t> given_port = host->port ? host->port : field_port;
  if (given_port) {
    port = *given_port;
    if (!parts->scheme_protocol) {
      protocol = port == 22    ? core::kProtocolSftp
                 : port == 990 ? core::kProtocolFtps
                               : core::kProtocolFtp;
    }
  } else {
    port = core::protocol_default_port(protocol);
  }

  std::optional<core::ServerPath> path;
  // A lone "/" counts as no path, so target.path stays empty just as for an address without a
  // slash.
  if (!parts->path.empty() && parts->path != "/") {
    path =
        core::server_path_parse(core::percent_decode_lossy(parts->path), core::ServerType::Detect);
    if (!path) return address_error("Couldn't read the path part of the address.");
  }

  QuickconnectTarget target;
  target.server.host = std::move(host->host);
  target.server.port = port;
  target.server.protocol = protocol;
  target.credentials.logon_type = logon;
  // `user` has a value here on every route: it came from the address, from the field or from the
  // anonymous fallback.
  target.credentials.user = std::move(*user);
  target.credentials.password = std::move(password);
  target.path = std::move(path);

  // Tested on the decoded name, so "%20ann" is caught as well as a typed blank. The name is
  // refused instead of trimmed, and tabs and line breaks count as blanks too.
  if (trim(target.credentials.user) != target.credentials.user) {
    return std::unexpected(QuickconnectError{
        kQuickconnectTitle, "The user name starts or ends with a space. Check it and try again."});
  }
  // An empty password passes, since it may be asked for later. One made of blanks alone trims to
  // nothing, differs from the original and is refused.
  if (!target.credentials.password.empty() &&
      trim(target.credentials.password) != target.credentials.password) {
    return std::unexpected(QuickconnectError{
        kQuickconnectTitle, "The password starts or ends with a space. Check it and try again."});
  }
  return target;
}

// Keeps the first five digits and drops everything else: "21a2345" becomes "21234". The range is
// not looked at, so "99999" comes through and is refused later by quickconnect_parse.
std::string quickconnect_clean_port(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9' && digits.size() < 5) digits.push_back(c);
  }
  return digits;
}

void quickconnect_hide_address_password(QuickconnectFields& fields) {
  const auto span = address_password_span(fields.host);
  if (!span) return;
  // The user name sits between the authority's start and the colon before the password.
  const std::size_t authority_start =
      fields.host.find("://") == std::string::npos ? 0 : fields.host.find("://") + 3;
  const std::string_view user_text =
      std::string_view(fields.host).substr(authority_start, span->offset - 1 - authority_start);
  // Without a user name nothing is moved: the address and the password field both stay as they
  // are.
  if (core::percent_decode_lossy(user_text).empty()) return;
  // Has to come before the erase, which would invalidate the offsets. It is decoded because
  // quickconnect_parse takes the password field literally.
  fields.password = core::percent_decode_lossy(fields.host.substr(span->offset, span->length));
  // Drop ":" and the password; "user@host" keeps the user name in the address.
  fields.host.erase(span->offset - 1, span->length + 1);
}

// Works on a copy and puts in four stars whatever the length, so the result doesn't give the
// length away. An address without a password comes back unchanged.
std::string mask_address_password(std::string_view address) {
  std::string text(address);
  if (const auto span = address_password_span(address))
    text.replace(span->offset, span->length, "****");
  return text;
}

// An anonymous site shows "anonymous" even if another name is stored with it. The password takes
// no part in the label.
std::string recent_server_label(const core::Site& site) {
  const std::string_view user = site.credentials.logon_type == core::LogonType::Anonymous
                                    ? std::string_view("anonymous")
                                    : std::string_view(site.credentials.user);
  return fmt::format("{}://{}@{}", core::protocol_url_scheme(site.server.protocol), user,
                     core::gui_tab_address_text(site.server, true));
}

}  // namespace quillon::gui
