#pragma once
// The rows of the protocol table and the builders the family files write them with. Each
// protocol id has exactly one row: its names, URL scheme, default port, fixed host and sign-in
// kinds, and for a storage service its descriptor (settings, labels, derive hook). The rows
// live in one file per family of protocols:
//   protocols_classic.cpp        the unknown row, FTP and its TLS forms, SFTP, HTTP(S), SMB
//   protocols_object_stores.cpp  S3 and the object stores, Azure, Swift, B2, Sia
//   protocols_consumer.cpp       the personal cloud drives and file hosts
//   protocols_self_hosted.cpp    WebDAV, HDFS, web and dataset pages, enterprise file services
// and descriptors.cpp puts them in id order for the lookups.
#include <span>
#include <string_view>
#include <vector>

#include "core/descriptors.hpp"
#include "core/protocol.hpp"

namespace quillon::core::detail {

using K = SiteFieldKind;
using L = LogonType;

struct Field {
  SiteField field;

  constexpr Field(K kind, std::string_view key, std::string_view label,
                  std::string_view default_value) {
    field.kind = kind;
    field.key = key;
    field.label = label;
    field.default_value = default_value;
  }
  template <typename T>
  constexpr Field with(T SiteField::*member, T value) const {
    Field copy = *this;
    copy.field.*member = value;
    return copy;
  }
  constexpr Field hint(std::string_view help) const { return with(&SiteField::help, help); }
  constexpr Field required() const { return with(&SiteField::required, true); }
  constexpr Field advanced() const { return with(&SiteField::advanced, true); }
  constexpr Field redirects_service() const { return with(&SiteField::redirects_service, true); }
  constexpr operator SiteField() const { return field; }
};

constexpr Field text(std::string_view key, std::string_view label, std::string_view def = {}) {
  return Field(K::Text, key, label, def);
}
constexpr Field secret(std::string_view key, std::string_view label) {
  return Field(K::Secret, key, label, {});
}
constexpr Field check(std::string_view key, std::string_view label, std::string_view def) {
  return Field(K::CheckBox, key, label, def);
}
constexpr Field number(std::string_view key, std::string_view label, std::string_view def) {
  return Field(K::Number, key, label, def);
}
constexpr Field choice(std::string_view key, std::string_view label, std::string_view def,
                       std::span<const SiteFieldChoice> choices, K kind = K::Choice) {
  Field f(kind, key, label, def);
  f.field.choices = choices;
  return f;
}
constexpr Field typed(std::string_view key, std::string_view label, std::string_view def,
                      std::span<const SiteFieldChoice> choices) {
  return choice(key, label, def, choices, K::ChoiceOrText);
}

inline std::vector<SiteFieldPair> no_pairs(std::string_view, std::string_view) { return {}; }

// Builds one ProtocolDescriptor of a service; the parts that differ from the plain case are
// added by chaining.
struct Service {
  ProtocolDescriptor d;

