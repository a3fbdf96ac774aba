// DOI-addressed datasets: the DOI as typed, the handle lookup, the choice of repository, Link
// headers, record ids, folders listed from the one file list, and downloads with resume,
// against a resolver and repositories written from their documented replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend_test.hpp"
#include "core/protocol.hpp"
#include "engine/cloud/doi/backend.hpp"
#include "engine/cloud/doi/repository.hpp"
#include "engine/cloud/services.hpp"
#include "engine/factory.hpp"
#include "support/fake_doi.hpp"
#include "support/partial_download.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::cloud::testing {
namespace {

using namespace doi;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

// Plain string functions are checked here, with no server involved; the connect tests further down
// rely on the same functions when they build their requests.
TEST(DoiParts, TheDoiIsTakenFromWhatTheUserTyped) {
  // Blanks around the text go, and so do the slashes after a lower-case "doi:". "DOI:" in capitals
  // isn't taken as the prefix and stays in the result. For doi.org and dx.doi.org the path is
  // taken and percent-decoded, so "10.1234%2Fabc" gives "10.1234/abc", while an address on another
  // host comes back whole. When nothing is left the result is empty, which connect later answers
  // with a request to enter a DOI.
  const std::pair<const char*, const char*> cases[] = {
      {" 10.1234/abc ", "10.1234/abc"},
      {"doi:/10.1234/abc", "10.1234/abc"},
      {"doi://10.1234/abc", "10.1234/abc"},
      {"doi:", ""},
      {"DOI:10.1234/abc", "DOI:10.1234/abc"},
      {"https://doi.org/10.1234/abc", "10.1234/abc"},
      {"https://dx.doi.org/10.1234%2Fabc", "10.1234/abc"},
      {"https://doi.org/", ""},
      {"https://example.org/10.1234/abc", "https://example.org/10.1234/abc"},
  };
  for (const auto& [typed, doi] : cases) EXPECT_EQ(doi_normalize(typed), doi) << typed;

  // Blanks and trailing slashes are cut before the test for emptiness, so "///" counts as unset
  // and gives the default. The cut also lets the handle URL be made by adding "/handles/" without
  // doubling a slash.
  EXPECT_EQ(doi_resolver_address("   "), kDefaultResolverApi);
  EXPECT_EQ(doi_resolver_address("///"), kDefaultResolverApi);
  EXPECT_EQ(doi_resolver_address(" http://127.0.0.1:9/api/// "), "http://127.0.0.1:9/api");
  EXPECT_EQ(doi_handle_url("https://doi.org/api", "10.5281/zenodo.1"),
            "https://doi.org/api/handles/10.5281/zenodo.1?index=1");
  // A scheme other than http(s), or none at all, gives no URL instead of a guessed one. Connect
  // turns that into its line about the resolver address.
  EXPECT_EQ(doi_handle_url("ftp://doi.org/api", "10.1/x"), std::nullopt);
  EXPECT_EQ(doi_handle_url("doi.org/api", "10.1/x"), std::nullopt);
}

TEST(DoiParts, TheLandingPageIsTheFirstUsableUrlValue) {
  // The first three values fail on one point apiece: the type, the data format, and a scheme that
  // is no web address. The fourth passes all three, and the fifth would pass too, so the result
  // also shows that the order of the reply decides.
  const json reply = json::parse(R"({"responseCode":1,"values":[
    {"type":"EMAIL","data":{"format":"string","value":"https://a.example/mail"}},
    {"type":"URL","data":{"format":"admin","value":"https://a.example/admin"}},
    {"type":"URL","data":{"format":"string","value":"mailto:x@y"}},
    {"type":"URL","data":{"format":"string","value":"https://zenodo.org/records/7"}},
    {"type":"URL","data":{"format":"string","value":"https://b.example/later"}}]})");
  EXPECT_EQ(doi_find_landing_url(reply), "https://zenodo.org/records/7");
  // A "values" that is an object, or is missing, means no landing page and must not throw, since
  // the reply comes from a server.
  EXPECT_EQ(doi_find_landing_url(json::parse(R"({"values":{}})")), std::nullopt);
  EXPECT_EQ(doi_find_landing_url(json::parse(R"({"responseCode":1})")), std::nullopt);
}

