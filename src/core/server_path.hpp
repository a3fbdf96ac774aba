#pragma once
// Remote folders: one representation for every protocol, parsed, joined and written
// according to the server's path style. All functions are pure and thread-safe.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core {

// Path style of a server. The numbers are stored in the settings files and are fixed.
enum class ServerType : std::int32_t {
  Detect = 0,
  Unix = 1,
  Vms = 2,
  Dos = 3,
  Mvs = 4,
  VxWorks = 5,
  Zvm = 6,
  HpNonStop = 7,
  DosVirtual = 8,
  Cygwin = 9,
  DosForwardSlash = 10,
};

inline constexpr int kServerTypeCount = 11;

// A stored style number; anything outside 0..10 reads as Detect.
ServerType server_type_from_number(std::int64_t number);
// The text the site editor's "Path style" list shows ("Detect automatically", "Unix", ...).
std::string_view server_type_display_name(ServerType type);
// The style's separators, the preferred one first ("\\/" for Dos, "/\\" for DosForwardSlash).
std::string_view server_type_separators(ServerType type);
// The separator used whenever a path of this style is written.
char server_type_preferred_separator(ServerType type);

// A folder on a server. `empty` marks "no path at all", which is not the root: it displays as
// nothing, has no parent, accepts no segment and serialises to the empty text. A default
// constructed path is such an empty path.
struct ServerPath {
  ServerType server_type = ServerType::Detect;
  // Drive or device with its colon (C:, host:, DISK$USER:), or "" for a VMS path that begins
  // with "["; absent for every other style.
  std::optional<std::string> prefix;
  // Directory names from the root; none is the root.
  std::vector<std::string> segments;
  bool empty = true;

  // Byte-exact, case-sensitive on every field (same as server_path_eq).
  friend bool operator==(const ServerPath&, const ServerPath&) = default;
  friend auto operator<=>(const ServerPath&, const ServerPath&) = default;
};

// The root of a style: no prefix, no segments, not empty.
ServerPath server_path_root(ServerType type);

// Reads an absolute folder text in the given style (Detect guesses the style from the text).
// No result when the text is not an absolute path of that style.
std::optional<ServerPath> server_path_parse(std::string_view text, ServerType type);
// The folder meant by a typed or received text when standing in `path`: an absolute text,
// a relative text or "..".
std::optional<ServerPath> server_path_change(const ServerPath& path, std::string_view text);
// Appends one directory name in place; false and no change when refused (empty name, empty
// path, or a name holding one of the style's separators).
bool server_path_add_segment(ServerPath& path, std::string_view name);
// A copy with one more segment; none when server_path_add_segment refuses the name.
std::optional<ServerPath> server_path_child(const ServerPath& path, std::string_view name);
// A copy without the last segment; none for an empty path or a root.
std::optional<ServerPath> server_path_parent(const ServerPath& path);
// Whether `ancestor` lies above `path` (same style and prefix); equal paths give allow_equal.
bool server_path_is_parent_of(const ServerPath& ancestor, const ServerPath& path, bool allow_equal);
// The part of `path` below `ancestor`, joined by the style's preferred separator ("" for an
// equal path); none when `path` is not at or below `ancestor`.
std::optional<std::string> server_path_relative_text(const ServerPath& path,
                                                     const ServerPath& ancestor);
// The full text of a file in the folder, as sent to a server.
std::string server_path_format_file(const ServerPath& path, std::string_view file_name);
// The text form of the folder in its style; "" for an empty path.
std::string server_path_display(const ServerPath& path);
// A VMS file name without its ";<digits>" version suffix (README.TXT;12 -> README.TXT).
std::string strip_vms_version(std::string_view name);

// The lossless one-line form used in the settings files ("1 0 4 home 2 me " for /home/me).
std::string server_path_to_safe_string(const ServerPath& path);
// Reads the safe string form; none for the empty text or malformed input.
std::optional<ServerPath> server_path_from_safe_string(std::string_view text);

// One field of the safe string form: a decimal byte length, a space, that many bytes.
// `field` and `rest` view the text that was parsed.
struct LengthPrefixedField {
  std::string_view field;
  std::string_view rest;  // what follows the field, leading white space removed
};
std::optional<LengthPrefixedField> parse_length_prefixed_field(std::string_view text);

// server_path_change from a folder that may be empty; an empty folder counts as the Unix root.
std::optional<ServerPath> server_path_resolve_in_folder(const ServerPath& folder,
                                                        std::string_view text);

inline bool server_path_eq(const ServerPath& a, const ServerPath& b) { return a == b; }
inline ServerPath server_path_clone(const ServerPath& path) { return path; }

}  // namespace quillon::core
