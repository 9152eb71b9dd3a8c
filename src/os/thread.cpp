// thread.cpp: the threads of a run and the signals they hold: every
// thread started here holds the signals that end a run, so that they reach
// the calling thread. Relies on POSIX threads and signal masks.
#include "os/os.h"

#include <csignal>
#include <pthread.h>


// An instrumented build's frames are larger, and its runtime asks more of
// a thread's stack before the thread runs (ThreadSanitizer: 900 KiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t stack_scale = 8;
#else
constexpr std::size_t stack_scale = 1;
#endif

void os_hold_signals(sigset_t *before) {
    sigset_t held;
    (void)sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        (void)sigaddset(&held, sig);
    (void)pthread_sigmask(SIG_BLOCK, &held, before);
}

void os_release_signals(const sigset_t *before) {
    (void)pthread_sigmask(SIG_SETMASK, before, nullptr);
}

int os_thread_start(pthread_t *thread, std::size_t stack_size, void *(*fn)(void *), void *arg,
                    bool detached) {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0)
        return r;
    (void)pthread_attr_setstacksize(&attr, stack_size * stack_scale);
    if (detached)
        (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A new thread takes the mask of the one that makes it.
    sigset_t before;
    os_hold_signals(&before);
    r = pthread_create(thread, &attr, fn, arg);
    os_release_signals(&before);
    (void)pthread_attr_destroy(&attr);
    return r;
}
