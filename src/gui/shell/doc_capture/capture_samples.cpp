// The scenes' actions on the window and the sample sites and questions they show.
#include <fmt/format.h>

#include <chrono>

#include "core/local_path.hpp"
#include "core/options.hpp"
#include "core/protocol.hpp"
#include "gui/app_command.hpp"
#include "gui/file_list/pane_parts.hpp"
#include "gui/panes/remote/remote_commands.hpp"
#include "gui/shell/doc_capture/doc_capture.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/state/dialog.hpp"
#include "gui/state/documents.hpp"
#include "gui/state/services.hpp"
#include "gui/state/workspace.hpp"
#include "storage/sites.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSampleFtpHost = "ftp.example.com";
constexpr std::string_view kSampleWebHost = "www.example.com";

bool oauth_service(core::Protocol protocol) {
  return protocol == core::kProtocolGcs || protocol == core::kProtocolGoogleDrive ||
         protocol == core::kProtocolDropbox || protocol == core::kProtocolOneDrive ||
         protocol == core::kProtocolBox;
}

std::uint16_t sample_port(core::Protocol protocol) {
  switch (protocol) {
    case core::kProtocolSftp:
      return 22;
    case core::kProtocolHttp:
      return 80;
    case core::kProtocolFtps:
      return 990;
    case core::kProtocolFtpes:
    case core::kProtocolInsecureFtp:
    case core::kProtocolFtp:
      return 21;
    default: {
      const std::uint16_t port = core::protocol_default_port(protocol);
      return port != 0 ? port : 443;
    }
  }
}

storage::SiteNode site_node(core::Site site) { return storage::SiteNode{std::move(site)}; }

core::FileTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

core::Site doc_capture_sample_site(std::string_view name, core::Protocol protocol,
                                   std::optional<std::string> host, std::optional<std::string> user,
                                   const std::vector<std::pair<std::string, std::string>>& extra) {
  core::Site site;
  site.name = std::string(name);
  site.server.protocol = protocol;
  site.server.host = host ? std::move(*host) : std::string(core::protocol_default_host(protocol));
  site.server.port = sample_port(protocol);
  for (const auto& [key, value] : extra) core::server_set_extra_setting(site.server, key, value);
  core::LogonType logon = core::LogonType::Password;
  if (!oauth_service(protocol)) {
    for (const core::LogonType type : core::protocol_logon_types(protocol)) {
      if (type == core::LogonType::Anonymous && user) continue;
      logon = type;
      break;
    }
  }
  core::credentials_set_logon_type(site.credentials, logon);
  if (user) site.credentials.user = std::move(*user);
  return site;
}

std::vector<storage::SiteNode> doc_capture_sample_tree() {
  using core::Protocol;
  const auto sample = [](std::string_view name, Protocol protocol, std::optional<std::string> host,
                         std::optional<std::string> user,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
    return site_node(
        doc_capture_sample_site(name, protocol, std::move(host), std::move(user), extra));
  };
  storage::SiteFolder servers{"Servers", true, {}};
  servers.children.push_back(
      sample("Company FTP", core::kProtocolFtpes, std::string(kSampleFtpHost), "alice"));
  servers.children.push_back(
      sample("Web server (SFTP)", core::kProtocolSftp, std::string(kSampleWebHost), "deploy"));
  storage::SiteFolder cloud{"Cloud storage", true, {}};
  cloud.children.push_back(
      sample("Nextcloud (WebDAV)", core::kProtocolWebDavs, "cloud.example.com", "alice",
             {{"vendor", "nextcloud"}, {"path", "/remote.php/dav/files/alice"}}));
  cloud.children.push_back(sample("Amazon S3", core::kProtocolS3, "s3.amazonaws.com",
                                  "AKIAIOSFODNN7EXAMPLE",
                                  {{"provider", "AWS"}, {"region", "eu-west-2"}}));
  cloud.children.push_back(sample("Cloudflare R2", core::kProtocolS3,
                                  "<account-id>.r2.cloudflarestorage.com", "<access-key-id>",
                                  {{"provider", "Cloudflare"}, {"region", "auto"}}));
  cloud.children.push_back(sample("Backblaze B2", core::kProtocolB2, std::nullopt, "<key-id>"));
  cloud.children.push_back(
      sample("Azure Blob", core::kProtocolAzureBlob, std::nullopt, "<storage-account>"));
  cloud.children.push_back(sample("Azure Files", core::kProtocolAzureFiles, std::nullopt,
                                  "<storage-account>", {{"share_name", "team-share"}}));
  cloud.children.push_back(sample("OpenStack Swift", core::kProtocolSwift,
                                  "auth.cloud.example.com/v3", "alice",
                                  {{"provider", "ovh"},
                                   {"tenant", "<tenant-number>"},
                                   {"domain", "Default"},
                                   {"region", "UK1"}}));
  cloud.children.push_back(sample("Google Cloud Storage", core::kProtocolGcs, std::nullopt,
                                  std::nullopt,
                                  {{"project_number", "<project-number>"},
                                   {"client_id", "<client-id>.apps.googleusercontent.com"}}));
  cloud.children.push_back(sample("Google Drive", core::kProtocolGoogleDrive, std::nullopt,
                                  std::nullopt,
                                  {{"client_id", "<client-id>.apps.googleusercontent.com"}}));
  cloud.children.push_back(sample("Dropbox", core::kProtocolDropbox, std::nullopt, std::nullopt,
                                  {{"client_id", "<app-key>"}}));
  cloud.children.push_back(sample("OneDrive", core::kProtocolOneDrive, std::nullopt, std::nullopt,
                                  {{"client_id", "00000000-0000-0000-0000-000000000000"}}));
  cloud.children.push_back(
      sample("Box", core::kProtocolBox, std::nullopt, std::nullopt,
             {{"client_id", "<client-id>"}, {"client_secret", "<client-secret>"}}));
  std::vector<storage::SiteNode> tree;
  tree.push_back(storage::SiteNode{std::move(servers)});
  tree.push_back(storage::SiteNode{std::move(cloud)});
  return tree;
}

