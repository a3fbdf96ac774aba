#pragma once
// The secrets a settings file holds, read from its text alone, and the form each is kept in:
// readable (a password in clear or Base64) or sealed under one master key (named by its salt).
// The saver reads them so that no copy it keeps beside a file that holds secrets (the backup,
// a damaged file set aside) keeps one in a form the user's choice no longer allows.
//
// What counts as a secret: a "Pass" element, an element with encoding "base64" or "crypt" (site
// parameters, sealed options), a password option in clear, and the master password's verifier.
// The text need not be well-formed: a damaged file is read as far as its tags go.
#include <set>
#include <string>
#include <string_view>

#include "core/options.hpp"

namespace quillon::storage {

// Forms: "readable", or "sealed:" followed by the master salt.
using SecretForms = std::set<std::string>;
SecretForms secret_forms(std::string_view text);
// The forms the options allow: none while passwords are not kept ("Save passwords" 0, "Kiosk
// mode" 1), sealed under the master salt while a master password is set, else readable.
SecretForms secret_forms_in_force(const core::Options& options);

// The text with every secret whose form is not among `kept` emptied; the number emptied.
struct RedactedText {
  std::string text;
  std::size_t removed = 0;
};
RedactedText redact_secrets(std::string_view text, const SecretForms& kept);

}  // namespace quillon::storage
