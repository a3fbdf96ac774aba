// The SharePoint Online sign-in: the user's name and password go to Microsoft's security-token
// service as a WS-Trust request, the token it gives goes to the site's sign-in page, and the
// two cookies that page sets sign every later request. Both posts carry secrets, so both go
// over https only.
#include <fmt/format.h>

#include <pugixml.hpp>

#include "core/ascii.hpp"
#include "engine/cloud/clock.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/request_bodies.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/webdav/urls.hpp"
#include "engine/cloud/webdav/xml.hpp"

namespace quillon::engine::cloud::webdav {

namespace {

// The security-token service reads the apostrophe as its numeric reference.
constexpr XmlApostrophe kApostrophe = XmlApostrophe::Numeric;

// The four placeholders take endpoint, user, password and site in that order; all are string
// views, so a swap would still compile. Each is escaped, as a raw "&" or "<" in a password would
// break the XML: "a&b" goes out as "a&amp;b". The result holds the password, which is why the
// caller overwrites its string after use.
std::string security_token_request(std::string_view endpoint, std::string_view user,
                                   std::string_view password, std::string_view site) {
  return fmt::format(
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\" "
      "xmlns:u=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
      "<s:Header>"
      "<a:Action s:mustUnderstand=\"1\">http://schemas.xmlsoap.org/ws/2005/02/trust/RST/Issue"
      "</a:Action>"
      "<a:ReplyTo><a:Address>http://www.w3.org/2005/08/addressing/anonymous</a:Address>"
      "</a:ReplyTo>"
      "<a:To s:mustUnderstand=\"1\">{}</a:To>"
      "<o:Security s:mustUnderstand=\"1\" "
      "xmlns:o=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
      "<o:UsernameToken><o:Username>{}</o:Username><o:Password>{}</o:Password>"
      "</o:UsernameToken></o:Security>"
      "</s:Header>"
      "<s:Body>"
      "<t:RequestSecurityToken xmlns:t=\"http://schemas.xmlsoap.org/ws/2005/02/trust\">"
      "<wsp:AppliesTo xmlns:wsp=\"http://schemas.xmlsoap.org/ws/2004/09/policy\">"
      "<a:EndpointReference><a:Address>{}</a:Address></a:EndpointReference>"
      "</wsp:AppliesTo>"
      "<t:KeyType>http://schemas.xmlsoap.org/ws/2005/05/identity/NoProofKey</t:KeyType>"
      "<t:RequestType>http://schemas.xmlsoap.org/ws/2005/02/trust/Issue</t:RequestType>"
      "<t:TokenType>urn:oasis:names:tc:SAML:1.0:assertion</t:TokenType>"
      "</t:RequestSecurityToken>"
      "</s:Body>"
      "</s:Envelope>",
      cloud_xml_escape(endpoint, kApostrophe), cloud_xml_escape(user, kApostrophe),
      cloud_xml_escape(password, kApostrophe), cloud_xml_escape(site, kApostrophe));
}

// Logs the reason and returns the code for the caller to wrap, so that each refusal in the token
// exchange ends in FailedFinal with one message form.
CommandResult sign_in_failed(const CommandContext& ctx, std::string_view why) {
  cloud_log_error(ctx, fmt::format("SharePoint sign-in failed: {}", why));
  return CommandResult::FailedFinal;
}

constexpr std::string_view kNeedsHttps = "SharePoint sign-in needs an https:// address";

}  // namespace

std::optional<std::string> sharepoint_token_service(std::string_view host) {
  const auto dot = host.rfind('.');
  const std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label == "com") return "https://login.microsoftonline.com/extSTS.srf";
  if (label == "us") return "https://login.microsoftonline.us/extSTS.srf";
  if (label == "de") return "https://login.microsoftonline.de/extSTS.srf";
  if (label == "cn") return "https://login.chinacloudapi.cn/extSTS.srf";
  return std::nullopt;
}

// Keeps the name=value part of the two sign-in cookies, in header order: "FedAuth=abc; path=/;
// HttpOnly" becomes "FedAuth=abc". The names are matched with their "=" and in this exact case.
std::vector<std::string> sharepoint_auth_cookies(const HttpHeaders& headers) {
  std::vector<std::string> out;
  for (const std::string_view value : headers.get_all("Set-Cookie")) {
    // A value with a control character other than tab, or with a byte above 0x7E, is passed over
    // whole, since the kept text is later joined into sharepoint_cookie_. The cast matters where
    // char is signed: bytes from 0x80 up would compare as negative.
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (!visible) continue;
    const std::string_view cookie = value.substr(0, value.find(';'));
    if (cookie.starts_with("rtFa=") || cookie.starts_with("FedAuth=")) out.emplace_back(cookie);
  }
  return out;
}

