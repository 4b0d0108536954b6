// Linked into the test executables that make many accounts (tp_test's CHEAP_HASHES): their
// passwords are hashed with 64 KiB of work memory instead of 19 MiB. The code that hashes and
// checks is the same; the package's own tests keep the real parameters.
#include "internal/auth/internal.h"

namespace {
const bool kCheapHashes = (tp::auth::SetHashMemoryForTesting(64), true);
}  // namespace
