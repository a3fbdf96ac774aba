#include "engine/cloud/json_records.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/cloud/json_numbers.hpp"
#include "engine/cloud/json_text.hpp"

namespace quillon::engine::cloud {

namespace {

namespace od = simdjson::ondemand;

// A wanted member: its path's names, and where its value goes (the items' array: no slot).
struct Path {
  std::vector<std::string_view> names;
  std::optional<std::size_t> slot;
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const auto slash = path.find('/');
    names.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

std::vector<Path> paths_of(std::span<const std::string_view> fields) {
  std::vector<Path> paths;
  paths.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) paths.push_back({split_path(fields[i]), i});
  return paths;
}

// A number with a fraction or an exponent, or a whole one beyond 64 bits, by the one reading of
// a number's text (cloud_json_real). "-0" is the whole number 0.
JsonScalar real_of(std::string_view raw) {
  // The token ends where the number does; the reader's padding follows the text.
  const char* end = raw.data();
  while (end < raw.data() + raw.size() &&
         ((*end >= '0' && *end <= '9') || *end == '-' || *end == '+' || *end == '.' ||
          *end == 'e' || *end == 'E')) {
    ++end;
  }
  const std::string_view token(raw.data(), static_cast<std::size_t>(end - raw.data()));
  JsonScalar out;
  if (token == "-0") {
    out.kind = JsonScalar::Kind::Count;
    out.count = 0;
    return out;
  }
  out.kind = JsonScalar::Kind::Real;
  out.real = cloud_json_real(token);
  return out;
}

// The value as a scalar (an object or array is only marked, and skipped by the reader).
JsonScalar scalar_of(od::value value) {
  JsonScalar out;
  switch (value.type()) {
    case od::json_type::string:
      out.kind = JsonScalar::Kind::Text;
      out.text = value.get_string();
      break;
    case od::json_type::number: {
      const auto number = value.get_number_type();
      const od::number_type type =
          number.error() ? od::number_type::floating_point_number : number.value_unsafe();
      std::uint64_t count = 0;
      std::int64_t integer = 0;
      if (type == od::number_type::unsigned_integer && !value.get_uint64().get(count)) {
        out.kind = JsonScalar::Kind::Count;
        out.count = count;
      } else if (type == od::number_type::signed_integer && !value.get_int64().get(integer)) {
        if (integer >= 0) {
          out.kind = JsonScalar::Kind::Count;
          out.count = static_cast<std::uint64_t>(integer);
        } else {
          out.kind = JsonScalar::Kind::Negative;
          out.negative = integer;
        }
      } else {
        out = real_of(value.raw_json_token());
      }
      break;
    }
    case od::json_type::boolean:
      out.kind = JsonScalar::Kind::Boolean;
      out.boolean = value.get_bool();
      break;
    case od::json_type::null:
      out.kind = value.is_null() ? JsonScalar::Kind::Null : JsonScalar::Kind::Absent;
      break;
    case od::json_type::object:
      out.kind = JsonScalar::Kind::Object;
      break;
    case od::json_type::array:
      out.kind = JsonScalar::Kind::Array;
      break;
  }
  return out;
}

// Most members of an item are no wanted one: told apart by length before the bytes are
// compared, here rather than in a call (names are short).
bool is_wanted_name(std::string_view wanted, std::string_view key) {
  if (wanted.size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (wanted[i] != key[i]) return false;
  }
  return true;
}

// A member's name as the text spells it where it holds no escape (nearly every name: nothing
// copied), else unescaped.
std::string_view key_of(od::field& member) {
  const char* raw = member.key().raw();
  std::size_t length = 0;
  while (raw[length] != '"' && raw[length] != '\\') ++length;
  if (raw[length] == '"') return std::string_view(raw, length);
  return member.unescaped_key();
}

}  // namespace

// The walk over one document, filling the records.
struct JsonRecordsWalk {
  // The members still wanted below each level of a walk, kept for the next object at that
  // level (an item's nested members cost no allocation each); the items' walk has its own,
  // since it runs inside the reply's.
  using Levels = std::deque<std::vector<const Path*>>;