Task<CloudResult<void>> WebDavBackend::sharepoint_sign_in(const CommandContext& ctx) {
  const std::string host = webdav_url_host(base_url_);
  auto token_service = sharepoint_token_service(host);
  if (!token_service) {
    cloud_log_error(ctx, fmt::format("SharePoint sign-in doesn't support the domain {}", host));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // The cookies sign every later request, so a site over plain HTTP would hand them to anyone
  // on the way.
  if (!core::ascii_istarts_with(base_url_, "https://")) {
    cloud_log_error(ctx, std::string(kNeedsHttps));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  SharePointEndpoints endpoints{
      std::move(*token_service),
      webdav_url_origin(base_url_) + "/_forms/default.aspx?wa=wsignin1.0"};
  // Awaiting here keeps the local endpoints alive, as the callee takes them by reference and uses
  // them across its own suspensions.
  co_return co_await sharepoint_sign_in_at(ctx, endpoints);
}

// Trades the password for a token, then the token for cookies. The three sharepoint_ members are
// written only at the end, after the last check, so a failure at any step leaves the former
// cookie, time and endpoints as they were.
Task<CloudResult<void>> WebDavBackend::sharepoint_sign_in_at(const CommandContext& ctx,
                                                             const SharePointEndpoints& endpoints) {
  // The addresses come from the caller, so both are tested here, before the first post: finding a
  // plain sign-in page only after the token exchange would have sent the password for nothing.
  if (!core::ascii_istarts_with(endpoints.token_service, "https://") ||
      !core::ascii_istarts_with(endpoints.sign_in_page, "https://")) {
    cloud_log_error(ctx, std::string(kNeedsHttps));
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  send_log(ctx, LogKind::Status, "Signing in to SharePoint Online\u2026");
  HttpClientPtr client = http_client();
  std::string envelope =
      security_token_request(endpoints.token_service, user_, password_, base_url_);
  HttpRequest post = client->post(endpoints.token_service);
  post.body(envelope);
  // This has to follow the body call, or the request would be given zero bytes instead of the
  // envelope.
  std::fill(envelope.begin(), envelope.end(), '\0');
  auto sent = co_await cloud_send_request(ctx, std::move(post));
  if (!sent) co_return std::unexpected(sent.error());
  // The reply is read without a cloud_check_status call here, because a SOAP fault can come with
  // an HTTP error status and its text is wanted for the log.
  auto body = co_await cloud_read_body(std::move(*sent), ctx);
  if (!body) co_return std::unexpected(body.error());
  auto xml = cloud_parse_xml_reply(*body);
  if (!xml) co_return std::unexpected(sign_in_failed(ctx, xml.error()));
  const pugi::xml_node token_element = xml_find_element(xml->root(), "BinarySecurityToken");
  // A missing element and an empty one are treated alike: both lead to the fault texts below.
  const std::string token = token_element ? xml_text(token_element) : std::string();
  if (token.empty()) {
    const auto faults = soap_fault_texts(xml->root(), {"Value", "Text", "text"});
    // Fault texts "Sender" and "Authentication Failure" would be logged as "Sender: Authentication
    // Failure"; with no texts the join is empty and the fixed reason steps in.
    std::string why = fmt::format("{}", fmt::join(faults, ": "));
    if (why.empty()) why = "no token in response";
    co_return std::unexpected(sign_in_failed(ctx, why));
  }

  // The redirect policy is set on the builder, so the page post gets a client of its own instead
  // of the one from http_client().
  auto builder = cloud_http_client_builder(*ctx.options, server_.value_or(core::Server{}));
  if (!builder) {
    cloud_log_error(ctx, builder.error());
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  // The cookies come with the sign-in page's own reply, which usually is a redirect.
  builder->redirect_policy(RedirectPolicy::none());
  auto page_client = builder->build();
  if (!page_client) {
    cloud_log_error(ctx, page_client.error());
    co_return std::unexpected(CommandResult::FailedFinal);
  }
  HttpRequest page = (*page_client)->post(endpoints.sign_in_page);
  page.body(token, "text/xml");
  auto reply = co_await cloud_send_request(ctx, std::move(page));
  if (!reply) co_return std::unexpected(reply.error());
  const auto cookies = sharepoint_auth_cookies(reply->headers());
  // The page's status isn't looked at; the cookies alone decide. One that was left out for its
  // bytes counts as missing here.
  if (cookies.size() < 2) {
    co_return std::unexpected(sign_in_failed(ctx, "the server didn't return the sign-in cookies"));
  }
  // Joined in the form of a Cookie request header: "rtFa=a; FedAuth=b".
  sharepoint_cookie_ = fmt::format("{}", fmt::join(cookies, "; "));
  sharepoint_signed_in_at_ = cloud_now();
  sharepoint_endpoints_ = endpoints;
  co_return CloudResult<void>{};
}

}  // namespace quillon::engine::cloud::webdav