engine::FileExistsPrompt doc_capture_file_exists_sample() {
  const core::FileTime now = now_utc();
  engine::FileExistsPrompt prompt;
  prompt.download = true;
  prompt.local_path = (core::local_home_dir() / "Downloads" / "report.pdf").string();
  prompt.local_size = 482133;
  prompt.local_time = now - std::chrono::hours(72);
  prompt.remote_dir = core::server_path_parse("/shared/reports", core::ServerType::Unix)
                          .value_or(core::ServerPath{});
  prompt.remote_name = "report.pdf";
  prompt.remote_size = 501920;
  prompt.remote_time = now - std::chrono::hours(2);
  return prompt;
}

engine::CertificatePrompt doc_capture_certificate_sample() {
  const auto today = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  engine::CertificatePrompt prompt;
  engine::TlsDetails& tls = prompt.details;
  tls.host = std::string(kSampleFtpHost);
  tls.port = 21;
  tls.protocol = "TLS 1.3";
  tls.key_exchange = "X25519";
  tls.cipher = "TLS13_AES_256_GCM_SHA384";
  tls.mac = "AEAD";
  engine::CertificateInfo cert;
  cert.subject = {{"commonName", std::string(kSampleFtpHost)},
                  {"organizationName", "Example Ltd"},
                  {"countryName", "GB"}};
  cert.issuer = {{"commonName", "Example Issuing CA"},
                 {"organizationName", "Example Trust Services"},
                 {"countryName", "GB"}};
  cert.other_names = {std::string(kSampleFtpHost), "www." + std::string(kSampleFtpHost)};
  cert.serial = "04:a3:7c:19:e2:5b";
  cert.signature_algorithm = "sha256WithRSAEncryption";
  cert.key_algorithm = "RSA";
  cert.key_bits = 2048;
  cert.not_before = today - std::chrono::days(30);
  cert.not_after = today + std::chrono::days(335);
  cert.sha1 =
      "3F:9A:C2:71\xE2\x80\xA6"
      "D4";
  cert.sha256 =
      "8B:12:E0:5C:7F:A9\xE2\x80\xA6"
      "6E";
  tls.certificates.push_back(std::move(cert));
  return prompt;
}

engine::HostKeyPrompt doc_capture_host_key_sample() {
  engine::HostKeyPrompt prompt;
  prompt.host = std::string(kSampleWebHost);
  prompt.port = 22;
  prompt.key_type = "ssh-ed25519 255";
  prompt.sha256_fingerprint = "SHA256:oV8Hk0zqf3Xb2uJ9wL6cTnE1sQyR4aPdG7mKiZ5vBlM";
  prompt.md5_fingerprint = "MD5:6c:1e:9a:f4:02:b7:58:3d:e1:90:ac:47:2f:d8:65:0b";
  return prompt;
}

AppCommand doc_capture_quick_connect(QuickconnectFields& fields, const std::string& host) {
  fields.host = host;
  fields.user.clear();
  return AppCommand::plain(AppCommandKind::Quickconnect);
}

AppCommand doc_capture_after_insecure_ftp(AppServices& services, DialogStack& dialogs,
                                          const std::string& host) {
  dialogs.clear();
  // The exception is for the server the bar reached: its host and the port its text gives.
  std::string name = host;
  std::uint16_t port = 21;
  if (const auto target = quickconnect_parse(QuickconnectFields{host})) {
    name = target->server.host;
    port = target->server.port;
  }
  if (services.trust_store) services.trust_store->add_insecure_host(name, port, true);
  return AppCommand::plain(AppCommandKind::Disconnect);
}

bool doc_capture_tab_idle(const Workspace& workspace) {
  if (workspace.tabs.empty()) return false;
  const ConnectionTab& tab = gui_active_tab(workspace);
  return tab.site.has_value() && !tab.busy() && tab.state != TabConnectionState::Connecting;
}

void doc_capture_queue_sample_downloads(const PaneParts& pane) {
  queue::queue_set_processing(pane.workspace.queue, false);
  if (pane.workspace.tabs.empty()) return;
  const ConnectionTab& tab = gui_active_tab(pane.workspace);
  if (!tab.remote_listing) return;
  std::vector<engine::DirEntry> files;
  for (const engine::DirEntry& entry : tab.remote_listing->entries) {
    if (entry.is_dir) continue;
    files.push_back(entry);
    if (files.size() == 4) break;
  }
  remote_queue_download(pane, tab.remote_listing->path, files, tab.local_dir, false, false);
}

void doc_capture_open_site_by_name(const UserDocuments& documents, core::Options& options,
                                   DialogStack& dialogs, std::string_view name) {
  const storage::SiteTrees& trees = documents.sites;
  std::vector<const core::Site*> sites = storage::sites_flatten(trees.own_sites);
  for (const core::Site* site : storage::sites_flatten(trees.predefined_sites)) {
    sites.push_back(site);
  }
  for (const core::Site* site : sites) {
    if (site->name != name) continue;
    core::options_set_string(options, core::OptionId::SitemanagerLastSelected, site->site_path);
    break;
  }
  gui_open_site_manager(documents, options, dialogs, std::nullopt);
}

}  // namespace quillon::gui
