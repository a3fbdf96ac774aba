// The cloud services' reply readers, one chosen by the first byte: JSON readers get the rest
// parsed as JSON (and each element of it, as listings hold their items), XML readers the rest
// parsed as XML, text readers the rest as it is (error bodies, sign-in records saved and as a
// token endpoint sends them, names as stored, Proton's replies). What each reader makes must
// hold: times the program can round to the second or none, sizes that are no negative numbers
// read as unsigned, names that read back through their service's encoding, saved records that
// write and read back the same.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/unicode.hpp"
#include "engine/cloud/azure/blob_listing.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "engine/cloud/azure/names.hpp"
#include "engine/cloud/b2/names.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/cloudinary/names.hpp"
#include "engine/cloud/doi/repository.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/googledrive/names.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/googlephotos/tree.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/icloud/account.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/icloud/items.hpp"
#include "engine/cloud/icloud/saved.hpp"
#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/json_record.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/netstorage/netstorage.hpp"
#include "engine/cloud/oauth.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/onedrive/errors.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/onedrive/names.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/protondrive/links.hpp"
#include "engine/cloud/protondrive/session.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/service_error.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/cloud/webdav/xml.hpp"
#include "engine/cloud/xml_text.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine;
using namespace quillon::engine::cloud;
using nlohmann::json;