  const std::vector<Path>* item_paths;
  JsonRecords* records;
  Levels item_levels{};
  Levels top_levels{};

  void items(od::array array) {
    records->array_ = true;
    records->cells_.clear();
    records->objects_.clear();
    const std::size_t width = item_paths->size();
    records->width_ = width;
    // Counted first over the parser's index (no text is read again), so that the cells are
    // set up once rather than moved as they grow.
    std::size_t count = 0;
    if (array.count_elements().get(count) == simdjson::SUCCESS) {
      records->cells_.resize(count * width);
      records->objects_.reserve(count);
    }
    std::vector<const Path*> wanted;
    wanted.reserve(width);
    for (const Path& p : *item_paths) wanted.push_back(&p);
    std::size_t elements = 0;
    for (od::value element : array) {
      const std::size_t at = elements++ * width;
      if (records->cells_.size() < at + width) records->cells_.resize(at + width);
      const bool is_object = element.type() == od::json_type::object;
      records->objects_.push_back(is_object);
      if (is_object) object(element.get_object(), wanted, 0, records->cells_, at, item_levels);
    }
    records->cells_.resize(elements * width);
  }

  // What the walk took for `path` so far.
  void forget(const Path& path, std::vector<JsonScalar>& into, std::size_t at) {
    if (path.slot) {
      into[at + *path.slot] = JsonScalar{};
      return;
    }
    records->array_ = false;
    records->cells_.clear();
    records->objects_.clear();
  }

  // Takes the wanted members of an object whose path has `level` names so far into `into`
  // from `at` on.
  void object(od::object members, const std::vector<const Path*>& wanted, std::size_t level,
              std::vector<JsonScalar>& into, std::size_t at, Levels& levels) {
    while (levels.size() <= level) levels.emplace_back();
    std::vector<const Path*>& deeper = levels[level];
    for (auto result : members) {
      od::field member;
      if (const auto error = std::move(result).get(member)) throw simdjson::simdjson_error(error);
      const std::string_view key = key_of(member);
      // The one wanted member ending at this name (nearly always one), and how many do.
      const Path* ending = nullptr;
      std::size_t endings = 0;
      bool items_here = false;
      deeper.clear();
      for (const Path* p : wanted) {
        if (!is_wanted_name(p->names[level], key)) continue;
        if (p->names.size() > level + 1) {
          deeper.push_back(p);
        } else if (p->slot) {
          ending = p;
          ++endings;
        } else {
          items_here = true;
        }
      }
      if (endings == 0 && !items_here && deeper.empty()) continue;  // skipped by the reader
      // The last member of a name counts: what an earlier one of the same name gave below it
      // goes (a value ending here is simply written over).
      if (items_here || !deeper.empty()) {
        for (const Path* p : wanted) {
          if (is_wanted_name(p->names[level], key)) forget(*p, into, at);
        }
      }
      od::value value = member.value();
      const od::json_type type = value.type();
      if (endings > 0) {
        const JsonScalar found = scalar_of(value);
        if (endings == 1) {
          into[at + *ending->slot] = found;
        } else {
          for (const Path* p : wanted) {
            if (p->slot && p->names.size() == level + 1 && p->names[level] == key) {
              into[at + *p->slot] = found;
            }
          }
        }
        // A scalar is read by now; an object or array is still there to be walked into.
        if (type != od::json_type::object && type != od::json_type::array) continue;
      }
      if (items_here && type == od::json_type::array) {
        items(value.get_array());
      } else if (!deeper.empty() && type == od::json_type::object) {
        object(value.get_object(), deeper, level + 1, into, at, levels);
      }
    }
  }

