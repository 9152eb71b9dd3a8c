// diag.cpp: the diagnostics on program_name and the failures a query ends
// with: each line formed in one buffer under one lock and written with one
// call, or held for the owner of the source it is about. Relies on
// vsnprintf, write and a pthread mutex.
#include "os/os.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

const char *program_name = "horal";

namespace {

// The one buffer all diagnostics are formed in, and the lock that lets the
// threads of several sources share it. Room for the longest argument the
// kernel passes (128 KiB) twice, as program name and as host name, plus the
// message and its reason: no diagnostic of a real run is cut, and none
// needs the heap.
constexpr std::size_t arg_max = 131072;
struct diagnostics {
    pthread_mutex_t lock;
    char buffer[2 * arg_max + 4096];
    std::size_t used;
};
// It starts as zeros: beside values that do not its 256 KiB would be part
// of the program's file and mapped in at every start.
diagnostics diag = {PTHREAD_MUTEX_INITIALIZER, {}, 0};

// The label of the source this thread asks, when several are asked at once:
// one for each thread.
thread_local const char *thread_label = nullptr;
// Where this thread's lines are held for its owner to write in order, or
// null: they go out at once.
thread_local os_held *thread_held = nullptr;

// Appends to the line being formed, keeping the buffer's last byte for the
// final newline.
__attribute__((format(printf, 1, 0))) void diag_addv(const char *fmt, va_list ap) {
    std::size_t room = sizeof diag.buffer - 1 - diag.used;
    int n = std::vsnprintf(diag.buffer + diag.used, room, fmt, ap);
    if (n > 0)
        diag.used += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
}

__attribute__((format(printf, 1, 2))) void diag_add(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
}

// Starts a line: the lock is held until diag_write, so that the whole
// diagnostic goes out with one call and lines of several writers never
// interleave.
void diag_begin() {
    (void)pthread_mutex_lock(&diag.lock);
    diag.used = 0;
    diag_add("%s: ", program_name);
}

void diag_write() {
    diag.buffer[diag.used++] = '\n';
    if (os_held *h = thread_held) {
        // Whole lines only: one that does not fit is cut, and said so.
        std::size_t room = h->text.size() - h->used;
        if (diag.used <= room && !h->cut) {
            std::memcpy(h->text.data() + h->used, diag.buffer, diag.used);
            h->used += diag.used;
        } else {
            h->cut = true;
        }
    } else {
        (void)os_write_all(STDERR_FILENO, diag.buffer, diag.used);  // nowhere else to report
    }
    (void)pthread_mutex_unlock(&diag.lock);
}

// Moves n bytes between fd and buf with read or write until all are done.
template <typename Buffer, typename Transfer>
bool os_transfer_all(int fd, Buffer *buf, std::size_t n, Transfer transfer) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = transfer(fd, buf + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

__attribute__((format(printf, 3, 0))) void fail_with(os_failure *f, int reason, const char *fmt,
                                                     va_list ap) {
    f->reason = reason;
    f->subject = nullptr;
    (void)std::vsnprintf(f->text.data(), f->text.size(), fmt, ap);
}

}  // namespace

bool os_write_all(int fd, const char *buf, std::size_t n) {
    return os_transfer_all(fd, buf, n, write);
}

bool os_read_full(int fd, unsigned char *buf, std::size_t n) {
    return os_transfer_all(fd, buf, n, read);
}

void os_err(int status, const char *fmt, ...) {
    int reason = errno;
    diag_begin();
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_add(": %s", std::strerror(reason));
    diag_write();
    std::exit(status);
}

void os_errx(int status, const char *fmt, ...) {
    diag_begin();
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
    std::exit(status);
}

void os_warnx(const char *fmt, ...) {
    diag_begin();
    if (thread_label != nullptr)
        diag_add("%s: ", thread_label);
    va_list ap;
    va_start(ap, fmt);
    diag_addv(fmt, ap);
    va_end(ap);
    diag_write();
}

void os_warn_errno(const char *word, const char *message) {
    if (thread_label == nullptr) {
        // The fixed word, not the program's name: kept byte for byte, as
        // scripts and tests match it.
        std::perror(word);
        os_warnx("%s", message);
        return;
    }
    int reason = errno;
    diag_begin();
    diag_add("%s: %s\n%s: %s: %s", thread_label, std::strerror(reason), program_name, thread_label,
             message);
    diag_write();
}

void os_set_thread_label(const char *label) { thread_label = label; }

void os_hold_lines(os_held *h) { thread_held = h; }

void os_write_held(const os_held *h) {
    (void)pthread_mutex_lock(&diag.lock);
    (void)os_write_all(STDERR_FILENO, h->text.data(), h->used);
    (void)pthread_mutex_unlock(&diag.lock);
    if (h->cut)
        os_warnx("(more lines of this source were cut)");
}

void os_fail(os_failure *f, const char *fmt, ...) {
    int reason = errno;
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, reason, fmt, ap);
    va_end(ap);
}

void os_failx(os_failure *f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fail_with(f, -1, fmt, ap);
    va_end(ap);
}

void os_fail_exit(const os_failure *f) {
    diag_begin();
    if (f->subject != nullptr)
        diag_add("%s: ", f->subject);
    diag_add("%s", f->text.data());
    if (f->reason >= 0)
        diag_add(": %s", std::strerror(f->reason));
    diag_write();
    std::exit(1);
}

void os_fail_text(const os_failure *f, char *out, std::size_t size) {
    std::size_t len = std::strlen(f->text.data());
    if (len > 0 && f->text[len - 1] == '\n')
        len--;  // the reason follows on the same line
    (void)std::snprintf(out, size, "%s%s%.*s%s%s", f->subject != nullptr ? f->subject : "",
                        f->subject != nullptr ? ": " : "", static_cast<int>(len), f->text.data(),
                        f->reason >= 0 ? ": " : "", f->reason >= 0 ? std::strerror(f->reason) : "");
}

void os_fail_warn(const os_failure *f, const char *label) {
    diag_begin();
    if (f->subject == nullptr && label != nullptr)
        diag_add("%s: ", label);
    // The diagnostics' buffer holds the text, which may name a long host.
    os_fail_text(f, diag.buffer + diag.used, sizeof diag.buffer - 1 - diag.used);
    diag.used += std::strlen(diag.buffer + diag.used);
    diag_write();
}
