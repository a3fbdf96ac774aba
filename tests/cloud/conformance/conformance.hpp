#pragma once
// The cloud conformance suite: the rules every cloud service keeps, proven over every service of
// the cloud table by one table of cases. Each service joins through an adapter (one file,
// adapter_<service>.cpp) that starts the service's fake, points a backend at it and says how the
// fake is made to answer in that service's own shape: a listing page, a name, a refused token, a
// create reply, a download. The suite runs one test per service and case, named
// "Conformance.<Service>/<Case>"; a case that cannot apply to a service is written into the
// adapter's registration with its reason, and a service left out is written into the suite's
// table with its reason (ConformanceTable checks that none is missing).
//
//   class ExampleAdapter final : public StoreAdapter { ... };
//   const bool kExample = register_adapter({
//       .service = "Example",
//       .protocol = core::kProtocolExample,
//       .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ExampleAdapter>(); },
//       .not_applicable = {{Case::CreateWithoutId, "folders are made by path; no id comes back"}},
//   });
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.hpp"
#include "core/protocol.hpp"
#include "core/server.hpp"
#include "engine/backend.hpp"
#include "engine/cloud/clock.hpp"
#include "support/fake_http_service.hpp"

namespace quillon::engine::cloud::conformance {

// The cases of the table. Every row also checks each of its log lines for the row's secrets.
enum class Case : std::uint8_t {
  PlainHttpAddress,      // refused (or asked about) before a byte goes out
  CyclingMarkers,        // markers A, B, A...: a failure with its sentence
  EndlessListing,        // a new marker on every page: a failure within a bound
  SlashInName,           // a folder named "a/b" never stands for a path
  DotDotName,            // a folder named ".." never stands for a path
  NamesDifferingInCase,  // the exact name wins; a name matching several is never guessed
  CreateWithoutId,       // a create reply without the new folder's id is a failure
  RenameOntoExisting,    // refused with "{name} already exists.", nothing replaced
  RenameOntoItself,      // succeeds without a request
  UnauthorizedTwice,     // one renewal, then a failure
  DownloadCutShort,      // never committed
  DownloadTooLong,       // never committed
  ResumeOntoOtherFile,   // a local file not left by this download is replaced whole, never appended
  SecretsRedirected,     // a sign-in's secret never follows a redirect to another origin
  OnlyHiddenChildren,    // a folder holding only names the listing drops is not empty (kinds.cpp)
  OtherKindAtName,       // an upload, mkdir or rename onto an item of the other kind fails
  RemoveOtherKind,       // a delete onto a folder and an rmdir onto a file fail, nothing removed
  UploadFailed,          // a failed upload ends with "Transfer failed"
  BusyServer,            // an operation the server stays busy for drops the connection
  TransferCompleted,     // a transfer that succeeds ends with one "Transfer complete" line
  EmptyReplyBody,        // a listing reply with no value in its body fails, never lists nothing
  SchemeInCapitals,      // an address whose scheme is typed in capitals reaches the same server
  UploadsIntoListedFolder,  // the session's listing answers each upload's look at its name
  BelowAFile,     // an upload or mkdir below a file's name fails, the file kept (kinds.cpp)
  PlainHttpHere,  // a plain form on this computer is asked about once; a no sends no credential
  ProxyPassword,  // a proxy taking its password in the clear is asked about before its first byte
  RefusedFolder,  // a folder the server will not make fails an upload once, said as the folder's
  CancelledOnTheLimit,  // a transfer cancelled while it waits on the speed limit ends at once
};
inline constexpr Case kAllCases[] = {
    Case::PlainHttpAddress,
    Case::CyclingMarkers,
    Case::EndlessListing,
    Case::SlashInName,
    Case::DotDotName,
    Case::NamesDifferingInCase,
    Case::CreateWithoutId,
    Case::RenameOntoExisting,
    Case::RenameOntoItself,
    Case::UnauthorizedTwice,
    Case::DownloadCutShort,
    Case::DownloadTooLong,
    Case::ResumeOntoOtherFile,
    Case::SecretsRedirected,
    Case::OnlyHiddenChildren,
    Case::OtherKindAtName,
    Case::RemoveOtherKind,
    Case::UploadFailed,
    Case::BusyServer,
    Case::TransferCompleted,
    Case::EmptyReplyBody,
    Case::SchemeInCapitals,
    Case::UploadsIntoListedFolder,
    Case::BelowAFile,
    Case::PlainHttpHere,
    Case::ProxyPassword,
    Case::RefusedFolder,
    Case::CancelledOnTheLimit,
};
std::string_view case_name(Case c);

// Why RefusedFolder does not apply to a service, in the words the services share.
inline constexpr std::string_view kNoFolderToMake =
    "folders are parts of the names the server keeps: an upload makes none";
inline constexpr std::string_view kServerMakesFolders =
    "the server makes an upload's missing folders with the file, in the upload's own request: "
    "their refusal is the upload's";

// A path of raw names from the root, as the fake holds them: {"a/b"} is the one folder whose
// name is "a/b".
using Segments = std::vector<std::string>;

// A plain-http address on a host that is not this computer.
struct PlainAddress {
  std::string host = "files.example.net";
  std::uint16_t port = 8080;
  std::string url = "http://files.example.net:8080";
};

// One page of a scripted listing: its entries (files of one byte, named) and the marker,
// cursor or token of the next page; none on the last page. A service that pages by offset or
// number reads `next` only as "more follows".
struct ScriptedPage {
  std::vector<std::string> names;
  std::optional<std::string> next;
  // The next page's position as a number, for a service whose server names one (the index its
  // next page starts at); set with `next`.
  std::uint64_t next_number = 0;
};
// The names of a page as a service sends them that takes a page short of `size` as the last:
// the page's names, and while another page follows, more of its own up to `size`.
std::vector<std::string> full_page(const ScriptedPage& page, std::size_t size);
// Gives the page each listing request of the scripted folder gets, in order; safe to call from
// the fake's threads.
using PageSource = std::function<ScriptedPage()>;

// Where a file's bytes are served from: the server, the method and the path's beginning.
struct ContentRoute {
  test::FakeHttpService* server = nullptr;
  std::string method = "GET";
  std::string prefix;
};

// What a row gives its adapter.
struct Lab {
  std::shared_ptr<ManualCloudClock> clock;
  std::filesystem::path scratch;  // a private folder of the row (key files, local copies)
  core::OptionsPtr options;
};

class Adapter {
 public:
  Adapter() { site.port = 0; }
  virtual ~Adapter() = default;