TEST(DoiParts, RepositoriesAreChosenByProviderHostAndQuery) {
  struct Case {
    const char* landing;
    const char* provider;
    Repository repository;
  };
  // The host must be zenodo.org or lie below it, so "notzenodo.org" and "zenodo.org.example" fall
  // through to Invenio, the choice when nothing else fits. A persistentId marks a Dataverse page
  // unless its value is empty. A known provider wins over the address, as with "dataverse" on
  // zenodo.org, but "Zenodo" with a capital isn't known and leaves the choice to the address.
  const Case cases[] = {
      {"https://zenodo.org/records/1", "", Repository::Zenodo},
      {"https://sandbox.zenodo.org/records/1", "", Repository::Zenodo},
      {"https://notzenodo.org/records/1", "", Repository::Invenio},
      {"https://zenodo.org.example/records/1", "", Repository::Invenio},
      {"https://dataverse.harvard.edu/dataset.xhtml", "", Repository::Dataverse},
      {"https://data.example/x?persistentId=doi:10.1/A", "", Repository::Dataverse},
      {"https://data.example/x?persistentId=", "", Repository::Invenio},
      {"https://zenodo.org/records/1", " zenodo", Repository::Zenodo},
      {"https://data.example/records/1", "Zenodo", Repository::Invenio},
      {"https://data.example/records/1", "zenodo", Repository::Zenodo},
      {"https://zenodo.org/records/1", "dataverse", Repository::Dataverse},
      {"https://zenodo.org/records/1", "invenio", Repository::Invenio},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doi_choose_repository(c.landing, c.provider), c.repository)
        << c.landing << " / " << c.provider;
  }
  // The host loses its port and is lower-cased, so an address typed in mixed case compares equal
  // to the known names.
  EXPECT_EQ(doi_landing_host("https://Data.Example:8443/x"), "data.example");
}