  // The whole document; why it is not one JSON value, if it is not.
  const char* document(od::document& document, const std::vector<Path>& top_paths,
                       bool items_at_root) {
    const od::json_type type = document.type();
    if (type == od::json_type::object) {
      std::vector<const Path*> wanted;
      for (const Path& p : top_paths) wanted.push_back(&p);
      object(document.get_object(), wanted, 0, records->top_, 0, top_levels);
    } else if (type == od::json_type::array && items_at_root) {
      items(document.get_array());
    } else if (type == od::json_type::array) {
      // Walked through, so that what follows it is checked.
      for (od::value element : document.get_array()) (void)element;
    } else if (type == od::json_type::string) {
      (void)std::string_view(document.get_string());
    } else if (type == od::json_type::number) {
      // Not read as a double: the parser refuses exponents of twenty digits or more, which
      // JSON allows (1E000…0001), and the reply's rule has read this one whole already.
      return nullptr;
    } else if (type == od::json_type::boolean) {
      // Not read either: the parser refuses a lone true or false with more than one blank
      // after it, which the reply's rule has read whole already.
      return nullptr;
    } else if (!document.is_null()) {
      return "not a JSON value";
    }
    // Nothing may follow the value: the reader stands past the end once it was read whole.
    if (!document.current_location().error()) return "more than one value";
    return nullptr;
  }
};

namespace {

// Parsers kept for the next reply. A parser's buffers are sized for the largest reply it has
// read; setting them up afresh for every page of a listing (and touching their new pages)
// cost more than the walk itself. A few are kept, none sized past kKeptCapacity, so an idle
// program holds little.
class ParserPool {
 public:
  std::shared_ptr<od::parser> take() {
    std::unique_ptr<od::parser> parser;
    {
      const std::lock_guard lock(mutex_);
      if (!kept_.empty()) {
        parser = std::move(kept_.back());
        kept_.pop_back();
      }
    }
    if (!parser) parser = std::make_unique<od::parser>();
    return std::shared_ptr<od::parser>(parser.release(), [this](od::parser* done) { give(done); });
  }

 private:
  static constexpr std::size_t kKept = 2;
  static constexpr std::size_t kKeptCapacity = 16u << 20;

  void give(od::parser* done) {
    std::unique_ptr<od::parser> parser(done);
    if (parser->capacity() > kKeptCapacity) return;
    const std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(parser));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<od::parser>> kept_;
};

ParserPool& parser_pool() {
  // Never destroyed: records may outlive static destruction's order.
  static auto* pool = new ParserPool;
  return *pool;
}

}  // namespace

std::expected<JsonRecords, std::string> cloud_read_json_records(
    std::string& text, std::string_view items_path, std::span<const std::string_view> item_fields,
    std::span<const std::string_view> top_fields) {
  JsonRecords records;
  records.top_.resize(top_fields.size());
  records.width_ = item_fields.size();
  // A body of no value at all (nothing, white space, a lone byte-order mark) is no reply, not
  // a listing of nothing: the rule refuses it.
  const std::size_t mark = text.starts_with(kUtf8Mark) ? kUtf8Mark.size() : 0;
  const std::string_view value = std::string_view(text).substr(mark);
  // The walk steps over what it is not asked for without reading it: the whole text is held to
  // the rule of a reply first.
  if (auto problem = cloud_json_text_error(value)) return std::unexpected(std::move(*problem));
  const std::vector<Path> item_paths = paths_of(item_fields);
  std::vector<Path> top_paths = paths_of(top_fields);
  if (!items_path.empty()) top_paths.push_back({split_path(items_path), std::nullopt});

  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  }
  // The parser grows to the text's size when it is smaller.
  std::shared_ptr<od::parser> parser = parser_pool().take();
  try {
    od::document document = parser->iterate(simdjson::padded_string_view(
        text.data() + mark, text.size() - mark, text.capacity() - mark));
    JsonRecordsWalk walk{&item_paths, &records};
    if (const char* failed = walk.document(document, top_paths, items_path.empty())) {
      return std::unexpected(std::string(failed));
    }
  } catch (const simdjson::simdjson_error& e) {
    return std::unexpected(std::string(simdjson::error_message(e.error())));
  }
  records.memory_ = std::move(parser);
  return records;
}

