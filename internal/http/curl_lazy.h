// libcurl, loaded on first use. The program links no libcurl: the first call of curlapi()
// opens libcurl.so.4 and resolves the functions below, so a process that never makes an outbound
// request never maps libcurl and the chain it drags in (a TLS stack, Kerberos, SSH, IDN, ...),
// whose pages and load-time initialisers would otherwise sit in every freshly started process.
// A missing library or symbol is a broken install: the process logs one line and aborts.
//
// Callers use libcurl's own types and constants from <curl/curl.h> and call through the table:
//   auto& c = curlapi();  CURL* e = c.easy_init();  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#pragma once

#include <type_traits>

#include <curl/curl.h>

namespace tp {

struct CurlApi {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);

  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMcode (*multi_timeout)(CURLM*, long*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);

  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);

  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*free)(void*);

  // The variadic setters and getter take one argument of the option's type: a long (spelled
  // 1L, long(n)), a curl_off_t, or a pointer (data, callback, nullptr). An int would reach
  // libcurl's va_arg(long) with undefined upper bits, so it does not compile here.
  template <class T>
  CURLcode easy_setopt(CURL* h, CURLoption o, T v) const {
    static_assert(isArg<T>, "pass a long, a curl_off_t or a pointer");
    return easy_setopt_(h, o, v);
  }
  template <class T>
  CURLMcode multi_setopt(CURLM* m, CURLMoption o, T v) const {
    static_assert(isArg<T>, "pass a long, a curl_off_t or a pointer");
    return multi_setopt_(m, o, v);
  }
  template <class T>
  CURLcode easy_getinfo(CURL* h, CURLINFO i, T* out) const {
    return easy_getinfo_(h, i, out);
  }

  CURLcode (*easy_setopt_)(CURL*, CURLoption, ...);
  CURLMcode (*multi_setopt_)(CURLM*, CURLMoption, ...);
  CURLcode (*easy_getinfo_)(CURL*, CURLINFO, ...);

 private:
  template <class T>
  static constexpr bool isArg =
      std::is_same_v<T, long> || std::is_same_v<T, curl_off_t> || std::is_pointer_v<T> || std::is_null_pointer_v<T>;
};

// The loaded library (opened, resolved and globally initialised by the first call, from any
// thread); never unloaded.
const CurlApi& curlapi();

}  // namespace tp
