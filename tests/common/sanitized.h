// SANITIZED is defined in a program built with AddressSanitizer, by GCC
// (which names it) or by clang (which tells it as a feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SANITIZED 1
#endif
#endif
