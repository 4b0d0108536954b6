/*
 * Opens the shared libcurl, copies the address of each function into a table and runs libcurl's
 * global set-up before the table is handed out. curlapi() keeps the table in a function-local
 * static, so load() runs once, and threads that call meanwhile wait for it. A failed step logs and
 * aborts, so callers have no error to check.
 */
#include "internal/http/curl_lazy.h"

#include <dlfcn.h>

#include <cstdlib>

#include "internal/base/log.h"

namespace tp {
namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// dlerror() gives the text of the last failed dl call, or null when there is none; the fallback
// keeps a null pointer out of the log line.
[[noreturn]] void broken(const char* what) {
  const char* why = dlerror();
  Logf("http: cannot load {} ({}): {}; reinstall libcurl4", kLibrary, what, why ? why : "not found");
  std::abort();
}

CurlApi load() {
  // RTLD_LOCAL: libcurl's symbols (and its dependencies') stay out of the global namespace.
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) broken("dlopen");
  CurlApi api{};
  // F is deduced from the field, so each address is cast to that field's own pointer type. The
  // first dlerror() clears an older error, so broken() reports this lookup's.
  auto need = [lib]<class F>(F& field, const char* name) {
    dlerror();
    void* sym = dlsym(lib, name);
    if (!sym) broken(name);
    field = reinterpret_cast<F>(sym);
  };
  need(api.easy_init, "curl_easy_init");
  need(api.easy_cleanup, "curl_easy_cleanup");
  need(api.easy_reset, "curl_easy_reset");
  need(api.easy_perform, "curl_easy_perform");
  need(api.easy_pause, "curl_easy_pause");
  need(api.easy_strerror, "curl_easy_strerror");
  need(api.easy_setopt_, "curl_easy_setopt");
  need(api.easy_getinfo_, "curl_easy_getinfo");
  need(api.multi_init, "curl_multi_init");
  need(api.multi_cleanup, "curl_multi_cleanup");
  need(api.multi_add_handle, "curl_multi_add_handle");
  need(api.multi_remove_handle, "curl_multi_remove_handle");
  need(api.multi_perform, "curl_multi_perform");
  need(api.multi_poll, "curl_multi_poll");
  need(api.multi_wakeup, "curl_multi_wakeup");
  need(api.multi_timeout, "curl_multi_timeout");
  need(api.multi_info_read, "curl_multi_info_read");
  need(api.multi_setopt_, "curl_multi_setopt");
  need(api.slist_append, "curl_slist_append");
  need(api.slist_free_all, "curl_slist_free_all");
  need(api.url, "curl_url");
  need(api.url_cleanup, "curl_url_cleanup");
  need(api.url_get, "curl_url_get");
  need(api.url_set, "curl_url_set");
  need(api.free, "curl_free");
  CURLcode (*globalInit)(long) = nullptr;
  need(globalInit, "curl_global_init");
  // Not thread-safe in libcurl; the function-local static below runs it once, before any handle.
  if (CURLcode rc = globalInit(CURL_GLOBAL_ALL); rc != CURLE_OK) {
    Logf("http: curl_global_init failed ({}); reinstall libcurl4", int(rc));
    std::abort();
  }
  return api;
}

}  // namespace

const CurlApi& curlapi() {
  static const CurlApi api = load();
  return api;
}

}  // namespace tp