TEST(DoiParts, LinkHeadersAreReadLinkByLink) {
  struct Case {
    const char* value;
    std::optional<std::string> linkset;
  };
  // A link counts when its rel is linkset and its type is application/linkset+json; the second
  // case has the rel but the wrong type. Parameter names match in either case and may have blanks
  // around the equals sign. In the fourth case rel is given twice and the later one holds. A
  // target without angle brackets, or with nothing between them, is no target.
  const Case cases[] = {
      {R"(<https://r.example/api/records/1>; rel="linkset"; type="application/linkset+json")",
       "https://r.example/api/records/1"},
      {R"(<https://r.example/a>; rel=linkset; type="application/json")", std::nullopt},
      {R"(<https://r.example/a>; rel="cite-as", </ls>; REL = "linkset" ; Type="application/linkset+json")",
       "/ls"},
      {R"(<a>; rel="item"; rel="linkset"; type="application/linkset+json")", "a"},
      {R"(https://r.example/a; rel="linkset"; type="application/linkset+json")", std::nullopt},
      {R"(<>; rel="linkset"; type="application/linkset+json")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto links = doi_parse_link_header(c.value);
    // A header that was read but holds no usable link differs from one that could not be read: the
    // list must be there even for the empty header, and only the lookup of the target comes back
    // empty.
    ASSERT_TRUE(links) << c.value;
    EXPECT_EQ(doi_linkset_target(*links), c.linkset) << c.value;
  }
  // Doubled quotes are stripped down to the value, parameters such as title are dropped even with
  // a second equals sign in them, and a link without a rel stays in the list with an empty one.
  EXPECT_THAT(*doi_parse_link_header(R"( <x> ; rel = ""a"" ; title=b=c ,<y>)"),
              ElementsAre(HeaderLink{"x", "a", ""}, HeaderLink{"y", "", ""}));
  // Malformed text isn't refused. The address is left empty, and the unclosed quote doesn't
  // swallow the semicolon, so the rel=b after it is still read.
  EXPECT_THAT(*doi_parse_link_header("<x>y rel=\"a>; rel=b"), ElementsAre(HeaderLink{"", "b", ""}));
  // A control byte or a byte outside ASCII rejects the whole header, although the link in front of
  // it is well formed.
  EXPECT_EQ(doi_parse_link_header("<x>; rel=\"linkset\"\x01"), std::nullopt);
  EXPECT_EQ(doi_parse_link_header("<x>; title=\"caf\xC3\xA9\""), std::nullopt);
}

TEST(DoiParts, RecordIdsFromTheDoiAndThePath) {
  // What follows "10.5281/zenodo." must be digits to the end, because the id is put into the path
  // of an API request. Slashes, a query or an escaped slash would change which address is asked.
  // The prefix is matched by case, so "10.5281/Zenodo.5" has no id.
  const std::pair<const char*, std::optional<std::string>> zenodo[] = {
      {"10.5281/zenodo.1234567", "1234567"},
      {"10.5281/zenodo.", std::nullopt},
      {"10.5281/zenodo.12/../../admin", std::nullopt},
      {"10.5281/zenodo.12?x=1", std::nullopt},
      {"10.5281/zenodo.12%2F..", std::nullopt},
      {"10.1234/figshare.5", std::nullopt},
      {"10.5281/Zenodo.5", std::nullopt},
  };
  for (const auto& [text, id] : zenodo) EXPECT_EQ(doi_zenodo_record_id(text), id) << text;
  // Only an id of the repository's form: one word, nothing that climbs or names a query.
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"/records/abc-123", "abc-123"},     {"/record/7", "7"},
      {"/uploads/records/a_B-9", "a_B-9"}, {"/uploads/records/x/y", std::nullopt},
      {"/records/..", std::nullopt},       {"/records/7/../../admin", std::nullopt},
      {"/records/7%2F..", std::nullopt},   {"/records/7?x=1", std::nullopt},
      {"/records/", std::nullopt},         {"/datasets/7", std::nullopt},
  };
  // The id must be the last part of the path after "record" or "records", with "uploads" allowed
  // in front. "/uploads/records/x/y" has one part too many and gives none.
  for (const auto& [text, id] : paths) EXPECT_EQ(doi_path_record_id(text), id) << text;
  // A target that starts with a slash keeps the scheme, host and port of the page and drops its
  // path and query. A Link header may carry such a target.
  EXPECT_EQ(doi_resolve_against("https://r.example:8/landing/x?q=1", "/api/records/7"),
            "https://r.example:8/api/records/7");
  // The persistentId is decoded and then encoded again: ":" becomes %3A, "/" becomes %2F, and the
  // %2B in the address stays %2B instead of turning into %252B.
  EXPECT_EQ(doi_dataverse_api_url("https://dv.example/dataset.xhtml?persistentId=doi:10.1/A%2BB"),
            "https://dv.example/api/datasets/:persistentId/?persistentId=doi%3A10.1%2FA%2BB");
  // Without a persistentId the URL is still built, with an empty value.
  EXPECT_EQ(doi_dataverse_api_url("https://dv.example/dataset.xhtml"),
            "https://dv.example/api/datasets/:persistentId/?persistentId=");
}

// The size is 1 unless a test cares about it, the modified time is left out, and the download
// address is the same for all files because listings don't look at it.
DoiFile file_at(std::vector<std::string> path, std::optional<std::uint64_t> size = 1) {
  return DoiFile{size, std::move(path), "https://r.example/x", std::nullopt};
}

