// Identity of the build target: operating-system and architecture names and
// the codes that the UDP log records carry.  A target without a row here
// does not build.
#pragma once

#include <cstdint>

#if defined(__linux__)
#define OS_TARGET_NAME "linux"
#define OS_TARGET_OS_ID 2
#else
#error "unsupported target operating system"
#endif

#if defined(__x86_64__)
#define OS_TARGET_ARCH "x86_64"
#define OS_TARGET_ARCH_ID 2
#elif defined(__i386__)
#define OS_TARGET_ARCH "x86"
#define OS_TARGET_ARCH_ID 1
#elif defined(__aarch64__)
#define OS_TARGET_ARCH "aarch64"
#define OS_TARGET_ARCH_ID 10
#elif defined(__loongarch64)
#define OS_TARGET_ARCH "loongarch64"
#define OS_TARGET_ARCH_ID 25
#elif defined(__mips__) && !defined(__MIPSEL__) && !defined(__mips64)
#define OS_TARGET_ARCH "mips"
#define OS_TARGET_ARCH_ID 20
#else
#error "unsupported target architecture"
#endif

inline constexpr const char *os_target_name = OS_TARGET_NAME;
inline constexpr const char *os_target_arch = OS_TARGET_ARCH;
inline constexpr uint8_t os_target_os_id = OS_TARGET_OS_ID;
inline constexpr uint8_t os_target_arch_id = OS_TARGET_ARCH_ID;
