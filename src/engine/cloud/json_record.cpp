/*
 * Pulls named text members out of one flat JSON object while it is parsed, without building a
 * tree. The parser calls the reader for each token; a key at the top level marks which slot the
 * next value fills, and a handler returning false ends the parse. A refused text gives no record
 * at all, even if some members were already taken. Writing a text as a JSON string is the other
 * half.
 */
#include "engine/cloud/json_record.hpp"

#include <nlohmann/json.hpp>

#include "engine/cloud/reply_body.hpp"

namespace quillon::engine::cloud {

using json = nlohmann::json;

namespace {

class RecordReader final : public json::json_sax_t {
 public:
  explicit RecordReader(std::span<const std::string_view> names)
      : names_(names), values_(names.size()) {}

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return scalar(nullptr); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    return container_start();
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // not an object
    return container_start();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Names inside nested containers don't count: {"a":{"token":"x"}} holds no top-level "token".
    if (depth_ != 1) return true;
    pending_ = kNone;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (name == names_[i]) pending_ = i;
    }
    if (pending_ != kNone && values_[pending_]) return false;  // a named member given twice
    return true;
  }
  // Returning false makes sax_parse report failure instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool is_object() const { return is_object_; }
  std::vector<std::optional<std::string>> take() { return std::move(values_); }

 private:
  bool container_start() {
    if (depth_ == 1 && pending_ != kNone) return false;  // a named member that is not a string
    pending_ = kNone;
    // Depth is limited in skipped members too, so one nested past kJsonMaxDepth fails the whole
    // text.
    return ++depth_ <= static_cast<int>(kJsonMaxDepth);
  }
  bool scalar(std::string* value) {
    if (depth_ == 0) return false;  // not an object
    if (depth_ != 1 || pending_ == kNone) return true;
    if (!value) return false;
    // The parser passes its string by mutable reference, so the text is moved, not copied.
    values_[pending_] = std::move(*value);
    pending_ = kNone;
    return true;
  }

  std::span<const std::string_view> names_;
  std::vector<std::optional<std::string>> values_;
  int depth_ = 0;
  bool is_object_ = false;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t pending_ = kNone;  // the named member whose value comes next
};

}  // namespace

std::optional<std::vector<std::optional<std::string>>> json_text_record(
    std::string_view text, std::span<const std::string_view> names) {
  RecordReader reader(names);
  // The last argument is strict: anything but white space after the object fails the parse.
  const bool parsed = json::sax_parse(text.begin(), text.end(), &reader,
                                      nlohmann::detail::input_format_t::json, true);
  if (!parsed || !reader.is_object()) return std::nullopt;
  return reader.take();
}

std::string json_text(std::string_view value) {
  // The default error handler would throw on bytes that aren't UTF-8.
  return json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quillon::engine::cloud