  constexpr explicit Service(std::string_view help, std::span<const SiteField> fields = {}) {
    d.help = help;
    d.fields = fields;
    d.derive_site_fields = no_pairs;
  }
  template <typename T, typename V>
  constexpr Service with(T ProtocolDescriptor::*member, V value) const {
    Service copy = *this;
    copy.d.*member = value;
    return copy;
  }
  using D = ProtocolDescriptor;
  constexpr Service api_host(std::string_view host) const { return with(&D::host, host); }
  constexpr Service port(std::uint16_t port) const { return with(&D::default_port, port); }
  constexpr Service logons(std::span<const LogonType> types) const {
    return with(&D::logon_types, types);
  }
  constexpr Service oauth() const { return with(&D::oauth, true); }
  constexpr Service built() const { return with(&D::built, true); }
  constexpr Service no_user() const { return with(&D::asks_user, false); }
  constexpr Service derive(DeriveSiteFieldsFn hook) const {
    return with(&D::derive_site_fields, hook);
  }
  constexpr Service host_label(std::string_view s) const { return with(&D::host_label, s); }
  constexpr Service user_label(std::string_view s) const { return with(&D::user_label, s); }
  constexpr Service pass_label(std::string_view s) const { return with(&D::pass_label, s); }
};

inline constexpr LogonType kLogonPassword[] = {L::Password};
inline constexpr LogonType kLogonPasswordAsk[] = {L::Password, L::Ask};
inline constexpr LogonType kLogonPasswordAskAnonymous[] = {L::Password, L::Ask, L::Anonymous};
inline constexpr LogonType kLogonAnonymousPasswordAsk[] = {L::Anonymous, L::Password, L::Ask};
inline constexpr LogonType kLogonAnonymous[] = {L::Anonymous};

// Texts several services share.
inline constexpr std::string_view kClientIdHint = "From the app you registered with the provider.";
inline constexpr std::string_view kPublicClientHint =
    "Leave empty for apps registered as public clients.";
inline constexpr std::string_view kModtimeLabel = "Use upload time as modification time";
inline constexpr std::string_view kModtimeHint =
    "Faster listings: skips the per-file request that reads the modified time stored by "
    "Quillon and rclone.";
inline constexpr std::string_view kCutoffMax5120Hint =
    "Files of this size or larger use multipart upload. At most 5120.";
inline constexpr std::string_view kTrashHardDeleteLabel =
    "Delete files permanently instead of moving them to the trash";
inline constexpr std::string_view kBucketDirectHint = "Optional. Open this bucket directly.";
inline constexpr std::string_view kUseTrashHint = "Off deletes permanently.";

// The names a protocol is known by.
struct ProtocolNames {
  std::string_view short_name;    // in lists
  std::string_view display_name;  // in the site editor and messages
  std::string_view scheme;        // of its URLs; empty for the unknown row
};

struct ProtocolRow {
  Protocol id = kProtocolUnknown;
  ProtocolNames names;
  std::string_view scheme_alias;  // a second scheme the URL parser takes ("webdav")
  std::uint16_t default_port = 443;
  std::string_view host;                   // fixed host; empty where the user enters it
  std::span<const LogonType> logon_types;  // in the order the site editor lists them
  ProtocolDescriptor descriptor;           // empty for protocols that are not services
};

// Builds one row; a storage service's port, host and sign-in kinds come from its descriptor.
struct Row {
  ProtocolRow r;

  constexpr Row(Protocol id, ProtocolNames names, std::uint16_t port,
                std::span<const LogonType> logons) {
    r.id = id;
    r.names = names;
    r.default_port = port;
    r.logon_types = logons;
    r.descriptor.derive_site_fields = no_pairs;
  }
  constexpr Row(Protocol id, ProtocolNames names, const Service& service) {
    const ProtocolDescriptor& d = service.d;
    r.id = id;
    r.names = names;
    r.default_port = d.default_port.value_or(443);
    r.host = d.host;
    r.logon_types = !d.logon_types.empty() ? d.logon_types
                    : d.oauth              ? std::span<const LogonType>(kLogonPassword)
                                           : std::span<const LogonType>(kLogonPasswordAsk);
    r.descriptor = d;
  }
  // A host the protocol always reaches that its descriptor does not name.
  constexpr Row fixed_host(std::string_view host) const {
    Row copy = *this;
    copy.r.host = host;
    return copy;
  }
  constexpr Row alias(std::string_view scheme) const {
    Row copy = *this;
    copy.r.scheme_alias = scheme;
    return copy;
  }
  constexpr operator ProtocolRow() const { return r; }
};

// A protocol that is not a storage service: no descriptor.
constexpr Row row(Protocol id, ProtocolNames names, std::uint16_t port,
                  std::span<const LogonType> logons) {
  return Row(id, names, port, logons);
}
constexpr Row row(Protocol id, ProtocolNames names, const Service& service) {
  return Row(id, names, service);
}

// The rows of each family, in id order within the family.
std::span<const ProtocolRow> classic_protocol_rows();
std::span<const ProtocolRow> object_store_rows();
std::span<const ProtocolRow> consumer_cloud_rows();
std::span<const ProtocolRow> self_hosted_rows();

// Every row of every family, family after family; a test holds them to one row per id.
std::span<const ProtocolRow* const> protocol_rows();
// The row of an id; the unknown row for an id outside -1..63.
const ProtocolRow& protocol_row(Protocol protocol);

}  // namespace quillon::core::detail
