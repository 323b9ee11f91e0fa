/* Replacements for the few glibc functions that the addon's static
 * libraries (libstdc++, OpenSSL) call and that glibc added after the
 * oldest version the prebuilt binaries support (see
 * cmake/glibc_floor.cmake). Each is built from what that glibc already
 * has; they are linked only into those binaries, and stay hidden there. */
#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

/* libstdc++ skips atomic reference counting while this says the process
 * has one thread. Saying "not single-threaded" is always correct. */
char __libc_single_threaded = 0;

/* stat and friends became functions of their own in glibc 2.33; before,
 * the headers called these versioned entry points. */
#if defined(__x86_64__)
#define KV_STAT_VER 1
#elif defined(__aarch64__)
#define KV_STAT_VER 0
#else
#error "the stat layout version of this architecture is not known"
#endif
extern int __xstat(int, const char *, struct stat *);
extern int __lxstat(int, const char *, struct stat *);
extern int __fxstat(int, int, struct stat *);

int stat(const char *path, struct stat *buf) { return __xstat(KV_STAT_VER, path, buf); }
int lstat(const char *path, struct stat *buf) { return __lxstat(KV_STAT_VER, path, buf); }
int fstat(int fd, struct stat *buf) { return __fxstat(KV_STAT_VER, fd, buf); }
/* On these 64-bit architectures struct stat64 is struct stat. */
int stat64(const char *path, struct stat *buf) { return __xstat(KV_STAT_VER, path, buf); }
int lstat64(const char *path, struct stat *buf) { return __lxstat(KV_STAT_VER, path, buf); }
int fstat64(int fd, struct stat *buf) { return __fxstat(KV_STAT_VER, fd, buf); }

/* A wait until a deadline on another clock (libstdc++ waits on the steady
 * clock), as a wait on the real-time clock until the same moment. A jump
 * of the real-time clock during the wait moves the wake-up; callers check
 * their clock and their condition after waking, as after any spurious
 * wake-up. */
int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  struct timespec now, real;
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long ns = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (ns < 0) ns = 0;
  ns += real.tv_nsec;
  struct timespec at = { real.tv_sec + (time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL) };
  return pthread_cond_timedwait(cond, mutex, &at);
}
