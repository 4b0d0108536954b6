// What a recorded publish asks of translation jobs. Until jobs exist it does nothing.
#include "internal/server/server.h"
#include "internal/store/content.h"

namespace tp::server {

void Server::translationsAfterPublish(const Context& ctx, const store::Package& p, const store::Workspace& ws,
                                      const std::vector<store::PackageItem>& items, const std::set<int64_t>& published) {}

}  // namespace tp::server
