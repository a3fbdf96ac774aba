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

std::span<const CloudService* const> cloud_services() {
  // One line per service whose backend is built: its CloudService record, declared in the
  // service's own folder.
  static const std::vector<const CloudService*> services = {
      &s3::kS3Service,
      &storj::kStorjService,
      &webdav::kWebDavsService,
      &azure::kAzureFilesService,
      &azure::kAzureBlobService,
      &webdav::kWebDavService,
      &hdfs::kHdfsService,
      &sia::kSiaService,
      &httpindex::kHttpIndexService,
      &oracle::kOracleService,
      &qingstor::kQingStorService,
      &netstorage::kNetStorageService,
      &seafile::kSeafileService,
      &onedrive::kOneDriveService,
      &swift::kSwiftService,
      &filen::kFilenService,
      &internxt::kInternxtService,
      &jottacloud::kJottacloudService,
      &pcloud::kPCloudService,
      &yandex::kYandexService,
      &hidrive::kHiDriveService,
      &koofr::kKoofrService,
      &mailru::kMailruService,
      &gcs::kGcsService,
      &b2::kB2Service,
      &googledrive::kGoogleDriveService,
      &googlephotos::kGooglePhotosService,
      &dropbox::kDropboxService,
      &box::kBoxService,
      &sharefile::kShareFileService,
      &icloud::kICloudService,
      &mega::kMegaService,
      &zoho::kZohoService,
      &filescom::kFilesComService,
      &quatrix::kQuatrixService,
      &filefabric::kFileFabricService,
      &sugarsync::kSugarSyncService,
      &putio::kPutIoService,
      &premiumize::kPremiumizeService,
      &linkbox::kLinkboxService,
      &pikpak::kPikPakService,
      &fichier::kFichierService,
      &gofile::kGofileService,
      &pixeldrain::kPixeldrainService,
      &ulozto::kUlozToService,
      &filelu::kFileLuService,
      &shade::kShadeService,
      &dosya::kDosyaService,
      &drime::kDrimeService,
      &opendrive::kOpenDriveService,
      &huaweidrive::kHuaweiDriveService,
      &doi::kDoiService,
      &internetarchive::kInternetArchiveService,
      &cloudinary::kCloudinaryService,
      &imagekit::kImageKitService,
      &protondrive::kProtonDriveService,
  };
  return services;
}

void register_cloud_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const CloudService* service : cloud_services()) {
      register_protocol_backend(service->protocol, {service->make_backend, service->capabilities});
    }
  });
}

}  // namespace quillon::engine::cloud