namespace {

// The reply being read, which every size past the signed range must stand in as written.
std::string_view source_text;

// Must stay above check_item: a standard-library or built-in argument brings in no namespace of
// this program, so a template's call finds only the overloads declared before it.
void check_size_of(const std::optional<std::uint64_t>& size) {
  fuzz::check_size(size, source_text);
}
// Readers give a size either as optional or as a plain number; the pair of overloads lets
// check_item pass item.size along without knowing which.
void check_size_of(std::uint64_t size) { fuzz::check_size(size, source_text); }

// Whatever a reader gives: every time and size it holds, and a listing entry's own rules.
template <class Item>
void check_item(const Item& item) {
  // A listing entry has its own full set of rules in check_entry, so it takes that branch alone
  // and the member probes below are not even compiled for it.
  if constexpr (std::is_same_v<Item, DirEntry>) {
    fuzz::check_entry(item, source_text);
  } else {
    // Each probe asks at compile time whether the type has a member of that name, so one template
    // serves all the readers' item structs. A new struct's time or size is covered when its member
    // bears one of these names.
    if constexpr (requires { item.modified; }) fuzz::check_time(item.modified);
    if constexpr (requires { item.date_modified; }) fuzz::check_time(item.date_modified);
    if constexpr (requires { item.size; }) check_size_of(item.size);
    // Some readers wrap their entry in a larger struct; the recursion reaches the wrapped entry
    // and puts it through the same rules.
    if constexpr (requires { item.item; }) check_item(item.item);
  }
}
// A reader that refuses its input gives no value, and that is a valid outcome here: only what it
// does make is held to the rules. A reader giving a bare item goes to check_item instead, since
// check takes just optionals and vectors.
template <class Item>
void check(const std::optional<Item>& item) {
  if (item) check_item(*item);
}
// An empty list passes; order and duplicates among the items are not looked at here.
template <class Item>
void check(const std::vector<Item>& items) {
  for (const auto& item : items) check_item(item);
}

// A name as the service stores it reads back as the name: the encodings are exact inverses
// for every name a listing keeps.
void check_name_round_trips(std::string_view name) {
  (void)b2::b2_decode_name(name);
  (void)box::box_decode_name(name);
  (void)dropbox::dropbox_decode_name(name);
  (void)onedrive::onedrive_decode_name(name);
  (void)gcs::gcs_decode_name(name);
  (void)azure::azureblob_decode_name(name);
  (void)azure::azurefiles_decode_name(name);
  (void)googledrive::drive_decode_name(name);
  // The decoders above must cope with whatever bytes come, but the exact inverse is asked only of
  // names that a listing would keep and that are valid UTF-8. Dropping this test would report
  // failures for names that never reach an encoder.
  if (!listing_name_usable(name) || !core::is_valid_utf8(name)) return;
  const std::string original(name);
  // The direction matters: encode first, then decode. A decoded arbitrary text need not encode
  // back to itself, so the reverse is not asked.
  FUZZ_CHECK(box::box_decode_name(box::box_encode_name(name)) == original);
  FUZZ_CHECK(dropbox::dropbox_decode_name(dropbox::dropbox_encode_name(name)) == original);
  FUZZ_CHECK(onedrive::onedrive_decode_name(onedrive::onedrive_encode_name(name)) == original);
  FUZZ_CHECK(gcs::gcs_decode_name(gcs::gcs_encode_name(name)) == original);
  FUZZ_CHECK(azure::azureblob_decode_name(azure::azureblob_encode_name(name)) == original);
  FUZZ_CHECK(azure::azurefiles_decode_name(azure::azurefiles_encode_name(name)) == original);
  // B2's and Drive's forms are not one to one (a look-alike in a name reads back as what it
  // stands for), but a name as listed always names an item listed the same way.
  const std::string listed = b2::b2_decode_name(name);
  // The check starts from the decoded form rather than from the raw name: once a name has been
  // decoded, encoding and decoding it again must change nothing.
  FUZZ_CHECK(b2::b2_decode_name(b2::b2_encode_name(listed)) == listed);
  // The same fixed-point rule for Drive, over the displayed form: decoding what is shown and
  // displaying the result must give the same text, though it may differ from the stored name.
  const std::string shown = googledrive::drive_display_name(name);
  FUZZ_CHECK(googledrive::drive_display_name(googledrive::drive_decode_name(shown)) == shown);
}

// Google Photos' names of a folder's items (an array of {"id", "filename"}, ids of the letters,
// digits, "-" and "_" the service makes, each once): no two alike, and a name made up for an
// item holds its id, the one a name gives back.
void check_photos_names(const json& value) {
  // The entry point hands over the whole value and then each of its items, so many calls come with
  // something other than an array and end here.
  if (!value.is_array()) return;
  std::vector<googlephotos::PhotosMediaItem> items;
  std::unordered_set<std::string> ids;
  for (const json& element : value) {
    auto id = json_text_member(element, "id");
    auto name = json_text_member(element, "filename");
    // The insert stands last on purpose: an element claims its id only when it has both texts. For
    // [{"id":"x"},{"id":"x","filename":"a"}] the first is skipped without taking "x", and the
    // second is kept.
    if (!id || !name || id->empty() || !ids.insert(*id).second) continue;
    // The cast is needed because std::isalnum is undefined for a negative char, which a byte of
    // 128 or more is where char is signed.
    const bool id_like = std::all_of(id->begin(), id->end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (id_like) items.push_back({std::move(*id), std::move(*name), {}});
  }
  const std::vector<std::string> names = googlephotos::photos_entry_names(items);
  // One name for each item, in the items' order. This comes before the loop because the loop pairs
  // names[i] with items[i].
  FUZZ_CHECK(names.size() == items.size());
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // insert gives false in second when the name was already there, so two items that share a file
    // name must have been told apart.
    FUZZ_CHECK(seen.insert(names[i]).second);
    // An item that keeps its own file name needs no further check; from here on the name is one
    // that was made up.
    if (names[i] == items[i].name) continue;
    // For an item with id "abc", a made-up name must contain "{abc}", braces included.
    FUZZ_CHECK(names[i].find("{" + items[i].id + "}") != std::string::npos);
    // Reading the id back out of the name is asked only of ids of 55 characters or more; for
    // shorter ones the check for the braces above is all that is demanded.
    if (items[i].id.size() >= 55)
      FUZZ_CHECK(googlephotos::photos_id_in_name(names[i]) == items[i].id);
  }
}

// Saved sign-in records: what they read back from their own writer.
void check_saved_records(std::string_view text) {
  // The text may be in any form the reader accepts, so it is not compared with the written one:
  // what is compared is the token read first with the token read from the writer's output.
  if (auto token = oauth_token_from_json(text)) {
    const auto again = oauth_token_from_json(oauth_token_to_json(*token));
    FUZZ_CHECK(again && again->access_token == token->access_token &&
               again->refresh_token == token->refresh_token && again->expiry == token->expiry);
    (void)oauth_token_is_valid(*token);
  }
  // Two member names are enough to meet the cases of a record: both present, either one alone, or
  // neither.
  static constexpr std::string_view kNames[] = {"a", "b"};
  if (auto record = json_text_record(text, kNames)) {
    std::string written = "{";
    for (std::size_t i = 0; i < record->size(); ++i) {
      // An absent member is left out of the written object rather than written as empty, since the
      // comparison below tells an absent text from an empty one.
      if (!(*record)[i]) continue;
      // A length above 1 means that a member already follows the opening brace. With only "b"
      // present no comma is written; with both, one comma goes before "b".
      if (written.size() > 1) written += ',';
      written += json_text(kNames[i]) + ":" + json_text(*(*record)[i]);
    }
    written += "}";
    // The comparison is between optionals, so the written text must be accepted as well as give
    // equal members. A record with neither member is written as {} and must read back as one with
    // both absent. Text that is not valid UTF-8 is not held to this.
    if (core::is_valid_utf8(text)) FUZZ_CHECK(json_text_record(written, kNames) == record);
  }
  // A token endpoint's reply: the expiry it gives reads back as a time, and the token reads
  // back as it was once saved.
  if (auto reply = cloud_parse_json_text(text)) {
    // A fixed time of receipt instead of the clock: the expiry is worked out from it, so the same
    // input gives the same result on every run and a failure can be replayed.
    const std::chrono::system_clock::time_point received{std::chrono::seconds(1798444800)};
    const Token token = oauth_read_token_reply(*reply, received);
    // An empty expiry stands for a reply that named none, and is left alone.
    if (!token.expiry.empty()) {
      const auto expiry = parse_rfc3339(token.expiry);
      // Asked separately because a time check accepts "no time" too, whereas an expiry that was
      // written out has to parse.
      FUZZ_CHECK(expiry.has_value());
      fuzz::check_time(expiry);
    }
    // Here the whole token is compared, not only three of its fields as above. A reply without an
    // access token is not held to the round trip.
    if (!token.access_token.empty()) {
      FUZZ_CHECK(oauth_token_from_json(oauth_token_to_json(token)) == token);
    }
  }
  (void)protondrive::proton_read_session(text);
  (void)icloud::icloud_saved_from_json(text, "https://setup.icloud.com");
  (void)jottacloud::jottacloud_saved_from_json(text);
  (void)jottacloud::jottacloud_read_login_token(text);
  (void)gcs::gcs_read_service_account(text);
  (void)pikpak::pikpak_read_salts(text);
}

// How deep arrays and objects nest in a value, counted no further than one past the limit.
std::size_t json_depth(const json& value, std::size_t limit) {
  // The limit also bounds the recursion itself, so a deeply nested value cannot exhaust the stack
  // here. A scalar counts 0 and an empty array 1.
  if (!value.is_structured() || limit == 0) return 0;
  std::size_t deepest = 0;
  // For [[1]] with limit 3, the number gives 0, the inner array 1 and the outer one 2. The result
  // never exceeds the limit passed in.
  for (const auto& child : value) deepest = std::max(deepest, json_depth(child, limit - 1));
  return deepest + 1;
}

// What Proton's replies are read with: the body as the toolkit reads it, then the lenient
// member readers over the reply, its items and each answer of a batch.
void proton_member_readers(const json& v) {
  // The lookup below depends on this condition: operator[] on a const json value is undefined for
  // a missing key and throws on a value that is not an object.
  if (const auto code = protondrive::proton_json_int(v, "Code")) {
    const json& member = v["Code"];
    // is_number_integer holds for signed and unsigned numbers alike, so a code taken from a float,
    // a text or a flag fails here.
    FUZZ_CHECK(member.is_number_integer());
    // The parser keeps non-negative integers as unsigned 64-bit numbers. One past the signed range
    // must not wrap round into a negative code.
    if (member.is_number_unsigned()) FUZZ_CHECK(*code >= 0);
  }
  (void)protondrive::proton_code_ok(v);
  (void)protondrive::proton_json_text(v, "Error");
  (void)protondrive::proton_link_id(v);
  (void)protondrive::proton_json_flag(v, "More");
  // Every list is searched for the same fixed id, whether or not the reply has that list, so the
  // search also meets missing members and members of the wrong kind. What it finds must really
  // carry that id.
  for (const char* list : {"Links", "LinkIDs", "Responses", "Keys", "Addresses"}) {
    const json& items = protondrive::proton_json_member(v, list);
    if (const json* found = protondrive::proton_find_by_id(items, "id")) {
      FUZZ_CHECK(protondrive::proton_json_text(*found, "ID") == "id");
    }
  }
}

// The link walk: a page of children's ids, a batch of their links, the child found by its name's
// hash, and each link's entry before its name is opened.
void proton_link_walk(const json& reply) {
  std::vector<std::string> ids;
  const auto step = protondrive::proton_read_children_page(reply, ids);
  const bool more = protondrive::proton_json_flag(reply, "More");
  // Reading the page fails in exactly one case: "More" is set but "AnchorID" is missing or empty,
  // which leaves nothing to ask the next page from. With "More" unset the step is there whatever
  // the anchor.
  FUZZ_CHECK(step.has_value() ==
             (!more || !protondrive::proton_json_text(reply, "AnchorID").empty()));
  // The page's item count may exceed the ids collected, never the other way round, and a next page
  // is named exactly when the reply says there is more.
  if (step) FUZZ_CHECK(ids.size() <= step->items && step->next.has_value() == more);
  const json& links = protondrive::proton_json_member(reply, "Links");
  if (!links.is_array()) return;
  // The search below takes a vector of links, so the array's elements are copied; the index it
  // returns refers to this copy.
  const std::vector<json> items(links.begin(), links.end());
  for (const json& item : items) {
    const DirEntry entry = protondrive::proton_link_entry(item);
    check_item(entry);
    // A folder must come without a size, even when its link's JSON holds one.
    FUZZ_CHECK(!entry.is_dir || !entry.size);
  }
  if (const auto found = protondrive::proton_find_active_link(items, "ab")) {
    // The range is checked before the index is used on the next line.
    FUZZ_CHECK(*found < items.size());
    // The properties are read again from the link itself, so the search is checked against the
    // reply: both the hash and a state of 1 must match, not the hash alone.
    const json& link = protondrive::proton_json_member(items[*found], "Link");
    FUZZ_CHECK(protondrive::proton_json_text(link, "NameHash") == "ab");
    FUZZ_CHECK(protondrive::proton_json_int(link, "State") == 1);
  }
}

// Puts one body through all the steps a Proton reply goes through: parsing, the member readers on
// the reply and its parts, and the link walk on the reply as a whole.
void proton_replies(std::string_view text) {
  const json value = protondrive::proton_reply_json(text);
  // A body the toolkit refuses reads as no value, so no reply nests past its limit.
  FUZZ_CHECK(json_depth(value, kJsonMaxDepth + 1) <= kJsonMaxDepth);
  proton_member_readers(value);
  proton_link_walk(value);
  if (!value.is_structured()) return;
  // Iterating over an object visits its members' values, so for {"Links":[{...}]} the item here is
  // the array, and the inner loop below reaches each link in it.
  for (const auto& item : value) {
    proton_member_readers(item);
    // In a batch, each answer holds its own reply under "Response". Items without that member take
    // this path too, so the readers must also accept whatever stands in for a missing one.
    proton_member_readers(protondrive::proton_json_member(item, "Response"));
    if (item.is_array()) {
      for (const auto& inner : item) proton_member_readers(inner);
    }
  }
}

// These readers take a body as raw text, so nothing has vetted it as JSON or XML first. Where the
// result is dropped, the demand is just that the reader returns normally on whatever bytes it
// gets.
void error_bodies(std::string_view text) {
  (void)dropbox::dropbox_error_summary(text);
  (void)zoho::zoho_read_rejection(text);
  (void)dosya::dosya_read_reply(400, text);
  (void)dosya::dosya_read_reply(200, text);
  (void)googledrive::drive_error_reply(text);
  (void)s3::xml_tag_text(text, "Code");
  (void)pikpak::pikpak_upload_id(text);
  (void)seafile::seafile_major_version(text);
  (void)fichier::fichier_error_number(text);
  // The words a failure's log line quotes.
  FUZZ_CHECK(core::is_valid_utf8(cloud_service_words(text, {"error", "message"})));
  if (auto listing = netstorage::netstorage_parse_dir(text)) check(*listing);
  // The caller tells the parser whether the keys are URL-encoded; the same page is read both ways,
  // as the body alone does not decide it.
  for (const bool url_encoded : {false, true}) {
    if (auto page = s3::s3_parse_list_page(text, url_encoded)) {
      for (const auto& object : page->objects) {
        fuzz::check_time(object.modified);
        check_size_of(object.size);
      }
    }
  }
  if (auto items = webdav::webdav_parse_multistatus(text, "https://dav.example/d/")) check(*items);
}

using JsonReader = void (*)(const json&);

// Each reader takes the value as the reply holds it, or one of the items a listing holds.
const JsonReader kJsonReaders[] = {
    [](const json& v) { check(b2::b2_read_file_info(v, "d/")); },
    [](const json& v) {
      (void)b2::b2_read_buckets(v);
      (void)b2::b2_reply_download_url(v);
      (void)b2::b2_read_versions(v, "d/f");
    },
    [](const json& v) {
      // An array becomes the page's entries and anything else a page of one: [1,2] gives
      // {"entries":[1,2]}, and 7 gives {"entries":[7]}. The explicit json::array matters, because
      // plain braces around a single value may copy it instead of making a list. Later page
      // readers are fed in the same way.
      std::string page = json{{"entries", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = box::box_read_page(page)) check(read->items);
      (void)box::box_conflict_item(v);
    },
    [](const json& v) {
      (void)cloudinary::cloudinary_resource_name(v);
      (void)doi::doi_find_landing_url(v);
      // The first two readers take a whole reply and find its files; the two after them take a
      // single file's record. All of them get the same value, so each also meets the shape meant
      // for the others.
      check(doi::doi_dataverse_files(v, "https://dataverse.example/api"));
      check(doi::doi_invenio_files(v));
      check(doi_read_invenio_file(v));
      check(doi_read_dataverse_file(v, "https://dataverse.example", std::nullopt));
    },
    [](const json& v) {
      // The value goes in as a single folder even when it is an array, while "files" takes an
      // array as its list. The "ok" member is supplied here so that the input need not spell it
      // out.
      std::string page = json{{"ok", true},
                              {"folders", json::array({v})},
                              {"files", v.is_array() ? v : json::array({v})}}
                             .dump();
      if (auto read = dosya::dosya_read_page(200, page, true)) {
        (void)dosya::dosya_find_by_name(read->files, "f");
      }
      // The bare value as a whole reply: here "ok" and the lists are present only if the input
      // holds them, which exercises the paths the wrapper above hides.
      std::string reply = v.dump();
      (void)dosya::dosya_read_page(200, reply, true);
      if (v.is_array()) {
        const std::vector<json> entries(v.begin(), v.end());
        (void)dosya::dosya_workspace_labels(entries);
      }
    },
    [](const json& v) {
      std::string page = json{{"data", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = drime::drime_read_page(page)) {
        // The page gives its entries as raw JSON, so each one goes through the item reader before
        // there is anything to check.
        for (const auto& entry : read->entries) check(drime::drime_read_item(entry));
      }
      // The wrapped page holds nothing but "data", so other members of a reply, such as its page
      // number, can only be read from the value as it came.
      std::string reply = v.dump();
      if (auto read = drime::drime_read_page(reply)) (void)read->current_page;
      (void)drime::drime_id_text(v);
    },
    [](const json& v) {
      std::string page = json{{"entries", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = dropbox::dropbox_read_page(page)) check(read->entries);
      std::string reply = v.dump();
      if (auto read = dropbox::dropbox_read_page(reply)) check(read->entries);
    },
    [](const json& v) {
      check(fichier::fichier_json_size(v));
      check(fichier::fichier_records_by_name(v, "f"));
      fuzz::check_time(fichier::fichier_time(v));
      (void)filelu::filelu_child_folders(v, "/");
    },
    [](const json& v) {
      std::string page = json{{"filelist", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = filefabric::filefabric_read_page(page)) check(read->items);
      (void)cloud_json_or_text_size(v);
    },
    [](const json& v) {
      // This service's page is a bare array with no object around it, so a single item only needs
      // the brackets.
      std::string page = (v.is_array() ? v : json::array({v})).dump();
      if (auto read = filescom::filescom_read_page(page)) check(read->entries);
      (void)filescom::filescom_read_parts(v);
    },
    [](const json& v) {
      fuzz::check_time(gcs::gcs_read_mtime(v));
      check_size_of(gcs::gcs_object_size(v));
    },
    [](const json& v) {
      // The table knows one document type with one export format, and "txt" is the wanted
      // extension; an item of any other type finds no export format in it.
      const googledrive::DriveExportFormats formats = {
          {"application/vnd.google-apps.document", {"text/plain"}}};
      check(googledrive::drive_read_item(v, formats, {"txt"}));
      check(googlephotos::photos_read_album(v));
      fuzz::check_time(googlephotos::photos_creation_time(v));
      check_photos_names(v);
    },
    [](const json& v) { check(hdfs::hdfs_parse_file_status(v)); },
    [](const json& v) { check(hidrive::hidrive_read_item(v)); },
    [](const json& v) {
      std::string page = json{{"files", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = huaweidrive::huawei_read_page(page)) check(read->items);
      (void)huaweidrive::huawei_error_text(v, "");
      (void)huaweidrive::huawei_regional_host(&v, huaweidrive::HuaweiHosts{});
    },
    [](const json& v) {
      check(icloud::icloud_parse_item(v));
      (void)icloud::icloud_read_trusted_phone(v);
      (void)icloud::icloud_read_two_factor_options(v);
      (void)icloud::icloud_two_factor_required(false, v);
      (void)icloud::icloud_service_url(v, "drivews");
      (void)icloud::icloud_json_text(v);
      // The sign-in's challenge: texts no longer than the reply, the iterations it names (held
      // at the most 32 bits hold) or none.
      const auto challenge = icloud::icloud_read_challenge(v);
      for (const std::string* text :
           {&challenge.salt, &challenge.b, &challenge.protocol, &challenge.c}) {
        FUZZ_CHECK(text->size() <= source_text.size());
      }
      if (challenge.iterations != 0) {
        // at() throws if the member is missing, so a count that does not come from the reply fails
        // here as well.
        const auto& iteration = v.at("iteration");
        // The minimum is taken in 64 bits before comparing: a reply naming 5000000000 must give
        // 4294967295, not the low 32 bits of the number.
        FUZZ_CHECK(iteration.is_number_unsigned() &&
                   std::min<std::uint64_t>(iteration.get<std::uint64_t>(), UINT32_MAX) ==
                       challenge.iterations);
      }
    },
    [](const json& v) {
      fuzz::check_time(internetarchive::archive_file_time(v));
      check_size_of(internetarchive::archive_file_size(v));
      check(internetarchive::archive_folder_entries(v, "d/"));
      (void)internetarchive::archive_folder_has_entries(v, "d/");
      (void)internetarchive::archive_has_file(v, "d/f");
    },
    [](const json& v) {
      check(koofr::koofr_read_item(v));
      (void)koofr::koofr_pick_mount(v, "m");
    },
    [](const json& v) {
      // Unlike the other wrappers, the value is put in as "list" whatever its kind, so the reader
      // also meets a list that is a number, a text or an object.
      std::string page = json{{"status", 1}, {"data", {{"list", v}}}}.dump();
      if (auto read = linkbox::linkbox_read_list_page(page)) check(read->items);
      (void)linkbox::linkbox_read_reply(v);
    },
    [](const json& v) { check(mailru::mailru_read_item(v)); },
    [](const json& v) {
      check(onedrive::onedrive_read_item(v));
      std::string page = json{{"value", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = onedrive::onedrive_read_page(page)) check(read->items);
      (void)onedrive::onedrive_expected_offset(v);
      (void)onedrive::onedrive_failure(400, v, "");
    },
    [](const json& v) {
      std::string text = v.dump();
      if (auto read = opendrive::opendrive_read_listing(text)) check(*read);
    },
    [](const json& v) {
      oracle::OracleListing listing;
      listing.add_page(v, "d/");
      // A second page goes into the same listing under another prefix, so entries of the first
      // call are still there when it is read; the check afterwards covers what both added.
      listing.add_page(v, "");
      check(listing.entries);
      qingstor::QingStorListing buckets;
      (void)buckets.add_page(v, "d/");
      check(buckets.entries);
      check(qingstor_read_bucket(v));
    },
    [](const json& v) {
      check(pcloud::pcloud_parse_item(v));
      std::vector<DirEntry> entries;
      // Appends to the caller's vector and takes the items by pointer, so the entries are checked
      // once the call has filled it.
      pcloud::pcloud_append_items(entries, &v);
      check(entries);
      (void)pcloud::pcloud_result_code(v);
    },
    [](const json& v) {
      check(pikpak::pikpak_parse_item(v));
      (void)pikpak::pikpak_is_folder(v);
      check_size_of(pikpak::pikpak_size(&v));
      (void)pikpak::pikpak_bucket_address(v, "api.example", "storage", "");
    },
    [](const json& v) { check(pixeldrain::pixeldrain_read_file(v)); },
    [](const json& v) {
      std::string page = json{{"content", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = premiumize::premiumize_read_listing(page)) check(read->items);
    },
    [](const json& v) {
      const auto details = protondrive::proton_file_details_from(v);
      fuzz::check_time(details.modified);
      check_size_of(details.size);
    },
    [](const json& v) {
      std::string page = json{{"files", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = putio::putio_read_page(page)) check(read->items);
    },
    [](const json& v) {
      // Whether the record is read one way or the other is the caller's choice, not the record's,
      // so both values of the flag are tried on it.
      check(quatrix::quatrix_read_entry(v, false));
      check(quatrix::quatrix_read_entry(v, true));
    },
    [](const json& v) {
      check(seafile::seafile_library_entry(v));
      check(seafile::seafile_folder_entry(v));
      if (v.is_array()) {
        const std::vector<json> listing(v.begin(), v.end());
        (void)seafile::seafile_listing_find_name(listing, "f");
      }
    },
    [](const json& v) {
      std::string listing = v.dump();
      if (auto read = shade::shade_read_listing(listing, "a")) check(read->items);
      (void)shade::shade_part_headers(v);
    },
    [](const json& v) {
      std::string text = json{{"value", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = sharefile::sharefile_read_items(text)) check(*read);
    },
    [](const json& v) { check(sia::sia_object_to_entry(v, "/a/")); },
    [](const json& v) {
      (void)swift::swift_find_storage_url(v, "", "publicURL", false);
      (void)swift::swift_find_storage_url(v, "RegionOne", "public", true);
      (void)swift::swift_read_endpoint(v, "", true, "public", "publicURL");
      std::string page = v.dump();
      if (auto read = swift::swift_read_listing_page(page)) {
        for (const auto& item : *read) {
          check_size_of(item.bytes);
          // The listing keeps the time as the service's text; it is converted here, since the rule
          // is about the resulting time and not the text.
          if (item.last_modified) fuzz::check_time(swift::swift_listing_time(*item.last_modified));
        }
      }
    },
    [](const json& v) { check(yandex::yandex_read_resource(v)); },
    [](const json& v) {
      std::string page = json{{"data", v.is_array() ? v : json::array({v})}}.dump();
      if (auto read = zoho::zoho_read_page(page)) check(read->items);
      std::string reply = v.dump();
      if (auto read = zoho::zoho_read_page(reply)) check(read->items);
    },
    [](const json& v) {
      // The entry comes back as a plain item, hence check_item directly. The name and the kind are
      // given by the caller, and the same record is read once as a file and once as a folder.
      check_item(ulozto::ulozto_entry("f", v, false));
      check_item(ulozto::ulozto_entry("d", v, true));
    },
};

using XmlReader = void (*)(const pugi::xml_node&);

// Each reader gets the root node of the parsed document and must not keep it: a pugixml node is
// only a handle into the document, which is gone when the call is over.
const XmlReader kXmlReaders[] = {
    [](const pugi::xml_node& root) {
      check(jottacloud::jottacloud_parse_listing(root));
      // The listing reader takes the root, while the item reader takes one element, so it is tried
      // on each child of the root.
      for (const auto& child : root.children()) check(sugarsync::sugarsync_read_item(child));
      // SugarSync's sign-in: the user's folders and the token's expiry.
      (void)sugarsync::sugarsync_child_text(root, "syncfolders");
      fuzz::check_time(parse_cloud_timestamp(sugarsync::sugarsync_child_text(root, "expiration")));
    },
    [](const pugi::xml_node& root) {
      // Declared before the listing that is built over it, so it outlives the listing. Several
      // readers add to this one vector, and it is checked once after the last of them.
      std::vector<DirEntry> entries;
      azure::AzureBlobListing listing(entries);
      (void)listing.read_containers(root);
      (void)listing.read_blobs(root, "d/");
      (void)listing.read_blobs(root, "");
      (void)azure::azurefiles_read_entries(root, entries);
      (void)xml_child_text(root, "NextMarker");
      check(entries);
    },
    [](const pugi::xml_node& root) {
      (void)webdav::soap_fault_texts(root, {"Reason", "Text"});
      // SharePoint's sign-in: the token, else the fault's words.
      if (const auto token = webdav::xml_find_element(root, "BinarySecurityToken")) {
        (void)webdav::xml_text(token);
      }
      (void)webdav::soap_fault_texts(root, {"Value", "Text", "text"});
      for (const auto& child : root.children()) (void)webdav::xml_text(child);
    },
};

using TextReader = void (*)(std::string_view);

// The readers of unparsed text. They come last in the numbering, after the JSON and XML tables.
const TextReader kTextReaders[] = {
    check_name_round_trips,
    check_saved_records,
    error_bodies,
    proton_replies,
};

// The counts follow the tables, so a reader added to one of them is chosen without further
// changes. It also shifts the numbers of the readers after it, and inputs kept from earlier runs
// then reach different ones.
constexpr std::size_t kJson = std::size(kJsonReaders);
constexpr std::size_t kXml = std::size(kXmlReaders);
constexpr std::size_t kText = std::size(kTextReaders);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  // With 38 JSON, 3 XML and 4 text readers the modulus is 45. A first byte of 41 gives 41 - 38 - 3
  // = 0, the first text reader, and 90 wraps round to the first JSON reader. A single byte can
  // reach them all as long as there are no more than 256.
  const std::size_t reader = input.byte() % (kJson + kXml + kText);
  const std::string_view text = input.rest();
  // Set before any reader runs, as the size checks compare with it. It is a view into the fuzzer's
  // buffer, valid only during this call, and stays the original text even where a reader gets a
  // rebuilt page.
  source_text = text;
  if (reader < kJson) {
    auto value = cloud_parse_json_text(text);
    // Text that is not JSON ends the run quietly: refusing it is the right answer, not a failure.
    if (!value) return 0;
    kJsonReaders[reader](*value);
    if (value->is_structured()) {
      // Goes one level down only. For an object the items are its members' values, so a reader of
      // single records reaches one that sits directly under a key.
      for (const auto& item : *value) kJsonReaders[reader](item);
    }
  } else if (reader < kJson + kXml) {
    // The parsed document lives in the if statement's scope, which keeps the nodes valid
    // throughout the reader's call.
    if (auto xml = cloud_parse_xml_reply(text)) kXmlReaders[reader - kJson](xml->root());
  } else {
    kTextReaders[reader - kJson - kXml](text);
  }
  // libFuzzer expects 0 from a normal run, refused inputs included; a broken rule is reported by
  // FUZZ_CHECK or the entry checks, not through this value.
  return 0;
}
