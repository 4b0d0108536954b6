// The permission snapshot: building it from the store, caching it with its generation, and the
// subject of a user.
#include "internal/server/perms.h"

#include "internal/server/cms.h"

#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tp::server {

Result<perm::Rules> buildRules(store::Store& st, perm::GlobalTypesFunc globalTypes) {
  TP_ASSIGN_OR_RETURN(auto areas, st.ListCMSAreas());
  TP_ASSIGN_OR_RETURN(auto fields, st.ListCMSFields());
  TP_ASSIGN_OR_RETURN(auto groups, st.ListGroups());
  TP_ASSIGN_OR_RETURN(auto areaRules, st.ListAreaRules(0));
  TP_ASSIGN_OR_RETURN(auto fieldRules, st.ListFieldRules(0));
  perm::Rules r = perm::BuildRules(areas, fields, groups, areaRules, fieldRules);
  r.GlobalTypes = std::move(globalTypes);
  return r;
}

Result<perm::Subject> subjectOf(store::Store& st, const store::User* u) {
  perm::Subject s;
  if (!u) return s;
  s.UserID = u->ID;
  s.Admin = u->IsAdmin();
  if (!s.Admin) {
    TP_ASSIGN_OR_RETURN(s.Groups, st.UserGroupIDs(u->ID));
  }
  return s;
}

Result<std::shared_ptr<const perm::Rules>> permState::rules(const Build& build) {
  const uint64_t gen = gen_.load();
  if (std::shared_ptr<const snapshot> cur = cache_.load(); cur && cur->gen == gen) return cur->rules;
  TP_ASSIGN_OR_RETURN(perm::Rules built, build());
  auto fresh = std::make_shared<const perm::Rules>(std::move(built));
  // A snapshot stored by a build that an invalidation overtook after this check carries the old
  // generation, so no reader ever serves it.
  if (gen_.load() == gen) cache_.store(std::make_shared<const snapshot>(snapshot{gen, fresh}));
  return std::shared_ptr<const perm::Rules>(std::move(fresh));
}

void permState::invalidate() {
  gen_.fetch_add(1);
  cache_.store(nullptr);
}

// ---- Server ----

Result<std::shared_ptr<const perm::Rules>> Server::rules() {
  // The block types inside global blocks come from the CMS connection's cache.
  return perms_->rules([this] {
    return buildRules(Store, [this](int64_t id) {
      perm::BlockTypes out;
      if (auto t = cms_->globalTypes(id)) out.insert(t->begin(), t->end());
      return out;
    });
  });
}

void Server::invalidatePerms() { perms_->invalidate(); }

Result<perm::Subject> Server::subjectFor(const store::User* u) { return subjectOf(Store, u); }

}  // namespace tp::server
