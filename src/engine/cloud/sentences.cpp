/*
 * Picks the text for a protocol and meaning, then fills in its named placeholders from Shown. The
 * layer's default is taken first and a matching row of kOwnSentences replaces it.
 */
#include "engine/cloud/sentences.hpp"

#include <fmt/format.h>

namespace quillon::engine::cloud {

namespace {

std::string_view layer_sentence(Sentence meaning) {
  switch (meaning) {
    case Sentence::FolderNotEmpty:
      return kFolderNotEmpty;
    case Sentence::RootRemoval:
      return kRootRemoval;
    case Sentence::FileMissing:
    case Sentence::ItemMissing:
      return kFileMissing;
    case Sentence::FolderMissing:
      return kFolderMissing;
    case Sentence::ListingPathInvalid:
      return kListingPathInvalid;
    case Sentence::UploadComplete:
      return kTransferComplete;
    case Sentence::FolderNotFile:
      return kFolderNotFile;
    case Sentence::FileNotFolder:
      return kFileNotFolder;
    case Sentence::FileInTheWay:
      return kFileInTheWay;
    case Sentence::EmptyFile:
    case Sentence::CompleteCopyClosing:
    case Sentence::FileForFolder:
      break;
  }
  // An empty template formats to an empty string, so a meaning that ends here says nothing unless
  // the service has its own row.
  return {};
}

}  // namespace

std::string cloud_sentence(core::Protocol protocol, Sentence meaning, const Shown& shown) {
  std::string_view text = layer_sentence(meaning);
  for (const OwnSentence& own : kOwnSentences) {
    // The scan doesn't stop at a match, so of two rows with the same protocol and meaning the
    // later would win.
    if (own.protocol == protocol && own.meaning == meaning) text = own.text;
  }
  // The template is known only at run time, so a placeholder other than these four throws
  // fmt::format_error here instead of failing the build. Unused arguments are ignored.
  return fmt::format(fmt::runtime(text), fmt::arg("path", shown.path), fmt::arg("name", shown.name),
                     fmt::arg("first_missing", shown.first_missing), fmt::arg("size", shown.size));
}

}  // namespace quillon::engine::cloud
