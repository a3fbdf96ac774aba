#pragma once
// Multipart form bodies as a strict server reads them, for the fakes of services that take
// uploads as forms: the boundary must be "quillon" and 16 lower-case hexadecimal digits, every
// line ends with CR LF, each part has one Content-Disposition line (with a file name for a
// file part, followed by its Content-Type line), and the body ends with the closing boundary.
// Written from RFC 7578, not from the program's encoder.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;      // file parts only
  std::optional<std::string> content_type;  // file parts only
  std::string value;                        // the text, or the file's bytes
};

// The parts of the request's form in order, or why the body is not such a form.
std::expected<std::vector<FormPart>, std::string> parse_form(const RecordedRequest& request);

// The part of that name; none when the form has none.
const FormPart* form_part(const std::vector<FormPart>& parts, const std::string& name);

}  // namespace quillon::test
