/*
 * Answers a cloud storage account's calls from an in-memory item store and notes what a client
 * sends wrongly. The constructor installs answer as the service's fallback; answer handles content
 * and upload addresses first, then checks the credential of an API call, parses its form and acts
 * on the named call. An upload takes two requests: "/folder/uploadinfo" issues a ticket for a
 * folder, and "/upload" spends it. State is shared between the object and the handler, and its
 * mutex is held for each whole request.
 */
#include "support/fake_premiumize.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/fake_drive_kit.hpp"
#include "support/wire_text.hpp"

namespace quillon::test {

namespace {

using nlohmann::json;

// For conditions a well-formed request can meet, such as a folder that doesn't exist. The error
// stands in the body, and nothing is added to problems().
FakeResponse premiumize_failure(const std::string& message) {
  return FakeResponse::json(json{{"status", "error"}, {"message", message}}.dump());
}
FakeResponse success(json body = json::object()) {
  body["status"] = "success";
  return FakeResponse::json(body.dump());
}

}  // namespace

std::optional<std::vector<PremiumizeFormPart>> parse_multipart_form(
    const RecordedRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string lead = "multipart/form-data; boundary=";
  // Everything after "boundary=" is taken as the boundary, so quotes or a further parameter would
  // become part of it.
  if (!type.starts_with(lead) || type.size() == lead.size()) return std::nullopt;
  const std::string delimiter = "--" + type.substr(lead.size());
  std::string_view body = request.body;
  if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
  std::vector<PremiumizeFormPart> parts;
  body.remove_prefix(delimiter.size() + 2);
  for (;;) {
    const auto head_end = body.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return std::nullopt;
    const std::string_view head = body.substr(0, head_end);
    body.remove_prefix(head_end + 4);
    // The value runs up to a line break followed by the delimiter, so line breaks inside file
    // content survive. An empty value has that mark at position 0.
    const auto next = body.find("\r\n" + delimiter);
    if (next == std::string_view::npos) return std::nullopt;
    PremiumizeFormPart part;
    part.value = std::string(body.substr(0, next));
    const std::string disposition = "Content-Disposition: form-data; name=\"";
    // The disposition must be the part's first header, with the name first in it. Header lines
    // after it, such as a content type, are not looked at.
    if (!head.starts_with(disposition)) return std::nullopt;
    std::string_view rest = head.substr(disposition.size());
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) return std::nullopt;
    part.name = std::string(rest.substr(0, quote));
    rest.remove_prefix(quote + 1);
    if (rest.starts_with("; filename=\"")) {
      // 12 is the length of the text just matched, from the semicolon through the opening quote.
      rest.remove_prefix(12);
      const auto end = rest.find('"');
      if (end == std::string_view::npos) return std::nullopt;
      part.file_name = std::string(rest.substr(0, end));
    }
    parts.push_back(std::move(part));
    body.remove_prefix(next + 2 + delimiter.size());
    // After a delimiter, "--" and a line break end the form and must be the very end of the body;
    // a bare line break starts another part. Anything else makes the whole form invalid.
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

// The handler holds the state by shared pointer and a copy of the base address, never this object,
// so a shared service may go on answering after this object is gone. own_ must be initialised
// before service_, which may refer to it.
FakePremiumize::FakePremiumize(FakeHttpService* shared)
    : state_(std::make_shared<State>()),
      own_(shared ? nullptr : std::make_unique<FakeHttpService>()),
      service_(shared ? *shared : *own_) {
  service_.fallback([state = state_, base = service_.base_url()](const RecordedRequest& r) {
    return answer(*state, base, r);
  });
}

void FakePremiumize::set_api_key(std::string key) {
  std::lock_guard lock(state_->mutex);
  state_->api_key = std::move(key);
}
void FakePremiumize::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard lock(state_->mutex);
  state_->tokens = std::move(tokens);
}
void FakePremiumize::omit_sizes(bool omit) {
  std::lock_guard lock(state_->mutex);
  state_->omit_sizes = omit;
}
std::string FakePremiumize::public_id(const std::string& id) const {
  return id == state_->store.root() ? "0" : id;
}
std::vector<std::string> FakePremiumize::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
std::vector<std::string> FakePremiumize::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

FakeResponse FakePremiumize::answer(State& s, const std::string& base,
                                    const RecordedRequest& request) {
  std::lock_guard lock(s.mutex);
  // For requests the client should not have built that way; each leaves a line in problems() that
  // a test can look for.
  auto refuse = [&](std::string why) {
    s.problems.push_back(request.method + " " + request.target + ": " + why);
    return FakeResponse::text(400, "bad request");
  };
  auto pub = [&](const std::string& id) { return id == s.store.root() ? std::string("0") : id; };
  // Turns the public root id "0" back into the store's own, the reverse of pub.
  auto stored = [&](const std::string& id) -> std::optional<FakeItem> {
    return s.store.get(id == "0" ? s.store.root() : id);
  };
  const auto auth = auth_token(request, "Bearer");
  const auto& path = request.path;

  // Content and upload addresses come before the credential check because a request there must not
  // carry a key or token.
  if (path.starts_with("/dl/")) {
    if (request.has_header("Authorization") || request.query.find("apikey") != std::string::npos) {
      return refuse("a credential went to the content host");
    }
    const auto item = stored(path.substr(4));
    if (!item || item->is_dir) return FakeResponse::text(404, "not found");
    return serve_bytes(request, item->bytes);
  }
  if (path == "/upload") {
    if (request.has_header("Authorization") || !request.query.empty()) {
      return refuse("a credential went to the upload address");
    }
    const auto form = parse_multipart_form(request);
    if (!form || form->size() != 2 || (*form)[0].name != "token" || (*form)[1].name != "file" ||
        !(*form)[1].file_name) {
      return refuse("upload form");
    }
    const auto ticket = s.tickets.find((*form)[0].value);
    if (ticket == s.tickets.end()) return premiumize_failure("invalid upload token");
    // The folder id is copied before the erase destroys the entry. Each ticket takes one upload; a
    // second use is answered as an invalid token.
    const std::string folder = ticket->second;
    s.tickets.erase(ticket);
    s.store.add_file(folder, *(*form)[1].file_name, (*form)[1].value);
    return success();
  }
  if (!path.starts_with("/api/")) return refuse("unknown path");
  // Dropping four characters keeps the slash: "/api/folder/list" becomes "/folder/list". The call
  // is recorded before the credential check, so calls answered 401 are listed too.
  const std::string api = path.substr(4);
  s.calls.push_back(api);
  if (request.target.find('?') == std::string::npos) return refuse("no \"?\" in the address");
  auto pairs = query_pairs(request.query);
  const bool keyed = !pairs.empty() && pairs.back().first == "apikey";
  if (keyed && auth) return refuse("both a key and a token");
  if (keyed) {
    // With an empty key configured, no key is accepted, not even an empty one.
    if (s.api_key.empty() || pairs.back().second != s.api_key) {
      return FakeResponse::json(R"({"status":"error","message":"not logged in"})", 401);
    }
    // The key is removed so that the checks of each call see only that call's own parameters. An
    // "apikey" still left below was not the last pair.
    pairs.pop_back();
  } else if (!auth || !s.tokens.contains(*auth)) {
    return FakeResponse::json(R"({"status":"error","message":"not logged in"})", 401);
  }
  for (const auto& [key, value] : pairs) {
    if (key == "apikey") return refuse("apikey before other pairs");
  }
  std::vector<PremiumizeFormPart> form;
  if (request.method == "POST") {
    auto parsed = parse_multipart_form(request);
    if (!parsed) return refuse("form not multipart");
    form = std::move(*parsed);
  } else if (request.method != "GET") {
    return refuse("method");
  }
  // Compares count, order and names, and admits no file part. A GET leaves the form empty, so
  // calls that need fields are refused for it.
  auto form_is = [&](std::vector<std::string> names) {
    if (form.size() != names.size()) return false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (form[i].name != names[i] || form[i].file_name) return false;
    }
    return true;
  };
  auto field = [&](std::size_t i) { return form[i].value; };