  // Where the row's clock starts (the stored tokens of the adapter are valid then).
  virtual std::chrono::system_clock::time_point clock_start() const {
    return std::chrono::system_clock::now();
  }
  // Starts the fakes and fills site, credentials, servers and secrets; nothing is sent yet.
  virtual void start(Lab& lab) = 0;
  virtual Backend& backend() = 0;

  // The items of the fake: a folder or a file under a folder of raw names.
  virtual void add_folder(const Segments& parent, const std::string& name) = 0;
  virtual void add_file(const Segments& folder, const std::string& name, std::string bytes) = 0;
  // The raw names the fake holds in a folder (none when the folder is missing).
  virtual std::vector<std::string> names_in(const Segments& folder) = 0;
  // The bytes of a file the fake holds; none when there is no such file.
  virtual std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) = 0;

  // Where the rows put their files (a bucket, a container, an album), and their folders; the
  // root by default.
  virtual Segments home() const { return {}; }
  virtual Segments folder_home() const { return home(); }

  // The hooks of the cases; an adapter writes those of the cases that apply to its service.
  // PlainHttpAddress: the site (or the service's hosts) point at this address.
  virtual void aim_at(const PlainAddress& address);
  // CyclingMarkers and EndlessListing: the folder whose listing is scripted, and the script.
  virtual Segments paged_folder() const { return home(); }
  virtual void serve_pages(PageSource source);
  // CreateWithoutId: the next folder creations answer as the service does on success, without
  // the new folder's id.
  virtual void answer_create_without_id();
  // UnauthorizedTwice: every request of the signed-in service is refused from now on as an
  // expired sign-in is; and how many renewals of the sign-in the fakes have seen so far.
  virtual void refuse_every_token();
  virtual std::size_t renewals();
  // DownloadCutShort and DownloadTooLong: where the file's bytes are served from.
  virtual ContentRoute content_route(const Segments& folder, const std::string& name);
  // RefusedFolder: from now on the server makes no folder in this one, refusing it with its
  // words, as where the account may not write.
  virtual void refuse_folders_in(const Segments& folder);
  // SchemeInCapitals: the scheme of every address the row names (the site's host by default)
  // written in capitals; false when none names a scheme.
  virtual bool spell_schemes_in_capitals();

  core::Server site;
  core::Credentials credentials;
  // Every server of the row: a rename onto itself sends nothing to any of them, and a busy row
  // has each of them answer that it is busy.
  std::vector<test::FakeHttpService*> servers;
  // What no log line of the row may hold (tokens, passwords, keys, session ids).
  std::vector<std::string> secrets;
};

struct AdapterEntry {
  std::string_view service;  // the rows' names: "<Service>/<Case>"
  core::Protocol protocol = core::kProtocolUnknown;
  std::function<std::unique_ptr<Adapter>()> make;
  // The protocol offers a plain-http form for the user's own server: it asks the
  // insecure-connection question before the first secret goes out, instead of refusing.
  bool plain_http_form = false;
  // The cases that cannot apply to the service, each with its reason.
  std::vector<std::pair<Case, std::string_view>> not_applicable{};
  // The cases the service still fails, each with its fault: their rows are registered disabled
  // ("Conformance.DISABLED_<Service>/<Case>"), so that every run counts them and
  // --gtest_also_run_disabled_tests shows the fault.
  std::vector<std::pair<Case, std::string_view>> open_faults{};
};

// Adds the service's rows to the suite (at static initialisation: `const bool kX =
// register_adapter({...});` in the adapter's file).
bool register_adapter(AdapterEntry entry);
const std::vector<AdapterEntry>& registered_adapters();

// A service of the cloud table without an adapter, and why.
struct LeftOut {
  core::Protocol protocol;
  std::string_view reason;
};
const std::vector<LeftOut>& left_out_services();

// A service whose rows run against a real server started on loopback, in the peer tests' binary
// (label peer), and that server.
struct PeerRows {
  core::Protocol protocol;
  std::string_view peer;
};
const std::vector<PeerRows>& peer_row_services();

// Writes the scheme of an address in capitals ("HTTP://..."); false when it names none.
bool capitalise_scheme(std::string& address);

// How many requests of `method` to exactly `path` the server has seen (a sign-in's renewals).
std::size_t requests_to(const test::FakeHttpService& server, std::string_view method,
                        std::string_view path);

}  // namespace quillon::engine::cloud::conformance
