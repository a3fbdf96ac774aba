#pragma once
// Renames that a service sends as separate requests: a new parent, a new name, or both. With
// both, the item first takes a temporary name, so that the move cannot meet an item of its old
// name at the target; should the move or the final name fail, the item's own name is put back,
// and a name that cannot be put back is named in the error.
//
//   RenameSteps steps{.from_dir = ..., .temporary = "x.tmp123", .set_name = ..., .move = ...};
//   auto renamed = co_await cloud_rename_in_steps(ctx, steps);
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/server_path.hpp"
#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// Why a name is set.
enum class RenameStep : std::uint8_t { Temporary, Final, Restore };

struct RenameSteps {
  core::ServerPath from_dir;
  std::string from_name;
  core::ServerPath to_dir;
  std::string to_name;
  bool parent_changed = false;
  // The name the item carries while it moves, when the name changes as well.
  std::string temporary;
  // Gives the item that name (its failure logged).
  std::function<boost::asio::awaitable<CloudResult<void>>(std::string_view name, RenameStep step)>
      set_name;
  // Moves the item to the target folder (its failure logged).
  std::function<boost::asio::awaitable<CloudResult<void>>()> move;
};

// The two requests of a move in steps: giving the item a name, moving it.
using RenameNameStep = decltype(RenameSteps::set_name);
using RenameMoveStep = decltype(RenameSteps::move);

// The temporary name (when the name and the parent change), the move, then the final name; a
// step that fails after the temporary name puts the item's own name back and logs "{from} could
// not be moved to {to}; its temporary name {temporary} was changed back to {name}." or, when
// that fails too, "{from} could not be moved to {to}; it is left as {where}/{temporary}.". The
// failure of the step that failed.
boost::asio::awaitable<CloudResult<void>> cloud_rename_in_steps(const CommandContext& ctx,
                                                                const RenameSteps& steps);

}  // namespace quillon::engine::cloud
