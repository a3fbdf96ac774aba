#pragma once
// Readers of the replies of Apple's sign-in and setup services: the sign-in's challenge, the
// two-factor delivery options with the account's trusted phone numbers, the list number a user
// types to choose a phone, whether an account reply still asks for a verification code, and the
// addresses of the drive services it names.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud::icloud {

// What the challenge of signin/init carries: "salt", "b", "protocol" and "c" as texts (empty
// when missing or of another kind), "iteration" a whole number up to 2^32 - 1 (larger ones held
// there, 0 when missing or of another kind).
struct SignInChallenge {
  std::string salt;
  std::string b;
  std::uint32_t iterations = 0;
  std::string protocol;
  std::string c;
};
SignInChallenge icloud_read_challenge(const nlohmann::json& reply);

struct TrustedPhone {
  std::string display_number;
  std::int64_t id = 0;
  std::string push_mode;  // "sms" when Apple names none

  friend bool operator==(const TrustedPhone&, const TrustedPhone&) = default;
};

// One trusted phone of Apple's reply: "id" a whole number within 64 signed bits (else none);
// shown as "numberWithDialCode", else "obfuscatedNumber"; "pushMode" when a text not empty.
std::optional<TrustedPhone> icloud_read_trusted_phone(const nlohmann::json& value);

struct TwoFactorOptions {
  std::vector<TrustedPhone> phones;
  bool no_trusted_devices = false;

  friend bool operator==(const TwoFactorOptions&, const TwoFactorOptions&) = default;
};
// The options reply: its "phoneNumberVerification" object stands for it when it has no
// "authenticationType"; the phones are "trustedPhoneNumbers" when that is a non-empty array,
// else the one "trustedPhoneNumber"; "noTrustedDevices" counts only as JSON true.
TwoFactorOptions icloud_read_two_factor_options(const nlohmann::json& reply);

// A choice from a list of `count`: an optional "+" and decimal digits only, from 1 to count.
std::optional<std::size_t> icloud_list_number(std::string_view text, std::size_t count);

// True when `required` is already set, or the reply is an object whose "dsInfo"."hsaVersion"
// is the whole number 2 and whose "hsaChallengeRequired" is true.
bool icloud_two_factor_required(bool required, const nlohmann::json& reply);

// webservices.{name}.url without its trailing "/"; empty when missing or not a text.
std::string icloud_service_url(const nlohmann::json& webservices, std::string_view name);

}  // namespace quillon::engine::cloud::icloud