TEST(DoiParts, FoldersAreListedFromTheFileList) {
  // The name "a" is both a folder, through "a/b/c.txt" and "a/d.txt", and a file of its own, and
  // the listing has to keep the two apart.
  const std::vector<DoiFile> files = {
      file_at({"a", "b", "c.txt"}), file_at({"a", "d.txt"}, 4), file_at({"x", "1"}),
      file_at({"x", "2"}),          file_at({"top.csv"}),       file_at({"a"}),
  };
  const auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back((entry.is_dir ? "d " : "f ") + entry.name);
    return out;
  };
  // Folders come first in the order they first appear, then the files in list order. Two files lie
  // below "a" and two below "x", yet either folder is listed once.
  EXPECT_THAT(names(*doi_folder_entries(files, {})), ElementsAre("d a", "d x", "f top.csv", "f a"));
  const auto in_a = doi_folder_entries(files, {"a"});
  EXPECT_THAT(names(*in_a), ElementsAre("d b", "f d.txt"));
  EXPECT_EQ((*in_a)[1].size, 4u);
  // A folder is derived from the paths of its files, so there is no listed size to give for it.
  EXPECT_FALSE((*in_a)[0].size);
  // No result means that the folder doesn't exist: the path is that of a file, or differs in case.
  // The root of an empty dataset does exist, so it gives an empty list instead.
  EXPECT_EQ(doi_folder_entries(files, {"top.csv"}), std::nullopt);
  EXPECT_EQ(doi_folder_entries(files, {"A"}), std::nullopt);
  EXPECT_THAT(*doi_folder_entries({}, {}), ::testing::IsEmpty());
}

// The resolver, the landing pages and the repository API are all played by one local server, so a
// single record of requests shows the whole course of a connect in order.
class DoiServiceTest : public BackendTest<DoiBackend> {
 protected:
  DoiServiceTest() {
    site_.protocol = core::kProtocolDoi;
    set("doi_resolver_api_url", service_.url("/api/"));
    credentials_.logon_type = core::LogonType::Anonymous;
  }
  // A dataset whose DOI resolves to the landing page `landing` (a path on the fake).
  void dataset_at(const std::string& doi, const std::string& landing) {
    set("doi", doi);
    repo_.publish(doi, service_.url(landing));
  }
  // The targets include the query, in the order they were sent, so a test can tell an extra
  // request from a missing one.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) out.push_back(request.target);
    return out;
  }
  // Lines read once are kept in seen_, so a line can be asked for after other checks have read the
  // log. A match may therefore come from any earlier step of the same test.
  bool logged(std::string_view text) {
    for (auto& line : log_texts()) seen_.push_back(std::move(line));
    return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
  }

  // Must stay declared before repo_, which is constructed from it.
  FakeHttpService service_;
  test::FakeDoi repo_{service_};
  test::TempDir local_;
  std::vector<std::string> seen_;
};

TEST_F(DoiServiceTest, TheProtocolBuildsTheBackend) {
  register_cloud_services();
  // The temporary from make_backend lives until the end of the statement, so the pointer is
  // compared here and not kept.
  EXPECT_NE(dynamic_cast<DoiBackend*>(make_backend(core::kProtocolDoi).get()), nullptr);
}

