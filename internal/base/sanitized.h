// TP_SANITIZED is defined when this build runs under AddressSanitizer or ThreadSanitizer, and
// TP_SANITIZED_THREAD under ThreadSanitizer: GCC tells of it by a macro, clang through
// __has_feature. Tests whose subject a sanitizer's own runtime disturbs (resident memory, running
// out of descriptors, hundreds of streams against a deadline) skip themselves then.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TP_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TP_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TP_SANITIZED_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TP_SANITIZED_THREAD 1
#endif
#endif
