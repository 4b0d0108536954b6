// The permission snapshot of the process: built from the store, cached for every request, discarded
// after every write that changes what it holds; and the subject (user, groups) of a user. The
// `Server` methods `rules`, `invalidatePerms` and `subjectFor` (perms.cc) use what is here.
//
// `permState` holds the cached snapshot behind an atomic pointer together with a generation counter
// that every invalidation bumps. A snapshot is served only while its generation is current, and a
// build that began before an invalidation is returned to its caller but never cached, so rights
// that were just revoked are not kept in force by a slow build.
//
// Thread-safety: `permState` may be used by any number of threads at once without a lock; requests
// that find no snapshot at the same moment may each build one. `buildRules` and `subjectOf` only
// read the store they are given.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/errors.h"
#include "internal/perm/perm.h"

namespace tp::store {
class Store;
}

namespace tp::server {

// A snapshot from the store's areas, fields, groups, grants and field rules, read from st (a
// transaction's child store included); GlobalTypes is set to globalTypes (may be empty). The first
// store error ends the build.
Result<perm::Rules> buildRules(store::Store& st, perm::GlobalTypesFunc globalTypes);

// The subject of a user: none gives the empty subject; administrators get no groups; anyone else
// the groups of his memberships in force, ascending. Limit stays unset.
Result<perm::Subject> subjectOf(store::Store& st, const store::User* u);

class permState {
 public:
  using Build = std::function<Result<perm::Rules>()>;

  // The cached snapshot, or a new one from build, cached when no invalidation happened since the
  // build began. A build error is returned and nothing is cached.
  Result<std::shared_ptr<const perm::Rules>> rules(const Build& build);
  // Discards the cached snapshot; builds that are running are not cached.
  void invalidate();

 private:
  struct snapshot {
    uint64_t gen = 0;
    std::shared_ptr<const perm::Rules> rules;
  };
  std::atomic<uint64_t> gen_{0};
  std::atomic<std::shared_ptr<const snapshot>> cache_;
};

}  // namespace tp::server
