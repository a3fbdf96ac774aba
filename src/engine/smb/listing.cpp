/*
 * Lists one folder of a share: connects the share, opens the folder, asks for its entries reply by
 * reply until the server reports no more, and closes the handle. A parser that does no I/O walks
 * the chained entries of each reply and appends them to one vector that grows over the whole
 * listing. Offsets and lengths from the server are checked against the received bytes before use.
 */
#include "engine/smb/listing.hpp"

#include "core/utf16.hpp"
#include "engine/smb/commands.hpp"

namespace quillon::engine::smb {

namespace {

constexpr std::size_t kEntryFixed = 64;
constexpr std::uint32_t kAttributeDirectory = 0x10;

}  // namespace

SmbResult<void> smb_read_directory_reply(const SmbReply& reply,
                                         std::vector<FileTimeRecord>& items) {
  const ByteSpan body = reply.body();
  if (body.size() < 8) return truncated();
  const std::size_t offset = le16(body, 2);
  const std::size_t length = le32(body, 4);
  // The offset counts from the header, so it is checked against the whole message, not the body.
  if (!fits(offset, length, reply.message.size()) || length < 4) return truncated();
  const ByteSpan buffer = ByteSpan(reply.message).subspan(offset, length);
  std::size_t at = 0;
  for (;;) {
    if (!fits(at, kEntryFixed, buffer.size())) return truncated();
    const ByteSpan entry = buffer.subspan(at);
    const std::uint32_t name_length = le32(entry, 60);
    if (!fits(kEntryFixed, name_length, entry.size())) return truncated();
    // A UTF-16 name has an even length; a trailing odd byte is not read.
    std::string name = core::utf16le_to_utf8(entry.subspan(kEntryFixed, name_length & ~1u));
    if (name != "." && name != "..") {
      // The end of file is a signed number: a negative one is no size.
      const std::uint64_t end_of_file = le64(entry, 40);
      items.push_back({.name = std::move(name),
                       .size = end_of_file <= static_cast<std::uint64_t>(INT64_MAX)
                                   ? std::optional(end_of_file)
                                   : std::nullopt,
                       .is_dir = (le32(entry, 56) & kAttributeDirectory) != 0,
                       .file_time = le64(entry, 24)});
    }
    // Each entry gives the distance to the next, and zero ends the chain. A six-byte name fills
    // the entry to 64 + 6 = 70 bytes; a `next` of 72 then moves `at` from 0 to 72. A nonzero step
    // only goes forward, so the walk ends.
    const std::uint32_t next = le32(entry, 0);
    if (next == 0) return {};
    if (!fits(std::uint64_t{at} + next, 4, buffer.size())) return truncated();
    at += next;
  }
}

namespace {

SmbTask<std::vector<FileTimeRecord>> read_folder(SmbSession& session, std::uint32_t tree,
                                                 const FileId& folder) {
  std::vector<FileTimeRecord> items;
  // Only the first query restarts the scan; the later ones continue it. An error drops the entries
  // gathered so far.
  for (bool restart = true;; restart = false) {
    auto reply = co_await smb_exchange(session, command::kQueryDirectory, tree,
                                       smb_query_directory_body(folder, restart), kCreditUnit);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (reply->status == status::kNoMoreFiles) co_return items;
    if (reply->status != status::kSuccess) {
      co_return std::unexpected(SmbError::from_status(reply->status));
    }
    if (auto read = smb_read_directory_reply(*reply, items); !read) {
      co_return std::unexpected(std::move(read.error()));
    }
    // Checked after a whole reply, so the vector can pass the limit by one reply's entries.
    if (items.size() > kMaxListingEntries) {
      co_return std::unexpected(SmbError::fault("the folder listing is too long"));
    }
  }
}

}  // namespace

SmbTask<std::vector<FileTimeRecord>> smb_list_folder(SmbSession& session, std::string_view share,
                                                     std::string_view inner) {
  auto tree = co_await smb_tree_connect(session, share);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  auto folder = co_await smb_create(session, *tree, inner, create::kListFolder);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // The result is held while the folder is closed, so a failed read gives its handle back too.
  auto items = co_await read_folder(session, *tree, folder->file_id);
  (void)co_await smb_close(session, *tree, folder->file_id);
  co_return items;
}

}  // namespace quillon::engine::smb
