#pragma once
// Unix permission bits as the access-rights window edits them: nine tri-state cells (owner,
// group and others; read, write and run), their three-character text and their merge into a
// mode an entry already has.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::gui {

// Cell values: off, on, or left as each entry has it.
inline constexpr std::uint8_t kCellOff = 0;
inline constexpr std::uint8_t kCellOn = 1;
inline constexpr std::uint8_t kCellUnchanged = 2;

// Owner read, write, run, group read, write, run, others read, write, run: cell i stands for
// bit 8 - i of a mode.
using PermissionGrid = std::array<std::uint8_t, 9>;

// The mode an entry with `mode` gets from the grid, as octal text: three digits ("644",
// "007"), or four when the entry has setuid, setgid or sticky bits, which the grid never
// touches and which are kept ("4755" for a setuid 4755 file left unchanged).
std::string chmod_apply_bits(std::uint32_t mode, const PermissionGrid& grid);
// "755", "0755", " 7x5 ": "x" leaves a class unchanged; anything else gives none.
std::optional<PermissionGrid> chmod_parse_octal(std::string_view text);
// One character per class: "x" when any of its cells is unchanged, else its digit.
std::string chmod_grid_text(const PermissionGrid& grid);
bool chmod_grid_has_unchanged(const PermissionGrid& grid);

}  // namespace quillon::gui
