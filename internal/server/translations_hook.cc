// What a recorded publish asks of translation jobs: they are opened, refreshed and closed from the
// CMS's language versions of what was published (translations_publish.cc).
#include "internal/server/publish.h"
#include "internal/server/server.h"
#include "internal/server/translations.h"
#include "internal/store/content.h"

namespace tp::server {

void publisher::translationsAfterPublish(const Context& ctx, const store::Package& p, const store::Workspace& ws,
                                         const std::vector<store::PackageItem>& items,
                                         const std::set<int64_t>& published) {
  jobsAfterPublish(ctx, *s.trans_->env, *s.trans_->settings(), p, ws, items, published);
}

}  // namespace tp::server