TEST_F(DoiServiceTest, ZenodoRecordsAreFoundThroughTheDoi) {
  dataset_at("10.5281/zenodo.1234567", "/landing/records/1234567");
  set("provider", "zenodo");
  // The four entries cover a key with a folder, a file without a time, a key that climbs out of
  // the dataset, and a file without a size.
  repo_.record("1234567", json::parse(R"([
    {"key":"data/a.csv","size":3,"updated":"2024-01-02T03:04:05.678+00:00"},
    {"key":"readme.txt","size":5},
    {"key":"../evil","size":1},
    {"key":"data/b.csv"}])"));
  ASSERT_EQ(connect(), CommandResult::Ok);
  // The record number comes from the DOI, so the landing page itself isn't fetched: handle,
  // record, files.
  EXPECT_THAT(paths(), ElementsAre("/api/handles/10.5281/zenodo.1234567?index=1",
                                   "/api/records/1234567", "/api/records/1234567/files"));
  EXPECT_TRUE(logged("Looking up DOI 10.5281/zenodo.1234567\u2026"));
  // The count includes "../evil". That entry is left out when a folder is listed, not when the
  // file list is read, which is why the root's listing reports it as skipped.
  EXPECT_TRUE(logged("Connected, the dataset has 4 files"));
  ASSERT_EQ(backend_.files().size(), 4u);
  EXPECT_EQ(backend_.files()[0].path, (std::vector<std::string>{"data", "a.csv"}));
  EXPECT_TRUE(backend_.files()[0].modified);

  auto root = list(unix_path({}));
  ASSERT_TRUE(root);
  EXPECT_THAT(entry_names(*root), ElementsAre("d data", "f readme.txt"));
  EXPECT_TRUE(logged("Skipped 1 entry whose names cannot be used, such as \"..\"."));
  auto data = list(unix_path({}), "data");
  ASSERT_TRUE(data);
  EXPECT_THAT(entry_names(*data), ElementsAre("f a.csv", "f b.csv"));
  // The reply has milliseconds (05.678), but the entry's time is marked as exact to the second.
  EXPECT_EQ(data->entries[0].mtime_precision, kTimePrecisionSecond);
  EXPECT_EQ(backend_.home_path(), unix_path({"data"}));
  EXPECT_TRUE(logged("Listed /data"));
  // A failed listing must leave the home path where the last successful one put it, at /data.
  EXPECT_FALSE(list(unix_path({}), "missing"));
  EXPECT_TRUE(logged("Folder /missing not found"));
  EXPECT_EQ(backend_.home_path(), unix_path({"data"}));
}

TEST_F(DoiServiceTest, AZenodoDoiThatIsNoRecordNumberIsNeverSent) {
  // The landing page and record 1 both exist in either round, so the failure can only come from
  // the DOI: the first has more than digits after the prefix, the second has another prefix.
  for (const std::string doi : {"10.5281/zenodo.1/../../admin", "10.5281/other.5"}) {
    service_.clear();
    dataset_at(doi, "/landing/records/1");
    set("provider", "zenodo");
    repo_.record("1", json::array());
    EXPECT_EQ(connect(), CommandResult::FailedFinal) << doi;
    EXPECT_TRUE(logged(
        "Datasets hosted on 127.0.0.1 aren't supported. Quillon can open Zenodo, Dataverse and "
        "InvenioRDM datasets."));
    // The one request is the handle lookup; no record was asked for.
    EXPECT_EQ(service_.request_count(), 1u) << doi;
    EXPECT_FALSE(backend_.is_connected());
  }
}

TEST_F(DoiServiceTest, InvenioRecordsAreFoundByTheLinkHeaderOrThePath) {
  struct Case {
    std::string landing;
    std::string link;
    std::vector<std::string> requests;  // after the handle lookup
  };
  const std::string linkset = service_.url("/api/records/by-link");
  // A link with the right rel and type is preferred to the id in the path. With another type, or
  // no header, the path's id is used. In the last case the link leads to a record that isn't
  // there, so one request fails and the path's id is tried after it.
  const std::vector<Case> cases = {
      {"records/from-path",
       fmt::format(R"(<{}>; rel="cite-as", <{}>; rel="linkset"; type="application/linkset+json")",
                   service_.url("/elsewhere"), linkset),
       {"/landing/records/from-path", "/api/records/by-link", "/api/records/by-link/files"}},
      {"records/from-path",
       R"(</x>; rel="linkset"; type="application/json")",
       {"/landing/records/from-path", "/api/records/from-path", "/api/records/from-path/files"}},
      {"records/from-path",
       "",
       {"/landing/records/from-path", "/api/records/from-path", "/api/records/from-path/files"}},
      {"record/from-path",
       R"(</api/records/gone>; rel="linkset"; type="application/linkset+json")",
       {"/landing/record/from-path", "/api/records/gone", "/api/records/from-path",
        "/api/records/from-path/files"}},
  };
  repo_.record("by-link", json::parse(R"([{"key":"one.bin","size":1}])"));
  repo_.record("from-path", json::parse(R"([{"key":"two.bin"},{"key":"x/three.bin"}])"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    dataset_at("10.1234/inv", "/landing/" + c.landing);
    repo_.landing(c.landing, c.link);
    // Cleared after the arranging, so the record holds just the requests of this connect.
    service_.clear();
    ASSERT_EQ(connect(), CommandResult::Ok);
    auto sent = paths();
    // The handle lookup comes first in each case and is dropped, which leaves the part that
    // differs.
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.requests);
  }

  // A page without either gives the unsupported-host failure.
  dataset_at("10.1234/none", "/landing/plain");
  repo_.landing("plain");
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged(
      "Datasets hosted on 127.0.0.1 aren't supported. Quillon can open Zenodo, Dataverse and "
      "InvenioRDM datasets."));
  // The files of the last successful connect above must be gone after this failed one.
  EXPECT_TRUE(backend_.files().empty());
}

