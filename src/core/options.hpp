#pragma once
// The program's options: the constant table of all options (name, kind, default, range), one row
// each in core/option_rows.hpp, and the shared, thread-safe store of their current values.
//
// Values are always held as text: numbers in decimal with an optional leading "-", booleans
// as "1" (on) and "0" (off). An option that was never set has its default value.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/option_rows.hpp"

namespace quillon::core {

// The number of an option, in the order of the rows of core/option_rows.hpp (the first is 0).
// Its name is the option's key in settings.xml and defaults.xml; Invalid (255) is what
// options_id_from_name answers for an unknown name.
#define QUILLON_OPTION_ID(id, ...) id,
enum class OptionId : std::uint8_t { QUILLON_OPTION_ROWS(QUILLON_OPTION_ID) Invalid = 255 };
#undef QUILLON_OPTION_ID

#define QUILLON_OPTION_ONE(...) +1
inline constexpr std::size_t kOptionCount = 0 QUILLON_OPTION_ROWS(QUILLON_OPTION_ONE);
#undef QUILLON_OPTION_ONE
static_assert(kOptionCount < static_cast<std::size_t>(OptionId::Invalid));

// The id with the given number; Invalid for numbers outside 0..kOptionCount-1.
constexpr OptionId option_id_from_number(std::int64_t number) {
  return number >= 0 && number < static_cast<std::int64_t>(kOptionCount)
             ? static_cast<OptionId>(number)
             : OptionId::Invalid;
}

enum class OptionKind : std::uint8_t { Bool = 0, Number = 1, Text = 2 };

// The constant definition of one option.
struct OptionDef {
  std::string_view name;           // the option's name and settings key
  std::string_view default_value;  // the default as text ("1"/"0" for booleans)
  std::int64_t min = 0;            // bool: 0..1; text: 0..0; number: its range
  std::int64_t max = 0;
  OptionId id = OptionId::Invalid;
  OptionKind kind = OptionKind::Text;
  bool not_saved = false;  // never written to settings.xml
};

// The table row of an option. Invalid (or any number outside the table) gives a text option
// with an empty name and default that is never saved.
OptionDef options_definition(OptionId id);
// The id whose name equals the text byte for byte; Invalid for any other text.
OptionId options_id_from_name(std::string_view name);

// The store of current values. One store is shared (std::shared_ptr) by the window and every
// engine session; any thread may call any operation. Values and the locked set have separate
// read-write locks that are never held together.
class Options {
 public:
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // True when a value changed since the settings file was last written. The settings
  // writer clears it with options_clear_dirty after a successful write.
  std::atomic<bool> dirty{false};

 private:
  friend std::string options_get_string(const Options& options, OptionId id);
  friend void options_set_string_owned(Options& options, OptionId id, std::string value);
  friend void options_set_locked(Options& options, OptionId id, std::string_view value);
  friend bool options_is_locked(const Options& options, OptionId id);
  friend std::vector<std::pair<OptionId, std::string>> options_sorted_values(
      const Options& options);

  mutable std::shared_mutex values_lock_;
  std::map<OptionId, std::string> values_;
  mutable std::shared_mutex locked_lock_;
  std::set<OptionId> locked_;
};

using OptionsPtr = std::shared_ptr<Options>;

// A new empty store: no values, nothing locked, not dirty.
OptionsPtr options_store_new();

// The stored text, or the default text when nothing is stored.
std::string options_get_string(const Options& options, OptionId id);
// The option as a number: the stored text trimmed of Unicode white space and parsed as a
// signed decimal; failing that the default text parsed, failing that 0. Number options with
// min < max are clamped to their range; bool and text options never are.
std::int64_t options_get_int(const Options& options, OptionId id);
// Stores a value unless the option is locked (silently ignored then). Sets `dirty` when the
// stored text changes; storing the text already stored changes nothing.
void options_set_string(Options& options, OptionId id, std::string_view value);
void options_set_string_owned(Options& options, OptionId id, std::string value);
// Clamps like options_get_int, then stores the decimal text.
void options_set_int(Options& options, OptionId id, std::int64_t value);
// Stores the value even when the option is locked, then locks it (defaults file only).
// Leaves `dirty` alone.
void options_set_locked(Options& options, OptionId id, std::string_view value);
bool options_is_locked(const Options& options, OptionId id);
// Stores "1" when the option reads 0, else "0" (through options_set_string).
void options_toggle_bool(Options& options, OptionId id);
// Every stored entry of an option that is saved, in ascending id order.
std::vector<std::pair<OptionId, std::string>> options_sorted_values(const Options& options);

inline bool options_is_dirty(const Options& options) { return options.dirty.load(); }
// Clears `dirty` and gives its previous value (an atomic exchange).
inline bool options_clear_dirty(Options& options) { return options.dirty.exchange(false); }

}  // namespace quillon::core
