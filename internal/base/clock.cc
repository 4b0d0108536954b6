#include "internal/base/clock.h"

namespace tp {

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace tp
