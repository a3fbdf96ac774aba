#pragma once
// The id a create's reply gives the new item (a folder made, a file uploaded): a reply that
// names none, or an empty one, is a failure with the service's sentence, never an item kept
// under an empty id, which a later request would send as the drive's root or as nothing.
//
//   auto id = cloud_new_item_id(ctx, json_text_member(*made, "id"),
//                               "Example didn't return the new folder's ID.");
//   if (!id) co_return id.error();
#include <optional>
#include <string>
#include <string_view>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

// The id; Failed after `missing` is logged when there is none or it is empty.
CloudResult<std::string> cloud_new_item_id(const CommandContext& ctx, std::optional<std::string> id,
                                           std::string_view missing);

}  // namespace quillon::engine::cloud