TEST_F(DoiServiceTest, DataverseDatasetsAreReadByPersistentId) {
  dataset_at("10.70122/FK2/ABC", "/landing/dataset.xhtml?persistentId=doi:10.70122/FK2/ABC");
  // The first file was converted by the repository and has an original name and size beside the
  // converted ones. The third has its id as text instead of a number and is left out.
  repo_.dataset("doi:10.70122/FK2/ABC", json::parse(R"({
    "lastUpdateTime":"2024-03-04T05:06:07Z",
    "files":[
      {"directoryLabel":"raw","dataFile":{"id":41,"filename":"a.tab","filesize":9,
                                          "originalFileName":"a.csv","originalFileSize":3}},
      {"dataFile":{"id":42,"filename":"notes.txt","filesize":5}},
      {"dataFile":{"id":"43","filename":"skipped"}}]})"));
  repo_.content("41", "abc");
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Request 0 is the handle lookup. The dataset follows directly, because the persistentId is
  // already in the landing address.
  EXPECT_EQ(service_.requests()[1].target,
            "/api/datasets/:persistentId/?persistentId=doi%3A10.70122%2FFK2%2FABC");
  ASSERT_EQ(backend_.files().size(), 2u);
  EXPECT_EQ(backend_.files()[0].path, (std::vector<std::string>{"raw", "a.csv"}));
  // Name, size and download must all speak of the same form of the file. The original is "a.csv"
  // with 3 bytes, and the address asks for format=original; with the listed 9 bytes, a finished
  // copy of "abc" would look incomplete.
  EXPECT_EQ(backend_.files()[0].size, 3u);
  EXPECT_EQ(backend_.files()[1].download_url,
            service_.url("/api/access/datafile/42?format=original"));
  // The file has no time of its own, so it gets the lastUpdateTime of the version.
  EXPECT_TRUE(backend_.files()[1].modified);

  const auto local = local_.path() / "a.csv";
  ASSERT_EQ(transfer(false, local, {"raw"}, "a.csv"), CommandResult::Ok);
  EXPECT_EQ(test::read_file(local), "abc");

  // A version without a time and a dataset without files still connect.
  repo_.dataset("doi:10.70122/FK2/ABC",
                json::parse(R"({"files":[{"dataFile":{"id":1,"filename":"x"}}]})"));
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_FALSE(backend_.files()[0].modified);
  repo_.dataset("doi:10.70122/FK2/ABC", json::object());
  ASSERT_EQ(connect(), CommandResult::Ok);
  EXPECT_TRUE(logged("Connected, the dataset has 0 files"));
}

