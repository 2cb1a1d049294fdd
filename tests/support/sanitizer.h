// Whether this build runs under AddressSanitizer: its own report of a fault signal then ends the
// process, with a failure status, instead of the signal.
#pragma once

namespace kl::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace kl::test
