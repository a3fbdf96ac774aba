#include "engine/cloud/services.hpp"

#include <mutex>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "engine/cloud/b2/backend.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/doi/backend.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/gcs/backend.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "engine/cloud/googledrive/backend.hpp"
#include "engine/cloud/googlephotos/backend.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/httpindex/backend.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/internetarchive/backend.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "engine/cloud/netstorage/netstorage.hpp"
#include "engine/cloud/onedrive/backend.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/protondrive/backend.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/ulozto/backend.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/cloud/zoho/backend.hpp"
#include "engine/factory.hpp"

namespace quillon::engine::cloud {

namespace {

template <class Backend>
BackendPtr make() {
  return std::make_unique<Backend>();
}

// WebDAV is one backend under two protocols: over TLS and over plain HTTP.
template <core::Protocol protocol>
BackendPtr make_webdav() {
  return std::make_unique<webdav::WebDavBackend>(cloud_service(protocol));
}

// One row per service whose backend is built, in protocol id order: its protocol, its builder,
// what the protocol registry publishes of it, and the sentences its base logs for a permission
// change and a raw command it can't take.
const CloudService kServices[] = {
    {
        .protocol = core::kProtocolS3,
        .make_backend = make<s3::S3Backend>,
        .capabilities = {.server_move = true, .plain_http_form = true},
        .flows = {.skips_upload_target_look = true, .no_listed_line = true},
        .no_permissions =
            "S3 has no file permissions to change; use the site's Object ACL setting instead",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolStorj,
        .make_backend = storj::storj_backend,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .no_listed_line = true},
        .no_permissions = "Storj has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolWebDavs,
        .make_backend = make_webdav<core::kProtocolWebDavs>,
        .capabilities = {.server_move = true},
        // A DELETE takes a file or a folder alike: lighttpd removes a folder with everything in it
        // for a DELETE of its name without the closing "/".
        .flows = {.removes_either_kind = true, .server_makes_parents = true},
        .no_permissions = "WebDAV has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolAzureFiles,
        .make_backend = make<azure::AzureFilesBackend>,
        .capabilities = {.server_move = true},
        // A redirected request is never followed (it could carry the SAS of a rename source
        // elsewhere) and never taken as done.
        .flows = {.closes_every_transfer = true, .follows_no_redirects = true},
        .no_permissions = "Azure Files has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolAzureBlob,
        .make_backend = make<azure::AzureBlobBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true,
                  .closes_every_transfer = true,
                  .listed_before_names_checked = true},
        .no_permissions = "Azure Blob Storage has no file permissions to change",
        .no_raw_commands = "Azure Blob Storage can't take raw commands.",
    },
    {
        .protocol = core::kProtocolWebDav,
        .make_backend = make_webdav<core::kProtocolWebDav>,
        .capabilities = {.server_move = true, .plain_http_form = true},
        // A DELETE takes a file or a folder alike: lighttpd removes a folder with everything in it
        // for a DELETE of its name without the closing "/".
        .flows = {.removes_either_kind = true, .server_makes_parents = true},
        .no_permissions = "WebDAV has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolHdfs,
        .make_backend = make<hdfs::HdfsBackend>,
        .capabilities = {.permissions = true, .server_move = true, .plain_http_form = true},
        // A DELETE of a path takes a file or an empty folder alike.
        // WebHDFS answers a RENAME onto a file with false, but moves the item into a folder of the
        // target's name: the flow looks the target up first. Its redirects name the data nodes,
        // which the backend reaches itself.
        .flows = {.removes_either_kind = true,
                  .rename_looks_at_target = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true,
                  .follows_no_redirects = true},
        .no_permissions = {},
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolSia,
        .make_backend = make<sia::SiaBackend>,
        .capabilities = {.server_move = true, .plain_http_form = true},
        // A folder is the prefix of its objects' keys: a rename onto a folder's name, or of a
        // folder onto a file's, would stand the two side by side. The flow looks at the target
        // first. An rmdir of a file's name finds no objects below it and would answer as done.
        .flows = {.removes_either_kind = true,
                  .rename_looks_at_target = true,
                  .chain_looks_at_files = true},
        .no_permissions = "Sia has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolHttpIndex,
        .make_backend = make<httpindex::HttpIndexBackend>,
        .capabilities = {.plain_http_form = true},
        .flows = {.skips_upload_target_look = true},
        .no_permissions = "This site is read only, so files can't be uploaded, changed or deleted.",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolOracle,
        .make_backend = make<oracle::OracleBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .no_listed_line = true},
        .no_permissions = "Oracle Object Storage has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolQingStor,
        .make_backend = make<qingstor::QingStorBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .no_listed_line = true},
        .no_permissions = "QingStor has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolNetStorage,
        .make_backend = make<netstorage::NetStorageBackend>,
        .capabilities = {.server_move = true},
        // A redirect comes back like any other reply and fails the status check.
        .flows = {.rename_looks_at_target = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true,
                  .shows_file_name_alone = true,
                  .follows_no_redirects = true},
        .no_permissions = "NetStorage has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolSeafile,
        .make_backend = make<seafile::SeafileBackend>,
        .capabilities = {.server_move = true, .plain_http_form = true},
        .flows = {},
        .no_permissions = "Seafile has no file permissions to change",
        .no_raw_commands = "Seafile can't take raw commands.",
    },
    {
        .protocol = core::kProtocolOneDrive,
        .make_backend = make<onedrive::OneDriveBackend>,
        .capabilities = {.server_move = true},
        // One removal of an item takes a file or a folder alike.
        .flows = {.removes_either_kind = true},
        .no_permissions = "OneDrive has no file permissions to change",
        .no_raw_commands = "OneDrive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolSwift,
        .make_backend = make<swift::SwiftBackend>,
        .capabilities = {.server_move = true, .plain_http_form = true},
        .flows = {.skips_upload_target_look = true,
                  .closes_every_transfer = true,
                  .no_listed_line = true,
                  .empty_path_is_last_listed = true},
        .no_permissions = "Swift has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolFilen,
        .make_backend = make<filen::FilenBackend>,
        .capabilities = {.server_move = true},
        .flows = {.chain_looks_at_files = true},
        .no_permissions = "Filen has no file permissions to change",
        .no_raw_commands = "Filen can't take raw commands.",
    },
    {
        .protocol = core::kProtocolInternxt,
        .make_backend = make<internxt::InternxtBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .chain_looks_at_files = true},
        .no_permissions = "Internxt has no file permissions to change",
        .no_raw_commands = "Internxt can't take raw commands.",
    },
    {
        .protocol = core::kProtocolJottacloud,
        .make_backend = make<jottacloud::JottacloudBackend>,
        .capabilities = {.server_move = true},
        // The service replaces what the target names: the rename flow looks at it first.
        .flows = {.rename_looks_at_target = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true},
        .no_permissions = "Jottacloud has no file permissions to change",
        .no_raw_commands = "Jottacloud can't take raw commands.",
    },
    {
        .protocol = core::kProtocolPCloud,
        .make_backend = make<pcloud::PCloudBackend>,
        .capabilities = {.server_move = true},
        // The service replaces a file at the target: the rename flow looks at it first.
        .flows = {.rename_looks_at_target = true},
        .no_permissions = "pCloud has no file permissions to change.",
        .no_raw_commands = "pCloud can't take raw commands.",
    },
    {
        .protocol = core::kProtocolYandex,
        .make_backend = make<yandex::YandexBackend>,
        .capabilities = {.server_move = true},
        // One removal of a path takes a file or a folder alike.
        .flows = {.removes_either_kind = true},
        .no_permissions = "Yandex Disk has no file permissions to change.",
        .no_raw_commands = "Yandex Disk can't take raw commands.",
    },
    {
        .protocol = core::kProtocolHiDrive,
        .make_backend = make<hidrive::HiDriveBackend>,
        .capabilities = {.server_move = true},
        // The folder and the missing ones above it (make_folders).
        .flows = {.chain_looks_at_files = true, .server_makes_parents = true},
        .no_permissions = "HiDrive has no file permissions to change",
        .no_raw_commands = "HiDrive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolKoofr,
        .make_backend = make<koofr::KoofrBackend>,
        .capabilities = {.server_move = true},
        // One removal of a path takes a file or a folder alike.
        // The target is looked at first (stat_path): the service would replace it.
        .flows = {.removes_either_kind = true, .rename_looks_at_target = true},
        .no_permissions = "Koofr has no file permissions to change.",
        .no_raw_commands = "Koofr can't take raw commands.",
    },
    {
        .protocol = core::kProtocolMailru,
        .make_backend = make<mailru::MailruBackend>,
        .capabilities = {.server_move = true},
        // The whole path in one request; where its parent is missing (status 1), each level from
        // the top, the folder itself last. One removal of a path takes a file or a folder alike.
        .flows = {.removes_either_kind = true,
                  .skips_upload_target_look = true,
                  .server_makes_parents = true},
        .no_permissions = "Mail.ru Cloud has no file permissions to change.",
        .no_raw_commands = "Mail.ru Cloud can't take raw commands.",
    },
    {
        .protocol = core::kProtocolGcs,
        .make_backend = make<gcs::GcsBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true,
                  .empty_path_is_last_listed = true,
                  .address_setting = "endpoint"},
        .no_permissions = "Google Cloud Storage has no file permissions to change; use object ACLs "
                          "or IAM in the Cloud console",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolB2,
        .make_backend = make<b2::B2Backend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true},
        .no_permissions = "B2 has no file permissions to change",
        .no_raw_commands = "B2 can't take raw commands.",
    },
    {
        .protocol = core::kProtocolGoogleDrive,
        .make_backend = make<googledrive::GoogleDriveBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .empty_path_is_last_listed = true},
        .no_permissions = "Google Drive has no file permissions to change",
        .no_raw_commands = "Google Drive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolGooglePhotos,
        .make_backend = make<googlephotos::GooglePhotosBackend>,
        .capabilities = {},
        .flows = {.skips_upload_target_look = true, .downloads_start_over = true},
        .no_permissions = "Google Photos has no file permissions to change",
        .no_raw_commands = "Google Photos can't take raw commands.",
    },
    {
        .protocol = core::kProtocolDropbox,
        .make_backend = make<dropbox::DropboxBackend>,
        .capabilities = {.server_move = true},
        // Its delete takes a folder with everything in it as readily as a file.
        .flows = {.removes_either_kind = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true},
        .no_permissions = "Dropbox has no file permissions to change",
        .no_raw_commands = "Dropbox can't take raw commands.",
    },
    {
        .protocol = core::kProtocolBox,
        .make_backend = make<box::BoxBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .names = NameCase::Insensitive},
        .no_permissions = "Box has no file permissions to change",
        .no_raw_commands = "Box can't take raw commands.",
    },
    {
        .protocol = core::kProtocolShareFile,
        .make_backend = make<sharefile::ShareFileBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .names = NameCase::Insensitive},
        .no_permissions = "ShareFile has no file permissions to change",
        .no_raw_commands = "ShareFile can't take raw commands.",
    },
    {
        .protocol = core::kProtocolICloud,
        .make_backend = make<icloud::ICloudDriveBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true, .names = NameCase::Insensitive},
        .no_permissions = "iCloud Drive has no file permissions to change",
        .no_raw_commands = "iCloud Drive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolMega,
        .make_backend = make<mega::MegaBackend>,
        .capabilities = {.server_move = true},
        .flows = {.chain_looks_at_files = true, .downloads_start_over = true},
        .no_permissions = "MEGA has no file permissions to change",
        .no_raw_commands = "MEGA can't take raw commands.",
    },
    {
        .protocol = core::kProtocolZoho,
        .make_backend = make<zoho::ZohoBackend>,
        .capabilities = {.server_move = true},
        // WorkDrive would keep both items or replace one: the flow looks the target up first.
        .flows = {.rename_looks_at_target = true, .skips_upload_target_look = true},
        .no_permissions = "Zoho WorkDrive has no file permissions to change",
        .no_raw_commands = "Zoho WorkDrive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolFilesCom,
        .make_backend = make<filescom::FilesComBackend>,
        .capabilities = {.server_move = true},
        // Its delete of a path takes an empty folder, and its folder removal a file.
        .flows = {.removes_either_kind = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true},
        .no_permissions = "Files.com has no file permissions to change",
        .no_raw_commands = "Files.com can't take raw commands.",
    },
    {
        .protocol = core::kProtocolQuatrix,
        .make_backend = make<quatrix::QuatrixBackend>,
        .capabilities = {.server_move = true},
        // Nothing is replaced by a rename: the rename flow refuses an item of the new name first,
        // found by the service's own lookup of a path (item_at).
        .flows = {.rename_looks_at_target = true, .skips_upload_target_look = true},
        .no_permissions = "Quatrix has no file permissions to change",
        .no_raw_commands = "Quatrix can't take raw commands.",
    },
    {
        .protocol = core::kProtocolFileFabric,
        .make_backend = make<filefabric::FileFabricBackend>,
        .capabilities = {.server_move = true},
        // Nothing is replaced by a rename: the rename flow refuses an item of the new name first.
        .flows = {.rename_looks_at_target = true, .names = NameCase::Insensitive},
        .no_permissions = "The File Fabric has no file permissions to change",
        .no_raw_commands = "The File Fabric can't take raw commands.",
    },
    {
        .protocol = core::kProtocolSugarSync,
        .make_backend = make<sugarsync::SugarSyncBackend>,
        .capabilities = {.server_move = true},
        // A rename onto a name taken is refused by the family's check before move_item.
        .flows = {.rename_looks_at_target = true,
                  .skips_upload_target_look = true,
                  .names = NameCase::Insensitive},
        .no_permissions = "SugarSync has no file permissions to change.",
        .no_raw_commands = "SugarSync can't take raw commands.",
    },
    {
        .protocol = core::kProtocolPutIo,
        .make_backend = make<putio::PutIoBackend>,
        .capabilities = {.server_move = true},
        // put.io would keep both items under one name: the family looks at the target first.
        .flows = {.rename_looks_at_target = true, .skips_upload_target_look = true},
        .no_permissions = "put.io has no file permissions to change.",
        .no_raw_commands = "put.io can't take raw commands.",
    },
    {
        .protocol = core::kProtocolPremiumize,
        .make_backend = make<premiumize::PremiumizeBackend>,
        .capabilities = {.server_move = true},
        // premiumize.me would keep two items of one name: the flow looks the target up first.
        .flows = {.rename_looks_at_target = true,
                  .skips_upload_target_look = true,
                  .names = NameCase::Insensitive},
        .no_permissions = "premiumize.me has no file permissions to change",
        .no_raw_commands = "premiumize.me can't take raw commands.",
    },
    {
        .protocol = core::kProtocolLinkbox,
        .make_backend = make<linkbox::LinkboxBackend>,
        .capabilities = {},
        .flows = {.names = NameCase::Insensitive},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "Linkbox can't take raw commands.",
    },
    {
        .protocol = core::kProtocolPikPak,
        .make_backend = make<pikpak::PikPakBackend>,
        .capabilities = {},
        .flows = {.skips_upload_target_look = true},
        .no_permissions = "PikPak has no file permissions to change.",
        .no_raw_commands = "PikPak can't take raw commands.",
    },
    {
        .protocol = core::kProtocolFichier,
        .make_backend = make<fichier::FichierBackend>,
        .capabilities = {.server_move = true},
        // The service keeps several items of one name side by side: the rename flow looks at the
        // target first, so that a rename never makes a second one.
        .flows = {.rename_looks_at_target = true, .chain_looks_at_files = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "1Fichier can't take raw commands.",
    },
    {
        .protocol = core::kProtocolGofile,
        .make_backend = make<gofile::GofileBackend>,
        .capabilities = {.server_move = true},
        // The service keeps several items of one name side by side: the rename flow looks at the
        // target first, so that a rename never makes a second one.
        .flows = {.rename_looks_at_target = true, .chain_looks_at_files = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "Gofile can't take raw commands.",
    },
    {
        .protocol = core::kProtocolPixeldrain,
        .make_backend = make<pixeldrain::PixeldrainBackend>,
        .capabilities = {.server_move = true},
        // A DELETE of a path takes a file or an empty folder alike.
        .flows = {.removes_either_kind = true,
                  .chain_looks_at_files = true,
                  .server_makes_parents = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "Pixeldrain can't take raw commands.",
    },
    {
        .protocol = core::kProtocolUlozto,
        .make_backend = make<ulozto::UlozToBackend>,
        .capabilities = {.server_move = true},
        // Nothing is replaced by a move: the rename flow looks at the target first, files and
        // folders.
        .flows = {.rename_looks_at_target = true, .chain_looks_at_files = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "Uloz.to can't take raw commands.",
    },
    {
        .protocol = core::kProtocolFileLu,
        .make_backend = make<filelu::FileLuBackend>,
        .capabilities = {},
        .flows = {.chain_looks_at_files = true, .server_makes_parents = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "FileLu can't take raw commands.",
    },
    {
        .protocol = core::kProtocolShade,
        .make_backend = make<shade::ShadeBackend>,
        .capabilities = {.server_move = true},
        // The move has no way to refuse an existing target: the rename flow looks at it first.
        // One removal of a path takes a file or a folder alike. The 307 of a download names its
        // link in the body, which the backend reads itself.
        .flows = {.removes_either_kind = true,
                  .rename_looks_at_target = true,
                  .follows_no_redirects = true},
        .no_permissions = "Shade has no file permissions to change.",
        .no_raw_commands = "Shade can't take raw commands.",
    },
    {
        .protocol = core::kProtocolDosya,
        .make_backend = make<dosya::DosyaBackend>,
        .capabilities = {.server_move = true},
        // Neither move refuses an item at the target: the rename flow looks at it first. A
        // download's link comes as a redirect the backend reads; nothing else is followed either,
        // so the key never goes where a reply points.
        .flows = {.rename_looks_at_target = true,
                  .chain_looks_at_files = true,
                  .follows_no_redirects = true},
        .no_permissions = "This server type can't do that",
        .no_raw_commands = "dosya.dev can't take raw commands.",
    },
    {
        .protocol = core::kProtocolDrime,
        .make_backend = make<drime::DrimeBackend>,
        .capabilities = {.server_move = true},
        // Neither the move nor the new name may replace an entry: the family looks at the target
        // first.
        .flows = {.rename_looks_at_target = true, .skips_upload_target_look = true},
        .no_permissions = "Drime has no file permissions to change",
        .no_raw_commands = "Drime can't take raw commands.",
    },
    {
        .protocol = core::kProtocolOpenDrive,
        .make_backend = make<opendrive::OpenDriveBackend>,
        .capabilities = {.server_move = true},
        .flows = {.chain_looks_at_files = true, .names = NameCase::Insensitive},
        .no_permissions = "OpenDrive has no file permissions to change.",
        .no_raw_commands = "OpenDrive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolHuaweiDrive,
        .make_backend = make<huaweidrive::HuaweiDriveBackend>,
        .capabilities = {.server_move = true},
        // The service keeps two items of one name side by side: the family looks at the target
        // first.
        .flows = {.rename_looks_at_target = true, .skips_upload_target_look = true},
        .no_permissions = "Huawei Drive has no file permissions to change.",
        .no_raw_commands = "Huawei Drive can't take raw commands.",
    },
    {
        .protocol = core::kProtocolDoi,
        .make_backend = make<doi::DoiBackend>,
        .capabilities = {},
        .flows = {.skips_upload_target_look = true, .lists_quietly = true},
        .no_permissions =
            "DOI datasets are read only, so files can't be uploaded, changed or deleted.",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolInternetArchive,
        .make_backend = make<internetarchive::InternetArchiveBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true},
        .no_permissions = "The Internet Archive has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolCloudinary,
        .make_backend = make<cloudinary::CloudinaryBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true,
                  .server_makes_parents = true,
                  .shows_file_name_alone = true,
                  .no_listed_line = true},
        .no_permissions = "Cloudinary has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolImageKit,
        .make_backend = make<imagekit::ImageKitBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true,
                  .server_makes_parents = true,
                  .shows_file_name_alone = true,
                  .no_listed_line = true},
        .no_permissions = "ImageKit has no file permissions to change",
        .no_raw_commands = "This server type can't do that",
    },
    {
        .protocol = core::kProtocolProtonDrive,
        .make_backend = make<protondrive::ProtonDriveBackend>,
        .capabilities = {.server_move = true},
        .flows = {.skips_upload_target_look = true},
        .no_permissions = "Proton Drive has no file permissions to change",
        .no_raw_commands = "Proton Drive can't take raw commands",
    },
};

}  // namespace

std::span<const CloudService> cloud_services() { return kServices; }

const CloudService& cloud_service(core::Protocol protocol) {
  for (const CloudService& service : kServices) {
    if (service.protocol == protocol) return service;
  }
  // Only a backend built for a protocol outside the table asks for one: it gets a record that
  // publishes nothing and refuses as a generic server does.
  static const CloudService unknown{.protocol = core::kProtocolUnknown,
                                    .make_backend = nullptr,
                                    .capabilities = {},
                                    .no_permissions = "This server type can't do that",
                                    .no_raw_commands = "This server type can't do that"};
  return unknown;
}

void register_cloud_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const CloudService& service : cloud_services()) {
      register_protocol_backend(service.protocol, {service.make_backend, service.capabilities});
    }
  });
}

}  // namespace quillon::engine::cloud