TEST_F(DoiServiceTest, ConnectFailuresSayWhy) {
  struct Case {
    std::string doi;
    std::function<void()> arrange;
    CommandResult result;
    std::string line;
  };
  // The error code is shown as the JSON has it: 100, null when it is missing, and "1" with its
  // quotes, because the text "1" isn't the number 1 and doesn't count as success. For 10.1/unknown
  // nothing is arranged and the fake itself answers with code 100. The last case succeeds at the
  // lookup but has an ftp address alone.
  const std::vector<Case> cases = {
      {"doi:", [] {}, CommandResult::FailedFinal,
       "Enter the DOI of the dataset in the site settings."},
      {"10.1/code100",
       [this] {
         repo_.handles["10.1/code100"] = {{"responseCode", 100}};
       },
       CommandResult::FailedFinal,
       "Could not resolve DOI 10.1/code100 (error code 100). Check the DOI."},
      {"10.1/nocode", [this] { repo_.handles["10.1/nocode"] = json::object(); },
       CommandResult::FailedFinal,
       "Could not resolve DOI 10.1/nocode (error code null). Check the DOI."},
      {"10.1/text",
       [this] {
         repo_.handles["10.1/text"] = {{"responseCode", "1"}};
       },
       CommandResult::FailedFinal,
       "Could not resolve DOI 10.1/text (error code \"1\"). Check the DOI."},
      {"10.1/unknown", [] {}, CommandResult::FailedFinal,
       "Could not resolve DOI 10.1/unknown (error code 100). Check the DOI."},
      {"10.1/nopage",
       [this] {
         repo_.handles["10.1/nopage"] = json::parse(
             R"({"responseCode":1,"values":[{"type":"URL","data":{"format":"string","value":"ftp://x/y"}}]})");
       },
       CommandResult::FailedFinal, "DOI 10.1/nopage doesn't point to a web page"},
  };
  for (const auto& c : cases) {
    set("doi", c.doi);
    // Runs before connect, so the reply is in place when the lookup arrives.
    c.arrange();
    EXPECT_EQ(connect(), c.result) << c.doi;
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_FALSE(backend_.is_connected());
  }
  set("doi", "10.1/x");
  set("doi_resolver_api_url", "not a url");
  EXPECT_EQ(connect(), CommandResult::FailedFinal);
  EXPECT_TRUE(logged("The DOI resolver address isn't a valid http(s) URL."));
}

TEST_F(DoiServiceTest, DownloadsFindTheFileAndResume) {
  dataset_at("10.5281/zenodo.9", "/landing/records/9");
  set("provider", "zenodo");
  std::string big(300000, '\0');
  // Byte i is i * 7 + 3 modulo 256, a pattern that repeats after 256 bytes. A resume that wrote at
  // a slightly wrong place would thus change the checksum, which a file of equal bytes wouldn't
  // show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  repo_.record("9", json::parse(R"([{"key":"empty","size":0},{"key":"one","size":1},
                                      {"key":"d/big","size":300000},{"key":"d/unsized"}])"));
  repo_.content("empty", "");
  repo_.content("one", "1");
  repo_.content("d/big", big);
  repo_.content("d/unsized", "abcdef");
  ASSERT_EQ(connect(), CommandResult::Ok);

  for (const auto& [folder, name, bytes] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{}, "empty", ""}, {{}, "one", "1"}, {{"d"}, "big", big}}) {
    const auto local = local_.path() / ("whole-" + name);
    ASSERT_EQ(transfer(false, local, folder, name), CommandResult::Ok) << name;
    // The expected bytes go through a file too, so a mismatch prints two checksums and not 300000
    // bytes.
    EXPECT_EQ(test::sha256_of_file(local), test::sha256_of_file([&] {
                const auto expected = local_.path() / ("expected-" + name);
                test::write_file(expected, bytes);
                return expected;
              }()));
  }
  EXPECT_TRUE(logged("Downloading /d/big"));

  // A partial copy continues from its length; a whole one by the listed size sends nothing.
  const auto partial = local_.path() / "partial";
  test::write_partial_download(partial, big.substr(0, 1000));
  service_.clear();
  ASSERT_EQ(transfer(false, partial, {"d"}, "big", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(partial), big);
  // Offsets count from 0, so with 1000 bytes on disk the first missing one is number 1000.
  EXPECT_EQ(service_.requests().back().header("Range"), "bytes=1000-");
  // The finished file is marked as partial again, so the resume has to judge it by its length:
  // 300000 bytes, the listed size.
  test::mark_partial_download(partial);
  service_.clear();
  ASSERT_EQ(transfer(false, partial, {"d"}, "big", true), CommandResult::Ok);
  EXPECT_EQ(service_.request_count(), 0u);
  EXPECT_TRUE(logged("The local copy is already complete"));
  // Without a listed size a 416 counts only when it names the local length.
  const auto unsized = local_.path() / "unsized";
  // All six bytes are there, but without a listed size the service must be asked, and a range from
  // 6 lies past the end.
  test::write_partial_download(unsized, "abcdef");
  ASSERT_EQ(transfer(false, unsized, {"d"}, "unsized", true), CommandResult::Ok);
  EXPECT_EQ(test::read_file(unsized), "abcdef");

  // A folder, a name in the wrong case and a file from another folder are all not found, and the
  // check after the loop shows that no local file is left behind.
  for (const auto& [folder, name] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "d"}, {{}, "ONE"}, {{"d"}, "one"}}) {
    EXPECT_EQ(transfer(false, local_.path() / "never", folder, name), CommandResult::Failed);
  }
  EXPECT_TRUE(logged("File /ONE not found"));
  EXPECT_FALSE(std::filesystem::exists(local_.path() / "never"));
}

