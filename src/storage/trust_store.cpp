/*
 * Remembers which certificates, host keys and insecure hosts have been accepted and whether FTP
 * session resumption works for a server. Accepted items live in two sets, one saved to disk and
 * one lasting for the run, each behind its own lock. Lookups answer from memory, and a change to
 * the saved set is written out straight away: host keys to known_hosts, the rest to an XML file.
 * The two locks are never held together, and the save functions take the saved one themselves, so
 * methods release it before calling them.
 */
#include "storage/trust_store.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <tuple>

#include "core/ascii.hpp"
#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "storage/detail/codec.hpp"
#include "storage/detail/log.hpp"
#include "storage/paths.hpp"
#include "storage/xml.hpp"

namespace quillon::storage {

namespace fs = std::filesystem;

namespace {

// The form of std::equal with both ends compares lengths too, so a certificate that is only the
// beginning of another does not match.
bool same_der(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Takes no lock itself; the caller must hold the one that guards the given lists.
bool has_insecure(const TrustLists& lists, std::string_view host, std::uint16_t port) {
  return std::any_of(
      lists.insecure_hosts.begin(), lists.insecure_hosts.end(),
      [&](const InsecureHost& h) { return h.port == port && core::ascii_iequals(h.host, host); });
}

// A leading plus sign is accepted, so "+22" gives 22. The limit is checked before narrowing, where
// 65536 would wrap to 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto n = core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

// A failed write is only logged. The change stays in memory and holds for the rest of the run.
void warn_on_failure(const std::expected<void, std::string>& result) {
  if (!result) detail::log_warning(detail::kLogCerts, result.error());
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives seconds in UTC, comparable with now_seconds; timegm is used because mktime would shift the
// result by the local time zone. The null check matters, since OpenSSL takes a null time to mean
// the current moment.
std::optional<std::int64_t> asn1_seconds(const ASN1_TIME* time) {
  if (time == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// Host elements of InsecureHosts and FtpSessionResumption: trimmed text and a valid port.
std::optional<std::pair<std::string, std::uint16_t>> read_host_element(const XmlElement& e) {
  std::string host = xml_element_text(e);
  if (host.empty()) return std::nullopt;
  const std::string* port_text = e.attribute("port");
  if (port_text == nullptr) return std::nullopt;
  auto port = parse_port(*port_text);
  if (!port) return std::nullopt;
  return std::pair{std::move(host), *port};
}

// Missing is kept apart from Failed because a known_hosts that does not exist yet is normal, while
// one that can't be read has to stop the load.
enum class TextRead { Ok, Missing, Failed };

TextRead read_text_file(const fs::path& path, std::string& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return TextRead::Missing;
  std::ifstream in(path, std::ios::binary);
  if (!in) return TextRead::Failed;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Turns away directories and other special files, which a stream may open without complaint.
  if (in.bad() || !S_ISREG(st.st_mode)) return TextRead::Failed;
  out = buffer.str();
  // The text is already in the output when this check fails, so callers may use it only after Ok.
  if (!core::is_valid_utf8(out)) return TextRead::Failed;
  return TextRead::Ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Certificates and helpers

std::pair<std::int64_t, std::int64_t> cert_validity_times(std::span<const std::uint8_t> der) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy. A result of
  // two zeros stands for unknown times, whether the certificate or one of its dates could not be
  // read.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return {0, 0};
  // Both pointers belong to the certificate, so the times have to be converted before X509_free.
  auto not_before = asn1_seconds(X509_get0_notBefore(cert));
  auto not_after = asn1_seconds(X509_get0_notAfter(cert));
  X509_free(cert);
  if (!not_before || !not_after) return {0, 0};
  return {*not_before, *not_after};
}

// Port and certificate bytes must match in every case; only the host has some room. An entry
// stored for host a with trust_sans also covers host b on the same port, provided the caller found
// that the certificate names b. Without that flag, b does not match.
bool cert_entry_matches(std::span<const TrustedCert> list, std::string_view host,
                        std::uint16_t port, std::span<const std::uint8_t> der, bool name_matches) {
  return std::any_of(list.begin(), list.end(), [&](const TrustedCert& c) {
    return c.port == port && same_der(c.data, der) &&
           (core::ascii_iequals(c.host, host) || (c.trust_sans && name_matches));
  });
}

// Writes one key per line in the form known_hosts_parse reads. Host "h" on port 22 stands alone,
// and on port 2222 it becomes "[h]:2222". A host containing a colon is bracketed even on port 22,
// so that its colons are not taken for a port.
std::string known_hosts_format(std::span<const KnownHostKey> keys) {
  std::string text;
  for (const auto& k : keys) {
    // A host standing alone must read back as one: not empty, and not starting as a comment,
    // a marker or a bracketed host does.
    const bool plain = k.port == 22 && k.host.find(':') == std::string::npos && !k.host.empty() &&
                       std::string_view("[#@|").find(k.host[0]) == std::string_view::npos;
    if (plain) {
      text += k.host;
    } else {
      text += "[" + k.host + "]:" + std::to_string(k.port);
    }
    text += ' ' + k.key_type + ' ' + k.key + '\n';
  }
  return text;
}

// Lines that can't be used are skipped one by one, so a bad line does not cost the others. That
// includes comments, lines starting with a marker and hashed hosts. Repeated entries are all kept
// in file order, which matters because check_host_key goes by the first one of a type.
std::vector<KnownHostKey> known_hosts_parse(std::string_view text) {
  std::vector<KnownHostKey> keys;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#' || line.front() == '@' || line.front() == '|') {
      continue;
    }
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Stops after host, type and key, so a comment at the end of the line is ignored.
    while (i < line.size() && fields.size() < 3) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      // The line's ends were trimmed of every kind of white space: so are the fields', so that
      // a key written back reads as the same key.
      const std::string_view field = core::trim_unicode_whitespace(line.substr(start, i - start));
      // A stretch made up only of other kinds of white space trims down to nothing and must not
      // count as a field.
      if (!field.empty()) fields.push_back(field);
    }
    if (fields.size() < 3) continue;
    // Of a comma-separated list only the first name is kept: "a,b" gives the host a.
    std::string_view hosts = fields[0].substr(0, fields[0].find(','));
    KnownHostKey key;
    if (hosts.starts_with('[')) {
      const std::string_view inner = hosts.substr(1);
      // Splits at the last "]:", so colons inside the brackets stay with the host: "[a:b]:2222"
      // gives host "a:b" and port 2222.
      const auto split = inner.rfind("]:");
      if (split == std::string_view::npos) continue;
      auto port = parse_port(inner.substr(split + 2));
      if (!port) continue;
      key.host = std::string(core::trim_unicode_whitespace(inner.substr(0, split)));
      key.port = *port;
    } else {
      key.host = std::string(core::trim_unicode_whitespace(hosts));
      key.port = 22;
    }
    key.key_type = std::string(fields[1]);
    key.key = std::string(fields[2]);
    keys.push_back(std::move(key));
  }
  return keys;
}

// ---------------------------------------------------------------------------------------------
// The store

TrustStore::TrustStore(core::OptionsPtr options, fs::path settings_dir)
    : options_(std::move(options)), settings_dir_(std::move(settings_dir)) {}

// The new store starts with empty lists; decisions saved earlier count only after
// trusted_certs_load has run.
std::shared_ptr<TrustStore> trust_store_new(core::OptionsPtr options) {
  return std::make_shared<TrustStore>(std::move(options), resolve_config_dir());
}

bool TrustStore::is_trusted(std::string_view host, std::uint16_t port,
                            std::span<const std::uint8_t> der, bool name_matches) const {
  {
    // A certificate accepted for this run takes the saved one's place until the run ends, as a
    // session host key does.
    std::lock_guard lock(session_lock_);
    // The session list has the last word for a host and port it knows. With certificate A saved
    // and B accepted for this run, B gives true and A gives false, without a look at the saved
    // list. Only when the session holds nothing for that host and port does the saved list decide.
    if (cert_entry_matches(session_.certificates, host, port, der, name_matches)) return true;
    if (std::ranges::any_of(session_.certificates, [&](const TrustedCert& c) {
          return c.port == port && core::ascii_iequals(c.host, host);
        })) {
      return false;
    }
  }
  std::lock_guard lock(saved_lock_);
  return cert_entry_matches(saved_.certificates, host, port, der, name_matches);
}

// Copies the certificate's bytes, so the caller's buffer may go afterwards. The validity times are
// worked out once here and stored beside it; they are 0 when they can't be read.
void TrustStore::trust(std::string_view host, std::uint16_t port, std::span<const std::uint8_t> der,
                       bool trust_sans, bool permanent) {
  const auto [activation, expiration] = cert_validity_times(der);
  TrustedCert cert{std::vector<std::uint8_t>(der.begin(), der.end()),
                   std::string(host),
                   activation,
                   expiration,
                   port,
                   trust_sans};
  // One certificate per host and port, as one key per host, port and type: the one trusted
  // before is no longer the server's, and a server showing it again is asked about.
  auto same_slot = [&](const TrustedCert& c) {
    return c.port == port && core::ascii_iequals(c.host, host);
  };
  if (permanent) {
    {
      std::lock_guard lock(saved_lock_);
      std::erase_if(saved_.certificates, same_slot);
      saved_.certificates.push_back(std::move(cert));
    }
    {
      std::lock_guard lock(session_lock_);
      // A session entry left behind would still win in is_trusted and make the certificate just
      // saved count as unknown.
      std::erase_if(session_.certificates, same_slot);
    }
    // Runs after both blocks have ended, because trusted_certs_save takes the saved lock itself.
    warn_on_failure(trusted_certs_save(*this));
  } else {
    std::lock_guard lock(session_lock_);
    std::erase_if(session_.certificates, same_slot);
    session_.certificates.push_back(std::move(cert));
  }
}

// An entry in either list is enough, so unlike for certificates the order of the two lookups does
// not affect the answer.
bool TrustStore::is_insecure_host(std::string_view host, std::uint16_t port) const {
  {
    std::lock_guard lock(saved_lock_);
    if (has_insecure(saved_, host, port)) return true;
  }
  std::lock_guard lock(session_lock_);
  return has_insecure(session_, host, port);
}

void TrustStore::add_insecure_host(std::string_view host, std::uint16_t port, bool permanent) {
  // A host already present in either list is left as it is, which avoids repeated entries and a
  // needless write.
  if (is_insecure_host(host, port)) return;
  {
    // The same flag picks the lock here and the list on the next line; the two choices must stay
    // in step.
    std::lock_guard lock(permanent ? saved_lock_ : session_lock_);
    (permanent ? saved_ : session_).insecure_hosts.push_back({std::string(host), port});
  }
  if (permanent) warn_on_failure(trusted_certs_save(*this));
}

// The first entry of the same host, port and key type settles the answer, with the session
// searched before the saved keys. A key accepted for this run therefore hides a saved one of its
// type.
HostKeyStatus TrustStore::check_host_key(std::string_view host, std::uint16_t port,
                                         std::string_view key_type, std::string_view key) const {
  bool other_type_known = false;
  auto look = [&](const TrustLists& lists) -> std::optional<HostKeyStatus> {
    for (const auto& k : lists.known_hosts) {
      if (k.port != port || !core::ascii_iequals(k.host, host)) continue;
      if (k.key_type == key_type)
        return k.key == key ? HostKeyStatus::Matches : HostKeyStatus::Differs;
      // Only noted for now, since a key of the right type may still follow in this list or in the
      // other one.
      other_type_known = true;
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(session_lock_);
    if (auto status = look(session_)) return *status;
  }
  {
    std::lock_guard lock(saved_lock_);
    if (auto status = look(saved_)) return *status;
  }
  // A host known only by another key type counts as changed, not as new. If only an ssh-rsa key is
  // stored and the server shows ssh-ed25519, the answer is Differs; NoKey is left for hosts with
  // no key at all on that port.
  return other_type_known ? HostKeyStatus::Differs : HostKeyStatus::NoKey;
}

void TrustStore::set_known_host(std::string_view host, std::uint16_t port,
                                std::string_view key_type, std::string_view key, bool permanent) {
  // The key type is part of the slot, so a host can hold one key per type, and replacing its
  // ssh-rsa key leaves an ssh-ed25519 one alone.
  auto same_slot = [&](const KnownHostKey& k) {
    return k.port == port && k.key_type == key_type && core::ascii_iequals(k.host, host);
  };
  KnownHostKey entry{std::string(host), std::string(key_type), std::string(key), port};
  if (permanent) {
    {
      std::lock_guard lock(saved_lock_);
      std::erase_if(saved_.known_hosts, same_slot);
      saved_.known_hosts.push_back(std::move(entry));
    }
    {
      std::lock_guard lock(session_lock_);
      // check_host_key searches the session first, so an old key left there would make the newly
      // saved one come out as Differs.
      std::erase_if(session_.known_hosts, same_slot);
    }
    warn_on_failure(known_hosts_save(*this));
  } else {
    std::lock_guard lock(session_lock_);
    std::erase_if(session_.known_hosts, same_slot);
    session_.known_hosts.push_back(std::move(entry));
  }
}

// Lists session types before saved ones. A type held in both appears twice, so don't take the
// length for the number of distinct types.
std::vector<std::string> TrustStore::known_key_types(std::string_view host,
                                                     std::uint16_t port) const {
  std::vector<std::string> types;
  auto collect = [&](const TrustLists& lists) {
    for (const auto& k : lists.known_hosts) {
      if (k.port == port && core::ascii_iequals(k.host, host)) types.push_back(k.key_type);
    }
  };
  {
    std::lock_guard lock(session_lock_);
    collect(session_);
  }
  std::lock_guard lock(saved_lock_);
  collect(saved_);
  return types;
}

// The map needs an exact key, so the host is lowered here just as set_ftp_resumption does when
// storing. No value means that nothing was recorded, which is different from a recorded false.
std::optional<bool> TrustStore::ftp_resumption(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(saved_lock_);
  auto it = saved_.ftp_resumption.find({core::ascii_lower(host), port});
  if (it == saved_.ftp_resumption.end()) return std::nullopt;
  return it->second;
}

void TrustStore::set_ftp_resumption(std::string_view host, std::uint16_t port, bool value) {
  bool changed = false;
  {
    std::lock_guard lock(saved_lock_);
    // try_emplace leaves an existing value alone, so the old one can still be compared before it
    // is overwritten. Setting true over a stored true gives no change and no write.
    auto [it, inserted] = saved_.ftp_resumption.try_emplace({core::ascii_lower(host), port}, value);
    changed = inserted || it->second != value;
    it->second = value;
  }
  if (changed) warn_on_failure(trusted_certs_save(*this));
}

// ---------------------------------------------------------------------------------------------
// Files

std::expected<void, std::string> trusted_certs_load(TrustStore& store) {
  const fs::path certs_path = store.trusted_certs_path();
  const fs::path hosts_path = store.known_hosts_path();
  auto root = xml_load_file(certs_path);
  if (!root) {
    // known_hosts is not read now, so it must not be replaced unread by a later save either.
    struct stat st {};
    if (::stat(hosts_path.c_str(), &st) == 0) note_unloadable_file(hosts_path);
    return std::unexpected(xml_file_error_into_string(std::move(root.error())));
  }
  const std::int64_t now = now_seconds();
  // Everything is collected here and moved into the store only after both files have been dealt
  // with, so a failed load leaves the store's earlier lists intact.
  TrustLists loaded;
  if (const XmlElement* certs = root->first_child("TrustedCerts")) {
    for (const XmlElement* e : certs->children_named("Certificate")) {
      auto data_text = xml_first_child_text(*e, "Data");
      if (!data_text) continue;
      auto der = detail::base64_decode(core::trim_unicode_whitespace(*data_text));
      if (!der) continue;
      TrustedCert cert;
      cert.data.assign(der->begin(), der->end());
      // The times are taken from the certificate itself; the ActivationTime and ExpirationTime
      // elements in the file are not read back.
      std::tie(cert.activation, cert.expiration) = cert_validity_times(cert.data);
      // Expired certificates are left out and so disappear from the file at the next save. An
      // expiration of 0 means unknown, not expired, and such an entry is kept.
      if (cert.expiration != 0 && cert.expiration < now) continue;
      cert.host = xml_first_child_text(*e, "Host").value_or(std::string());
      cert.port = static_cast<std::uint16_t>(xml_first_child_int(*e, "Port").value_or(0) & 0xFFFF);
      cert.trust_sans = xml_first_child_int(*e, "TrustSANs").value_or(0) != 0;
      loaded.certificates.push_back(std::move(cert));
    }
  }
  if (const XmlElement* hosts = root->first_child("InsecureHosts")) {
    for (const XmlElement* e : hosts->children_named("Host")) {
      if (auto host = read_host_element(*e)) {
        loaded.insecure_hosts.push_back({std::move(host->first), host->second});
      }
    }
  }
  if (const XmlElement* resumption = root->first_child("FtpSessionResumption")) {
    for (const XmlElement* e : resumption->children_named("Host")) {
      auto host = read_host_element(*e);
      if (!host) continue;
      const std::string* value = e->attribute("resumption");
      // For a repeated host and port the last element wins. A missing attribute or a value other
      // than "1" is taken as false.
      loaded.ftp_resumption.insert_or_assign(*host, value != nullptr && *value == "1");
    }
  }
  std::string text;
  switch (read_text_file(hosts_path, text)) {
    // Without the file the list of host keys is simply empty, and the load still succeeds.
    case TextRead::Missing:
      break;
    case TextRead::Failed:
      // Marks the file before giving up, for the same reason as above. The certificates read so
      // far are discarded along with the local lists.
      note_unloadable_file(hosts_path);
      return std::unexpected("Could not load " + hosts_path.string() +
                             ". Check that the file is readable and not damaged.");
    case TextRead::Ok:
      loaded.known_hosts = known_hosts_parse(text);
      break;
  }
  // The lock is needed only for this move, as reading and parsing touched nothing shared.
  std::lock_guard lock(store.saved_lock_);
  store.saved_ = std::move(loaded);
  return {};
}

// Rewrites the whole file from the saved lists; session entries never reach it. The lock is held
// until the file is written, so two saves can't overlap and a later one can't be overwritten by
// older content. Where kiosk mode forbids writing, this reports success.
std::expected<void, std::string> trusted_certs_save(TrustStore& store) {
  if (kiosk_blocks_writing(*store.options_)) return {};
  std::lock_guard lock(store.saved_lock_);
  XmlElement root = xml_new_root();
  XmlElement& certs = xml_child_element_or_insert(root, "TrustedCerts");
  for (const auto& c : store.saved_.certificates) {
    XmlElement& e = certs.append_child("Certificate");
    xml_append_text_child(e, "Data", detail::base64_encode(c.data));
    xml_append_text_child(e, "ActivationTime", std::to_string(c.activation));
    xml_append_text_child(e, "ExpirationTime", std::to_string(c.expiration));
    xml_append_text_child(e, "Host", c.host);
    xml_append_text_child(e, "Port", std::to_string(c.port));
    xml_append_text_child(e, "TrustSANs", c.trust_sans ? "1" : "0");
  }
  XmlElement& insecure = xml_child_element_or_insert(root, "InsecureHosts");
  for (const auto& h : store.saved_.insecure_hosts) {
    xml_append_text_child(insecure, "Host", h.host).set_attribute("port", std::to_string(h.port));
  }
  XmlElement& resumption = xml_child_element_or_insert(root, "FtpSessionResumption");
  for (const auto& [key, value] : store.saved_.ftp_resumption) {
    XmlElement& e = xml_append_text_child(resumption, "Host", key.first);
    e.set_attribute("port", std::to_string(key.second));
    e.set_attribute("resumption", value ? "1" : "0");
  }
  if (auto saved = xml_save_file(store.trusted_certs_path(), root); !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  return {};
}

std::expected<void, std::string> known_hosts_save(TrustStore& store) {
  if (kiosk_blocks_writing(*store.options_)) return {};
  std::string text;
  {
    std::lock_guard lock(store.saved_lock_);
    // The text is a complete snapshot, so the file can be written after the lock is released, and
    // lookups don't wait for the disk.
    text = known_hosts_format(store.saved_.known_hosts);
  }
  const fs::path path = store.known_hosts_path();
  if (!save_text_file(path, text)) return std::unexpected("Could not write " + path.string() + ".");
  return {};
}

// Returns a copy made under the lock, so the caller can go through it freely while the store
// changes. Certificates accepted only for this run are not included.
std::vector<TrustedCert> trust_store_list(const TrustStore& store) {
  std::lock_guard lock(store.saved_lock_);
  return store.saved_.certificates;
}

// Empties both sets in memory first, then writes the now empty lists over the two files. If the
// first write fails, its error is returned and known_hosts is not attempted, though memory is
// already cleared.
std::expected<void, std::string> trust_store_clear(TrustStore& store) {
  {
    std::lock_guard lock(store.saved_lock_);
    store.saved_ = TrustLists{};
  }
  {
    std::lock_guard lock(store.session_lock_);
    store.session_ = TrustLists{};
  }
  if (auto r = trusted_certs_save(store); !r) return r;
  return known_hosts_save(store);
}

}  // namespace quillon::storage
