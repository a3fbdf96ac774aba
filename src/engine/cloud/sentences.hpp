#pragma once
// The sentences the cloud layer's shared steps say, one for each meaning, and the services
// whose users read a sentence of their own for one of them. A step says
// cloud_sentence(protocol, meaning, shown): the service's own sentence when the table below
// holds one, else the layer's. A sentence names what it is about by "{path}" (the item's whole
// path), "{name}" (its name alone) and "{first_missing}" (the first folder of a path that
// isn't there); an upload's closing line its size by "{size}".
#include <cstdint>
#include <string>
#include <string_view>

#include "core/protocol.hpp"

namespace quillon::engine::cloud {

// What a shared step refuses or reports.
enum class Sentence : std::uint8_t {
  FolderNotEmpty,  // an rmdir of a folder that holds anything
  RootRemoval,     // an rmdir of the root
  // The closing line of a download whose local copy was complete already, after "The local copy
  // is already complete": none by default.
  CompleteCopyClosing,
  FileMissing,    // the file an operation names isn't there
  FolderMissing,  // nor the folder
  ItemMissing,    // nor the item, file or folder
  // A file stands where the path names a folder: FolderMissing's sentence by default.
  FileForFolder,
  // The text a listing names no folder in the current one: "{name}" is the text as it was
  // given, "{path}" the current folder.
  ListingPathInvalid,
  // The closing line of an upload that succeeded; "{size}" is the local file's size in bytes.
  UploadComplete,
  FolderNotFile,  // a delete names a folder
  FileNotFolder,  // an rmdir, or a listing, names a file
  // An upload of an empty file to a service that can't store one: none, by default, where the
  // service stores empty files.
  EmptyFile,
  // The mkdir chain finds a file where the path names a folder.
  FileInTheWay,
};

// The layer's sentences.
inline constexpr std::string_view kFolderNotEmpty = "The folder isn't empty.";
inline constexpr std::string_view kRootRemoval = "The root folder can't be removed.";
inline constexpr std::string_view kFileMissing = "File {path} not found";
inline constexpr std::string_view kFolderMissing = "Folder {path} not found";
inline constexpr std::string_view kListingPathInvalid = "Invalid folder path: {name}";
inline constexpr std::string_view kFolderNotFile = "{path} is a folder, not a file.";
inline constexpr std::string_view kFileNotFolder = "{path} is a file, not a folder.";
inline constexpr std::string_view kFileInTheWay = "A file named {name} already exists";

// A service's own sentence of a meaning.
struct OwnSentence {
  core::Protocol protocol;
  Sentence meaning;
  std::string_view text;
};

inline constexpr std::string_view kFolderNamedNotEmpty = "Folder {path} isn't empty";
inline constexpr std::string_view kRootRemovalBare = "The root folder can't be removed";
inline constexpr std::string_view kTransferComplete = "Transfer complete";
inline constexpr std::string_view kPathDoesntExist = "{path} doesn't exist.";
inline constexpr std::string_view kFolderDoesntExist = "The folder {first_missing} doesn't exist.";
inline constexpr std::string_view kListingPathInvalidInCurrent =
    "Invalid folder path: {path} / {name}";
inline constexpr std::string_view kUploadCompleteBytes = "Transfer complete, {size} bytes";
inline constexpr std::string_view kFileCalledInTheWay = "A file called {name} is in the way.";

// The services' own sentences.
inline constexpr OwnSentence kOwnSentences[] = {
    {core::kProtocolWebDav, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolWebDavs, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolSia, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolOneDrive, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolGoogleDrive, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolProtonDrive, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolCloudinary, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolImageKit, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolS3, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolStorj, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolOracle, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolQingStor, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolGcs, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolB2, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolAzureBlob, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolSwift, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolInternetArchive, Sentence::FolderNotEmpty, kFolderNamedNotEmpty},
    {core::kProtocolNetStorage, Sentence::RootRemoval, kRootRemovalBare},
    {core::kProtocolCloudinary, Sentence::RootRemoval, kRootRemovalBare},
    {core::kProtocolImageKit, Sentence::RootRemoval, kRootRemovalBare},
    {core::kProtocolFichier, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolGofile, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolPixeldrain, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolUlozto, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolFileLu, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolSeafile, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolICloud, Sentence::CompleteCopyClosing, kTransferComplete},
    {core::kProtocolFileFabric, Sentence::FileMissing, "File not found: {path}"},
    {core::kProtocolFileFabric, Sentence::FolderMissing, "Folder not found: {path}"},
    {core::kProtocolFileFabric, Sentence::ItemMissing, "Not found: {path}"},
    {core::kProtocolDrime, Sentence::FileMissing, "File not found: {path}"},
    {core::kProtocolDrime, Sentence::FolderMissing, "Folder not found: {path}"},
    {core::kProtocolDrime, Sentence::ItemMissing, "Not found: {path}"},
    {core::kProtocolOpenDrive, Sentence::FileMissing, kPathDoesntExist},
    {core::kProtocolOpenDrive, Sentence::FolderMissing, kFolderDoesntExist},
    {core::kProtocolOpenDrive, Sentence::ItemMissing, kPathDoesntExist},
    {core::kProtocolSugarSync, Sentence::FileMissing, kPathDoesntExist},
    {core::kProtocolSugarSync, Sentence::FolderMissing, kFolderDoesntExist},
    {core::kProtocolSugarSync, Sentence::ItemMissing, kPathDoesntExist},
    {core::kProtocolPutIo, Sentence::FileMissing, kPathDoesntExist},
    {core::kProtocolPutIo, Sentence::FolderMissing, kFolderDoesntExist},
    {core::kProtocolPutIo, Sentence::ItemMissing, kPathDoesntExist},
    {core::kProtocolPutIo, Sentence::FileForFolder, "{first_missing} is a file, not a folder."},
    {core::kProtocolPikPak, Sentence::FolderMissing, kFolderDoesntExist},
    {core::kProtocolHuaweiDrive, Sentence::FileMissing, "{name} doesn't exist."},
    {core::kProtocolHuaweiDrive, Sentence::FolderMissing, kFolderDoesntExist},
    {core::kProtocolHuaweiDrive, Sentence::ItemMissing, "{name} doesn't exist."},
    {core::kProtocolWebDav, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolWebDavs, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolHdfs, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolSia, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolAzureFiles, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolDoi, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolCloudinary, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolImageKit, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolGoogleDrive, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolS3, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolStorj, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolB2, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolAzureBlob, Sentence::ListingPathInvalid, kListingPathInvalidInCurrent},
    {core::kProtocolBox, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolShareFile, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolZoho, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolHiDrive, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolJottacloud, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolPremiumize, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolGoogleDrive, Sentence::UploadComplete, kUploadCompleteBytes},
    {core::kProtocolInternetArchive, Sentence::UploadComplete,
     "Transfer complete; the archive may take a few minutes to list the file"},
    {core::kProtocolPixeldrain, Sentence::FileNotFolder, "{path} is a file, not a folder"},
    {core::kProtocolDosya, Sentence::EmptyFile, "dosya.dev can't store empty files."},
    {core::kProtocolLinkbox, Sentence::EmptyFile, "Linkbox can't store empty files."},
    {core::kProtocolFichier, Sentence::EmptyFile, "1Fichier can't store empty files."},
    {core::kProtocolPikPak, Sentence::FileInTheWay, kFileCalledInTheWay},
    {core::kProtocolQuatrix, Sentence::FileInTheWay, kFileCalledInTheWay},
    {core::kProtocolHuaweiDrive, Sentence::FileInTheWay, kFileCalledInTheWay},
    {core::kProtocolICloud, Sentence::FileInTheWay, "A file named {path} is in the way"},
};

// What a sentence names, each as it is shown.
struct Shown {
  std::string path{};
  std::string name{};
  std::string first_missing{};
  std::uint64_t size = 0;
};

// The sentence the service of `protocol` says for `meaning`; empty where it says none.
std::string cloud_sentence(core::Protocol protocol, Sentence meaning, const Shown& shown = {});

}  // namespace quillon::engine::cloud