TEST_F(DoiServiceTest, NothingCanBeChanged) {
  dataset_at("10.5281/zenodo.9", "/landing/records/9");
  set("provider", "zenodo");
  repo_.record("9", json::parse(R"([{"key":"a","size":1}])"));
  ASSERT_EQ(connect(), CommandResult::Ok);
  // Cleared once after the connect, so the count of zero further down covers all the refused
  // operations together.
  service_.clear();
  const std::string read_only =
      "DOI datasets are read only, so files can't be uploaded, changed or deleted.";
  EXPECT_EQ(mkdir({"x"}), CommandResult::Failed);
  EXPECT_EQ(remove({}, {"a"}), CommandResult::Failed);
  EXPECT_EQ(rmdir({}, "x"), CommandResult::Failed);
  EXPECT_EQ(rename({}, "a", {}, "b"), CommandResult::Failed);
  EXPECT_EQ(run(backend_.chmod(context(), unix_path({}), "a", "644")), CommandResult::Failed);
  // One line for each of mkdir, remove, rmdir, rename and chmod.
  EXPECT_EQ(count_lines(read_only), 5u);
  EXPECT_EQ(run(backend_.raw_command(context(), "x")), CommandResult::Unsupported);
  EXPECT_THAT(log_texts(), Contains("This server type can't do that"));
  const auto local = local_.path() / "up";
  test::write_file(local, "x");
  // An upload is refused for good, while the folder operations above give a plain Failed.
  EXPECT_EQ(transfer(true, local, {}, "a"), CommandResult::FailedFinal);
  EXPECT_THAT(log_texts(), Contains(read_only));
  EXPECT_EQ(service_.request_count(), 0u);

  // A disconnect keeps the list but not the connection.
  ASSERT_TRUE(list(unix_path({})));
  run(backend_.disconnect(context()));
  EXPECT_FALSE(backend_.is_connected());
  EXPECT_EQ(backend_.home_path(), std::nullopt);
  EXPECT_EQ(backend_.files().size(), 1u);
  // The file is still in the kept list, so the refusal comes from the closed connection and not
  // from the lookup.
  EXPECT_EQ(transfer(false, local_.path() / "down", {}, "a"), CommandResult::NotConnected);
  EXPECT_THAT(log_texts(), Contains("Not connected."));
}

}  // namespace
}  // namespace quillon::engine::cloud::testing
