// diag.cpp: BSD-style diagnostics on the whole argument 0. Each diagnostic is
// formed in full first and written to standard error with one call.
#include "horal/horal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char *program_name = "horal";

namespace {

std::string format_message(const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0)
        return fmt;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    (void)std::vsnprintf(text.data(), text.size(), fmt, ap);  // sized by the first pass
    text.pop_back();
    return text;
}

void write_diagnostic(const char *fmt, va_list ap, const int *reason) {
    std::string line = std::string(program_name) + ": " + format_message(fmt, ap);
    if (reason != nullptr)
        line += std::string(": ") + std::strerror(*reason);
    line += '\n';
    (void)std::fwrite(line.data(), 1, line.size(), stderr);  // nowhere else to report
}

}  // namespace

void horal_err(int status, const char *fmt, ...) {
    int reason = errno;
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, &reason);
    va_end(ap);
    std::exit(status);
}

void horal_errx(int status, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, nullptr);
    va_end(ap);
    std::exit(status);
}

void horal_warnx(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_diagnostic(fmt, ap, nullptr);
    va_end(ap);
}
