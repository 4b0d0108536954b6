// Static bytes sent from a file (RegisterStatic): the registered regions, and the file that holds
// a reply body lying within one of them, found in the program's own file or made as a sealed
// memory file on first use. The transport hands that file to the socket by sendfile.
//
// Thread-safety: every function may be called from any thread; the regions are guarded by
// regionsMu, and each region's file is found or made once.
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/log.h"
#include "internal/http/http.h"
#include "internal/http/internal.h"
#include "internal/http/mutex.h"

namespace tp::http {

namespace {

struct StaticRegion {
  std::string_view bytes;
  std::once_flag made;
  int fd = -1;       // the file that holds the bytes once found or made; -1 when none
  off_t offset = 0;  // where in fd they start
};

internal::Mutex regionsMu;
std::vector<std::unique_ptr<StaticRegion>> regions TP_GUARDED_BY(regionsMu);  // never shrinks

// Whether fd holds bytes at offset, byte for byte.
bool FileHolds(int fd, off_t offset, std::string_view bytes) {
  std::string chunk(64 << 10, '\0');
  for (size_t done = 0; done < bytes.size();) {
    size_t want = std::min(chunk.size(), bytes.size() - done);
    ssize_t n = ::pread(fd, chunk.data(), want, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || std::memcmp(chunk.data(), bytes.data() + done, size_t(n)) != 0) return false;
    done += size_t(n);
  }
  return true;
}

// Where the program's own file holds bytes that lie in a part of the program loaded from it
// (compiled-in constants), or -1. Their pages are already in the page cache, and a regular
// file's pages go to a socket at less cost than a memory file's. The file is opened through
// /proc/self/exe, which stays the file the program was started from even when a newer one is put
// in its place; the bytes are compared once, so that a file that does not hold them (a program
// unpacked at start, say) is never used.
int FindInProgramFile(std::string_view bytes, off_t& offset) {
  struct Search {
    uintptr_t begin, end;
    std::optional<off_t> offset;
  } search{reinterpret_cast<uintptr_t>(bytes.data()), reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size(), {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto& s = *static_cast<Search*>(arg);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s.begin >= start && s.end <= start + ph.p_filesz) s.offset = off_t(ph.p_offset + (s.begin - start));
        }
        return 1;  // the first object is the program itself
      },
      &search);
  if (!search.offset) return -1;
  static const int program = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (program < 0 || !FileHolds(program, *search.offset, bytes)) return -1;
  offset = *search.offset;
  return program;
}

// A sealed memory file holding bytes, or -1.
int MakeMemoryFile(std::string_view bytes) {
  int fd = ::memfd_create("tp-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += size_t(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace internal {

// The file and offset that hold body, when it lies within registered bytes.
std::optional<std::pair<int, off_t>> StaticFile(std::string_view body) {
  StaticRegion* region = nullptr;
  {
    internal::MutexLock lk(regionsMu);
    for (auto& r : regions) {
      if (std::less_equal<>()(r->bytes.data(), body.data()) &&
          std::less_equal<>()(body.data() + body.size(), r->bytes.data() + r->bytes.size())) {
        region = r.get();
        break;
      }
    }
  }
  if (!region) return std::nullopt;
  std::call_once(region->made, [region] {
    region->fd = FindInProgramFile(region->bytes, region->offset);
    if (region->fd < 0) {
      region->fd = MakeMemoryFile(region->bytes);
      region->offset = 0;
    }
    if (region->fd < 0)
      Logf("http: no file for {} static bytes ({}); they are copied", region->bytes.size(), std::strerror(errno));
  });
  if (region->fd < 0) return std::nullopt;
  return std::pair{region->fd, region->offset + off_t(body.data() - region->bytes.data())};
}

}  // namespace internal

void RegisterStatic(std::string_view bytes) {
  if (bytes.empty()) return;
  internal::MutexLock lk(regionsMu);
  for (auto& r : regions)
    if (r->bytes.data() == bytes.data() && r->bytes.size() == bytes.size()) return;  // known
  auto r = std::make_unique<StaticRegion>();
  r->bytes = bytes;
  regions.push_back(std::move(r));
}

}  // namespace tp::http
