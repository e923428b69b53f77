// Thread-safety annotations: what a lock guards, said in the code so that clang checks it.
//
// A member marked GUARDED_BY(mu_) may only be read or written while mu_ is held; a function
// marked REQUIRES(mu_) may only be called with it held, EXCLUDES(mu_) only without (the _SHARED
// forms: held for reading). ACQUIRED_BEFORE states the order of two locks. clang's
// -Wthread-safety (on in every clang build, see the top CMakeLists.txt) turns a broken promise
// into a compile error; other compilers ignore the annotations. The lock must be a base::Mutex
// (base/mutex.h): std::mutex of libstdc++ carries no annotations of its own.
//
// gRPC's headers bring abseil's definitions of the same names, which mean the same; whichever
// comes first is kept.
#pragma once

#if defined(__clang__)
#define QUORLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORLE_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) QUORLE_THREAD_ANNOTATION(capability(x))
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY QUORLE_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) QUORLE_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) QUORLE_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef REQUIRES
#define REQUIRES(...) QUORLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) QUORLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) QUORLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) QUORLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) QUORLE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) QUORLE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) QUORLE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) QUORLE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) QUORLE_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS QUORLE_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
