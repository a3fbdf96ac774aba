#pragma once
// Reading a folder of a share: CREATE of the folder, QUERY_DIRECTORY for
// FileDirectoryInformation until the server has no more, CLOSE. The walk over one reply's
// entries is a pure function.
#include <string_view>
#include <vector>

#include "engine/listing.hpp"
#include "engine/smb/message.hpp"

namespace quillon::engine::smb {

// Past this many entries a listing is given up ("the folder listing is too long").
inline constexpr std::size_t kMaxListingEntries = 1000000;

// Adds the entries of one successful QUERY_DIRECTORY reply (its whole message) to `items`,
// "." and ".." left out. "the server's reply is truncated" when an entry or the buffer lies
// outside the message; "the server's folder listing is malformed" for a name of an odd
// number of bytes.
SmbResult<void> smb_read_directory_reply(const SmbReply& reply, std::vector<FileTimeRecord>& items);

// The entries of the folder `inner` (backslash-separated; empty for the top) of `share`, in
// the server's order.
SmbTask<std::vector<FileTimeRecord>> smb_list_folder(SmbSession& session, std::string_view share,
                                                     std::string_view inner);

}  // namespace quillon::engine::smb
