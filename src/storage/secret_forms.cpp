#include "storage/secret_forms.hpp"

#include <functional>
#include <optional>

#include "core/options.hpp"
#include "storage/sealed_option.hpp"

namespace quillon::storage {

namespace {

constexpr std::string_view kReadable = "readable";
constexpr std::string_view kVerifierName = "Master password encryptor";

// The value of attribute `key` in the attribute text of a start tag.
std::optional<std::string_view> attribute_in(std::string_view attributes, std::string_view key) {
  std::size_t at = 0;
  while ((at = attributes.find(key, at)) != std::string_view::npos) {
    const bool starts = at == 0 || attributes[at - 1] == ' ' || attributes[at - 1] == '\t' ||
                        attributes[at - 1] == '\n' || attributes[at - 1] == '\r';
    std::size_t p = at + key.size();
    if (starts && p + 1 < attributes.size() && attributes[p] == '=' &&
        (attributes[p + 1] == '"' || attributes[p + 1] == '\'')) {
      const char quote = attributes[p + 1];
      const std::size_t end = attributes.find(quote, p + 2);
      if (end == std::string_view::npos) return std::nullopt;
      return attributes.substr(p + 2, end - p - 2);
    }
    at = p;
  }
  return std::nullopt;
}

bool is_secret_option_name(std::string_view name) {
  for (const core::OptionId id : kSecretOptions) {
    if (core::options_definition(id).name == name) return true;
  }
  return false;
}

// The form of the secret a start tag opens, if it opens one.
std::optional<std::string> form_of(std::string_view name, std::string_view attributes,
                                   std::string_view text) {
  const auto encoding = attribute_in(attributes, "encoding");
  if (encoding == "crypt") {
    return "sealed:" + std::string(attribute_in(attributes, "salt").value_or(""));
  }
  if (encoding == "base64" || name == "Pass") return std::string(kReadable);
  if (name != "Setting") return std::nullopt;
  const auto option = attribute_in(attributes, "name");
  if (!option) return std::nullopt;
  if (*option == kVerifierName) {
    return "sealed:" + std::string(text.substr(0, text.find(':')));
  }
  if (is_secret_option_name(*option)) return std::string(kReadable);
  return std::nullopt;
}

// Calls `found` with the form and the place of the text of each secret, in order.
void each_secret(std::string_view text,
                 const std::function<void(const std::string&, std::size_t, std::size_t)>& found) {
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::size_t close = text.find('>', at);
    if (close == std::string_view::npos) return;
    std::string_view tag = text.substr(at + 1, close - at - 1);
    at = close + 1;
    if (tag.empty() || tag.front() == '/' || tag.front() == '?' || tag.front() == '!' ||
        tag.back() == '/') {
      continue;
    }
    const std::size_t name_end = tag.find_first_of(" \t\r\n");
    const std::string_view name = tag.substr(0, name_end);
    const std::string_view attributes =
        name_end == std::string_view::npos ? std::string_view() : tag.substr(name_end);
    std::size_t end = text.find('<', at);
    if (end == std::string_view::npos) end = text.size();
    if (end == at) continue;
    if (auto form = form_of(name, attributes, text.substr(at, end - at))) found(*form, at, end);
  }
}

}  // namespace

SecretForms secret_forms(std::string_view text) {
  SecretForms forms;
  each_secret(text, [&](const std::string& form, std::size_t, std::size_t) { forms.insert(form); });
  return forms;
}

SecretForms secret_forms_in_force(const core::Options& options) {
  if (core::options_get_int(options, core::OptionId::SavePasswords) == 0 ||
      core::options_get_int(options, core::OptionId::KioskMode) == 1) {
    return {};
  }
  const std::string verifier =
      core::options_get_string(options, core::OptionId::MasterPasswordEncryptor);
  if (!verifier.empty()) return {"sealed:" + verifier.substr(0, verifier.find(':'))};
  return {std::string(kReadable)};
}

RedactedText redact_secrets(std::string_view text, const SecretForms& kept) {
  RedactedText out;
  std::size_t copied = 0;
  each_secret(text, [&](const std::string& form, std::size_t begin, std::size_t end) {
    if (kept.contains(form)) return;
    out.text.append(text.substr(copied, begin - copied));
    copied = end;
    ++out.removed;
  });
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace quillon::storage
