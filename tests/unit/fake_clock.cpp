// fake_clock.cpp: replaces gettimeofday for everything linked into the tests.
#include "fake_clock.h"

#include <cerrno>

timeval fake_now = {1000000000, 250000};
int fake_clock_fails = 0;

extern "C" int gettimeofday(timeval *tv, void *) noexcept {
    if (fake_clock_fails) {
        errno = EPERM;
        return -1;
    }
    *tv = fake_now;
    return 0;
}