std::optional<std::uint64_t> cloud_size_of_real(double value) {
  if (!(value >= 0) || value >= 9223372036854775808.0 || std::trunc(value) != value) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> cloud_json_size(const JsonScalar& value) {
  if (value.kind == JsonScalar::Kind::Count) return value.count;
  if (value.kind == JsonScalar::Kind::Real) return cloud_size_of_real(value.real);
  return std::nullopt;
}

std::optional<std::string> cloud_text(const JsonScalar& value) {
  if (const auto text = value.as_text()) return std::string(*text);
  return std::nullopt;
}

std::optional<std::string> cloud_nonempty_text(const JsonScalar& value) {
  const auto text = value.as_text();
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

JsonScalar cloud_json_scalar(const nlohmann::json& value) {
  using Kind = JsonScalar::Kind;
  JsonScalar cell;
  if (value.is_string()) {
    cell.kind = Kind::Text;
    cell.text = value.get_ref<const std::string&>();
  } else if (value.is_number_unsigned()) {
    cell.kind = Kind::Count;
    cell.count = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    cell.kind = number >= 0 ? Kind::Count : Kind::Negative;
    if (number >= 0) {
      cell.count = static_cast<std::uint64_t>(number);
    } else {
      cell.negative = number;
    }
  } else if (value.is_number_float()) {
    cell.kind = Kind::Real;
    cell.real = value.get<double>();
  } else if (value.is_boolean()) {
    cell.kind = Kind::Boolean;
    cell.boolean = value.get<bool>();
  } else if (value.is_null()) {
    cell.kind = Kind::Null;
  } else {
    cell.kind = value.is_object() ? Kind::Object : Kind::Array;
  }
  return cell;
}

std::vector<JsonScalar> cloud_json_scalars(const nlohmann::json& value,
                                           std::span<const std::string_view> fields) {
  std::vector<JsonScalar> out(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const nlohmann::json* at = &value;
    for (const std::string_view name : split_path(fields[i])) {
      if (!at->is_object()) {
        at = nullptr;
        break;
      }
      const auto found = at->find(name);
      at = found == at->end() ? nullptr : &*found;
      if (!at) break;
    }
    if (at) out[i] = cloud_json_scalar(*at);
  }
  return out;
}

std::optional<std::uint64_t> cloud_json_size(const nlohmann::json& value) {
  return cloud_json_size(cloud_json_scalar(value));
}

std::optional<std::uint64_t> cloud_json_size_member(const nlohmann::json& object,
                                                    std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  return cloud_json_size(*found);
}

std::optional<std::uint64_t> cloud_text_size(std::string_view text) {
  // A JSON number and nothing else, read as the number would be.
  if (text == "-0") return 0;
  // A number starts with a sign or a digit and ends with a digit: no white space around it.
  if (text.empty() || (text.front() != '-' && (text.front() < '0' || text.front() > '9')) ||
      text.back() < '0' || text.back() > '9' || cloud_json_text_error(text)) {
    return std::nullopt;
  }
  const char* end = text.data() + text.size();
  std::uint64_t count = 0;
  if (const auto read = std::from_chars(text.data(), end, count);
      read.ec == std::errc() && read.ptr == end) {
    return count;
  }
  if (text.find_first_of(".eE") == std::string_view::npos) return std::nullopt;
  return cloud_size_of_real(cloud_json_real(text));
}

std::optional<std::uint64_t> cloud_json_or_text_size(const JsonScalar& value) {
  if (const auto text = value.as_text()) return cloud_text_size(*text);
  return cloud_json_size(value);
}

std::optional<std::uint64_t> cloud_json_or_text_size(const nlohmann::json& value) {
  return cloud_json_or_text_size(cloud_json_scalar(value));
}

void cloud_log_invalid_json(const CommandContext& ctx, std::string_view reason) {
  cloud_log_error(ctx, fmt::format("The server's reply isn't valid JSON: {}", reason));
}

}  // namespace quillon::engine::cloud
