#include "engine/cloud/services.hpp"

#include <mutex>
#include <vector>

#include "engine/capabilities.hpp"
#include "engine/cloud/azure/blob_backend.hpp"
#include "engine/cloud/azure/files_backend.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/httpindex/backend.hpp"
#include "engine/cloud/netstorage/netstorage.hpp"
#include "engine/cloud/oracle/oracle.hpp"
#include "engine/cloud/qingstor/qingstor.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "engine/cloud/storj/storj.hpp"
#include "engine/cloud/webdav/backend.hpp"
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
  };
  return services;
}

void register_cloud_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const CloudService* service : cloud_services()) {
      register_protocol_backend(service->protocol,
                                {service->make_backend, service->capabilities});
    }
  });
}

}  // namespace quillon::engine::cloud