  if (api == "/account/info") {
    if (!pairs.empty()) return refuse("account query");
    return success({{"customer_id", 1234567}, {"premium_until", 1900000000}});
  }
  if (api == "/folder/list") {
    if (pairs.empty() ||
        pairs[0] != std::pair<std::string, std::string>{"includebreadcrumbs", "false"}) {
      return refuse("list query " + request.query);
    }
    // The root is listed by leaving "id" out; naming it "0" is noted as a problem.
    std::string id = "0";
    if (pairs.size() == 2 && pairs[1].first == "id") {
      id = pairs[1].second;
      if (id == "0") return refuse("the root named by id");
    } else if (pairs.size() != 1) {
      return refuse("list query " + request.query);
    }
    const auto folder = stored(id);
    if (!folder || !folder->is_dir) return premiumize_failure("folder not found");
    json content = json::array();
    for (const auto& item : s.store.children(folder->id)) {
      json one{{"id", pub(item.id)},
               {"name", item.name},
               {"type", item.is_dir ? "folder" : "file"},
               {"created_at",
                std::chrono::duration_cast<std::chrono::seconds>(item.modified.time_since_epoch())
                    .count()}};
      if (!item.is_dir) {
        if (!s.omit_sizes) one["size"] = item.bytes.size();
        one["link"] = base + "/dl/" + item.id;
      }
      content.push_back(std::move(one));
    }
    return success(
        {{"content", content}, {"name", folder->name}, {"parent_id", pub(folder->parent)}});
  }
  if (api == "/folder/create") {
    if (!form_is({"name", "parent_id"})) return refuse("create fields");
    const auto parent = stored(field(1));
    if (!parent || !parent->is_dir) return premiumize_failure("parent not found");
    return success({{"id", s.store.add_folder(parent->id, field(0))}});
  }
  if (api == "/folder/delete" || api == "/item/delete") {
    if (!form_is({"id"})) return refuse("delete fields");
    const auto item = stored(field(0));
    // The folder and item calls each accept only their own kind, and neither touches the root.
    if (!item || item->id == s.store.root() || item->is_dir != (api == "/folder/delete")) {
      return premiumize_failure("not found");
    }
    s.store.remove(item->id);
    return success();
  }
  if (api == "/folder/rename" || api == "/item/rename") {
    if (!form_is({"id", "name"})) return refuse("rename fields");
    const auto item = stored(field(0));
    if (!item || item->id == s.store.root() || item->is_dir != (api == "/folder/rename")) {
      return premiumize_failure("not found");
    }
    s.store.rename(item->id, field(1));
    return success();
  }
  if (api == "/folder/paste") {
    // Moves one entry per call, and its stated type must agree with what the store holds.
    if (!form_is({"id", "items[0][id]", "items[0][type]"})) return refuse("paste fields");
    const auto target = stored(field(0));
    const auto item = stored(field(1));
    if (!target || !target->is_dir || !item) return premiumize_failure("not found");
    if (field(2) != (item->is_dir ? "folder" : "file")) return refuse("paste type");
    if (!s.store.move(item->id, target->id)) return premiumize_failure("cannot move");
    return success();
  }
  if (api == "/folder/uploadinfo") {
    if (!form_is({"id"})) return refuse("uploadinfo fields");
    const auto folder = stored(field(0));
    if (!folder || !folder->is_dir) return premiumize_failure("folder not found");
    const std::string token = fmt::format("ticket-{}", s.next_ticket++);
    s.tickets[token] = folder->id;
    return success({{"token", token}, {"url", base + "/upload"}});
  }
  return refuse("unknown call");
}

}  // namespace quillon::test
