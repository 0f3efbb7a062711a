// Names of the build target's operating system and architecture.
#pragma once

#if defined(__linux__)
#define OS_TARGET_NAME "linux"
#else
#define OS_TARGET_NAME "unknown"
#endif

#if defined(__x86_64__)
#define OS_TARGET_ARCH "x86_64"
#elif defined(__aarch64__)
#define OS_TARGET_ARCH "aarch64"
#elif defined(__i386__)
#define OS_TARGET_ARCH "x86"
#elif defined(__arm__)
#define OS_TARGET_ARCH "arm"
#elif defined(__mips__) && defined(__MIPSEL__)
#define OS_TARGET_ARCH "mipsel"
#elif defined(__mips__)
#define OS_TARGET_ARCH "mips"
#elif defined(__riscv)
#define OS_TARGET_ARCH "riscv"
#elif defined(__powerpc64__)
#define OS_TARGET_ARCH "ppc64"
#else
#define OS_TARGET_ARCH "unknown"
#endif
