// fake_clock.cpp: replaces gettimeofday for everything linked into the tests.
#include "fake_clock.h"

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
