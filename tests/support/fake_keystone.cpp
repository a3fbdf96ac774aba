#include "support/fake_keystone.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"

namespace quillon::test {

using nlohmann::json;

namespace {

// The object at the path of names, or null.
const json& at(const json& value, std::initializer_list<const char*> names) {
  static const json null;
  const json* current = &value;
  for (const char* name : names) {
    if (!current->is_object() || !current->contains(name)) return null;
    current = &(*current)[name];
  }
  return *current;
}

bool text_is(const json& value, std::string_view text) {
  return value.is_string() && value.get<std::string>() == text;
}

constexpr const char* kNowhere = "http://127.0.0.1:9/v1/AUTH_nowhere";

json v2_catalog(const std::string& storage) {
  return json::array({
      {{"type", "identity"},
       {"endpoints", {{{"region", "Dev"}, {"region_id", "RegionTwo"}, {"publicURL", storage}}}}},
      {{"type", "compute"}, {"endpoints", {{{"region", "Dev"}, {"publicURL", storage}}}}},
      {{"type", "object-store"},
       {"endpoints",
        {{{"region", "RegionOne"}, {"internalURL", storage}, {"publicURL", kNowhere}},
         {{"region", "Dev"},
          {"region_id", "RegionTwo"},
          {"internalURL", storage},
          {"publicURL", storage},
          {"adminURL", storage}}}}},
  });
}

json v3_catalog(const std::string& storage) {
  const auto endpoint = [](const char* interface, const char* region, const char* id,
                           const std::string& url) {
    return json{{"interface", interface}, {"region", region}, {"region_id", id}, {"url", url}};
  };
  return json::array({
      {{"type", "identity"}, {"endpoints", {endpoint("public", "Dev", "RegionTwo", storage)}}},
      {{"type", "compute"}, {"endpoints", {endpoint("public", "Dev", "RegionTwo", storage)}}},
      {{"type", "object-store"},
       {"endpoints",
        {endpoint("internal", "Dev", "RegionTwo", storage),
         endpoint("public", "RegionOne", "RegionOne", kNowhere),
         endpoint("public", "Dev", "RegionTwo", storage)}}},
  });
}

}  // namespace

struct FakeKeystone::State {
  const SwiftPeer* peer = nullptr;
  mutable std::mutex mutex;
  std::optional<std::string> storage_url;
  std::size_t issued = 0;

  std::string storage() const {
    std::lock_guard lock(mutex);
    return storage_url.value_or(peer->storage_url());
  }
  std::string mint() {
    auto token = peer->sign_in().token;
    std::lock_guard lock(mutex);
    ++issued;
    return token;
  }
};

FakeKeystone::FakeKeystone(const SwiftPeer& peer, FakeHttpService::Config config)
    : state_(std::make_shared<State>()), service_(config) {
  state_->peer = &peer;
  const auto parse = [](const RecordedRequest& request) -> std::optional<json> {
    json body = json::parse(request.body, nullptr, false);
    // Members sorted by name and written compactly: the text as nlohmann writes it again.
    if (body.is_discarded() || body.dump() != request.body) return std::nullopt;
    return body;
  };
  const auto refused = [] {
    return FakeResponse::json(R"({"error": {"code": 401, "message": "The request you have made )"
                              R"(requires authentication."}})",
                              401);
  };

  service_.route(
      "POST", "/v2.0/tokens", [state = state_, parse, refused](const RecordedRequest& r) {
        const auto body = parse(r);
        if (!body) return FakeResponse::json(R"({"error": {"code": 400}})", 400);
        const json& password = at(*body, {"auth", "passwordCredentials"});
        const json& api_key = at(*body, {"auth", "RAX-KSKEY:apiKeyCredentials"});
        const bool by_password = text_is(at(password, {"username"}), kUser) &&
                                 text_is(at(password, {"password"}), kPassword);
        const bool by_key =
            text_is(at(api_key, {"username"}), kUser) && text_is(at(api_key, {"apiKey"}), kApiKey);
        if (!by_password && !by_key) return refused();
        const bool scoped = text_is(at(*body, {"auth", "tenantName"}), kProject) ||
                            text_is(at(*body, {"auth", "tenantId"}), kProjectId);
        json access = {{"token", {{"id", state->mint()}, {"expires", "2099-01-01T00:00:00Z"}}},
                       {"serviceCatalog", scoped ? v2_catalog(state->storage()) : json::array()}};
        return FakeResponse::json(json{{"access", access}}.dump());
      });

  service_.route(
      "POST", "/v3/auth/tokens", [state = state_, parse, refused](const RecordedRequest& r) {
        const auto body = parse(r);
        if (!body) return FakeResponse::json(R"({"error": {"code": 400}})", 400);
        const json& identity = at(*body, {"auth", "identity"});
        const json& user = at(identity, {"password", "user"});
        if (at(identity, {"methods"}) != json::array({"password"}) ||
            !text_is(at(user, {"name"}), kUser) || !text_is(at(user, {"password"}), kPassword) ||
            !text_is(at(user, {"domain", "name"}), "Default")) {
          return refused();
        }
        const json& project = at(*body, {"auth", "scope", "project"});
        const bool scoped = text_is(at(project, {"id"}), kProjectId) ||
                            (text_is(at(project, {"name"}), kProject) &&
                             text_is(at(project, {"domain", "name"}), "Default"));
        json token = {{"expires_at", "2099-01-01T00:00:00.000000Z"}, {"methods", {"password"}}};
        if (scoped) token["catalog"] = v3_catalog(state->storage());
        return FakeResponse::json(json{{"token", token}}.dump(), 201)
            .with_header("X-Subject-Token", state->mint());
      });
}

void FakeKeystone::set_storage_url(std::optional<std::string> url) {
  std::lock_guard lock(state_->mutex);
  state_->storage_url = std::move(url);
}

std::size_t FakeKeystone::tokens_issued() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

SwiftFront::SwiftFront(const SwiftPeer& peer) : peer_port_(peer.port()) {
  service_.fallback(
      [this](const RecordedRequest& request) { return replay(request, pass_on(request)); });
}

std::string SwiftFront::storage_url() const {
  return service_.url(fmt::format("/v1/{}", SwiftPeer::kAccount));
}

RawHttpReply SwiftFront::pass_on(const RecordedRequest& request) const {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    bool hop = false;
    for (const char* dropped : {"Host", "Content-Length", "Connection", "Expect",
                                "Transfer-Encoding", "Accept-Encoding"}) {
      hop = hop || core::ascii_iequals(name, dropped);
    }
    if (!hop) headers.emplace_back(name, value);
  }
  return raw_http(peer_port_, request.method, request.target, headers, request.body);
}

FakeResponse SwiftFront::replay(const RecordedRequest& request, const RawHttpReply& reply) {
  FakeResponse out;
  out.status = static_cast<std::uint16_t>(reply.status);
  for (const auto& [name, value] : reply.headers) {
    if (core::ascii_iequals(name, "Content-Length")) {
      if (request.method == "HEAD") out.content_length = std::stoull(value);
      continue;
    }
    if (core::ascii_iequals(name, "Transfer-Encoding") || core::ascii_iequals(name, "Connection"))
      continue;
    out.headers.emplace_back(name, value);
  }
  out.body = reply.body;
  return out;
}

}  // namespace quillon::test
