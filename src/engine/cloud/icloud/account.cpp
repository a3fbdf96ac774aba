#include "engine/cloud/icloud/account.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/decimal.hpp"

namespace quillon::engine::cloud::icloud {

SignInChallenge icloud_read_challenge(const json& reply) {
  SignInChallenge out;
  if (!reply.is_object()) return out;
  const auto text = [&](const char* key) {
    const auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.salt = text("salt");
  out.b = text("b");
  out.protocol = text("protocol");
  out.c = text("c");
  const auto iteration = reply.find("iteration");
  if (iteration != reply.end() && iteration->is_number_unsigned()) {
    out.iterations = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(iteration->get<std::uint64_t>(), UINT32_MAX));
  }
  return out;
}

std::optional<TrustedPhone> icloud_read_trusted_phone(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = value.find("id");
  if (id == value.end() || !id->is_number_integer()) return std::nullopt;
  if (id->is_number_unsigned() &&
      id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  TrustedPhone phone;
  phone.id = id->get<std::int64_t>();
  for (const char* key : {"numberWithDialCode", "obfuscatedNumber"}) {
    const auto it = value.find(key);
    if (it != value.end() && it->is_string()) {
      phone.display_number = it->get<std::string>();
      break;
    }
  }
  const auto mode = value.find("pushMode");
  phone.push_mode =
      mode != value.end() && mode->is_string() && !mode->get_ref<const std::string&>().empty()
          ? mode->get<std::string>()
          : "sms";
  return phone;
}

TwoFactorOptions icloud_read_two_factor_options(const json& reply) {
  TwoFactorOptions out;
  if (!reply.is_object()) return out;
  const json* options = &reply;
  const auto type = reply.find("authenticationType");
  const auto inner = reply.find("phoneNumberVerification");
  if ((type == reply.end() || type->is_null()) && inner != reply.end() && inner->is_object()) {
    options = &*inner;
  }
  std::vector<const json*> candidates;
  const auto list = options->find("trustedPhoneNumbers");
  const auto single = options->find("trustedPhoneNumber");
  if (list != options->end() && list->is_array() && !list->empty()) {
    for (const auto& phone : *list) candidates.push_back(&phone);
  } else if (single != options->end() && single->is_object()) {
    candidates.push_back(&*single);
  }
  for (const json* candidate : candidates) {
    if (auto phone = icloud_read_trusted_phone(*candidate)) out.phones.push_back(std::move(*phone));
  }
  const auto none = options->find("noTrustedDevices");
  out.no_trusted_devices = none != options->end() && none->is_boolean() && none->get<bool>();
  return out;
}

std::optional<std::size_t> icloud_list_number(std::string_view text, std::size_t count) {
  const auto value = core::parse_decimal_u64(text, core::DecimalSign::PlusAllowed);
  if (!value || *value == 0 || *value > count) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

bool icloud_two_factor_required(bool required, const json& reply) {
  if (required) return true;
  if (!reply.is_object()) return false;
  const auto info = reply.find("dsInfo");
  const auto challenge = reply.find("hsaChallengeRequired");
  if (info == reply.end() || !info->is_object() || challenge == reply.end() ||
      !challenge->is_boolean() || !challenge->get<bool>()) {
    return false;
  }
  const auto version = info->find("hsaVersion");
  return version != info->end() && version->is_number_integer() &&
         version->get<std::int64_t>() == 2;
}

std::string icloud_service_url(const json& webservices, std::string_view name) {
  if (!webservices.is_object()) return {};
  const auto service = webservices.find(std::string(name));
  if (service == webservices.end() || !service->is_object()) return {};
  const auto url = service->find("url");
  if (url == service->end() || !url->is_string()) return {};
  std::string out = url->get<std::string>();
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace quillon::engine::cloud::icloud
