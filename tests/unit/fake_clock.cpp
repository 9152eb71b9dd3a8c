// fake_clock.cpp: replaces gettimeofday for everything linked into the tests.
#include "fake_clock.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/socket.h>

// Serves a settable time through gettimeofday, carrying after each move so that the microseconds
// stay within one second.
timeval fake_now = {1000000000, 250000};
std::int64_t fake_step_us = 0;
std::atomic<std::int64_t> fake_jump_us{0};

namespace {

void fake_advance(std::int64_t us) {
    us += fake_now.tv_usec;
    fake_now.tv_sec += us / 1000000;
    fake_now.tv_usec = static_cast<suseconds_t>(us % 1000000);
    // The remainder keeps the sign: 250000 moved by -300000 leaves -50000, and borrowing a second
    // makes it 950000.
    if (fake_now.tv_usec < 0) {
        fake_now.tv_usec += 1000000;
        fake_now.tv_sec -= 1;
    }
}

}  // namespace
int fake_clock_fails = 0;

extern "C" int gettimeofday(timeval *tv, void *) noexcept {
    if (fake_clock_fails)
        return -1;
    fake_advance(fake_jump_us.exchange(0));
    *tv = fake_now;
    fake_advance(fake_step_us);
    return 0;
}

// The kernel's receive stamps are on the real clock, which the fake one is
// not: the sockets get none, so that every arrival is the fake reading.
extern "C" int setsockopt(int sock, int level, int name, const void *value,
                          socklen_t len) noexcept {
    if (level == SOL_SOCKET && name == SO_TIMESTAMPNS) {
        errno = ENOPROTOOPT;
        return -1;
    }
    using real_fn = int (*)(int, int, int, const void *, socklen_t);
    static auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "setsockopt"));
    return real(sock, level, name, value, len);
}
