#pragma once
// Lock annotations for clang's thread-safety analysis (-Wthread-safety); they expand to nothing
// under other compilers. They document which mutex guards a field and which lock a function
// needs held.

#if defined(__clang__)
#define TORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TORVANE_THREAD_ANNOTATION(capability(x))
#define GUARDED_BY(x) TORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TORVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TORVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
