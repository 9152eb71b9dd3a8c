// report.cpp: the JSON report of one run, written in pieces through a
// buffer of its own. Relies on the system's writes, gmtime_r and snprintf.
#include "report/report.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>

namespace {

// Standard output, in pieces: a host name may be as long as an argument.
struct json_out {
    int fd;
    char buffer[65536];
    std::size_t used;
    bool failed;
};
// One buffer shared by the functions below and kept without a lock, so only one report may be
// written at a time. Static storage keeps its 64 KiB off the stack.
json_out out;

// After a failed write, later bytes are dropped but used still goes back to 0. Without that reset,
// put would find no room and loop forever.
void flush() {
    if (!out.failed && out.used > 0 && !os_write_all(out.fd, out.buffer, out.used))
        out.failed = true;
    out.used = 0;
}

// A piece larger than the room left is split: with 65530 bytes used and n = 10, 6 bytes fill the
// buffer, it is flushed, and the other 4 start it anew. What is left at the end waits for the
// caller's flush.
void put(const char *s, std::size_t n) {
    while (n > 0) {
        if (out.used == sizeof out.buffer)
            flush();
        std::size_t room = sizeof out.buffer - out.used;
        std::size_t take = n < room ? n : room;
        std::memcpy(out.buffer + out.used, s, take);
        out.used += take;
        s += take;
        n -= take;
    }
}

void put(const char *s) { put(s, std::strlen(s)); }

// The text is cut at 127 bytes, so strings of open length go through put_string instead.
__attribute__((format(printf, 1, 2))) void putf(const char *fmt, ...) {
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0)
        put(text, static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n)
                                                            : sizeof text - 1);
}

// The length of the UTF-8 sequence at s (1 to 4), or 0 when the byte there
// does not begin a well-formed one (overlong forms and surrogates included).
std::size_t utf8_length(const unsigned char *s) {
    unsigned char b = s[0];
    if (b < 0x80)
        return 1;
    // A NUL fails this test and the range tests below, and each && stops at the first failure, so
    // a sequence cut short by the end of the string is not read past its terminator.
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF)
        return cont(s[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // After E0, a second byte below A0 would encode a value under U+0800, which has a shorter
        // form; ED A0 80 would be the surrogate U+D800.
        bool second = b == 0xE0 ? s[1] >= 0xA0 && s[1] <= 0xBF
                    : b == 0xED ? s[1] >= 0x80 && s[1] <= 0x9F  // no surrogates
                                : cont(s[1]);
        return second && cont(s[2]) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        bool second = b == 0xF0 ? s[1] >= 0x90 && s[1] <= 0xBF
                    : b == 0xF4 ? s[1] >= 0x80 && s[1] <= 0x8F  // no more than U+10FFFF
                                : cont(s[1]);
        return second && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    // Reached by a stray continuation byte (80 to BF) and by C0, C1 and F5 to FF, which begin no
    // valid sequence.
    return 0;
}

// Escapes the NUL-terminated s as a JSON string, quotes included, handing
// each piece to emit(bytes, length).
template <typename Emit>
void escape(const char *s, Emit emit) {
    emit("\"", 1);
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    while (*p != 0) {
        std::size_t n = utf8_length(p);
        if (n == 0) {
            // Only one byte is skipped, so reading resumes at the next possible start: E2 82 41
            // gives two replacement characters and then "A".
            emit("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
            p++;
        } else if (*p == '"' || *p == '\\') {
            emit("\\", 1);
            emit(reinterpret_cast<const char *>(p++), 1);
        } else if (*p < 0x20) {
            char code[8];
            (void)std::snprintf(code, sizeof code, "\\u%04x", *p++);
            emit(code, 6);
        } else {
            emit(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    emit("\"", 1);
}

void put_string(const char *s) {
    escape(s, [](const char *bytes, std::size_t n) { put(bytes, n); });
}

// The key is not escaped, so it must hold no quote, backslash or control character.
void put_key(const char *key) {
    putf("\"%s\":", key);
}

// A number in plain decimal, or null when there is none to give.
void put_seconds(double v, bool whole) {
    // JSON has no NaN or infinity; callers pass NAN to say that there is no value. With whole, the
    // cast drops the fraction: 2.9 gives 2.
    if (!std::isfinite(v))
        put("null");
    else if (whole)
        putf("%lld", static_cast<long long>(v));
    else
        putf("%.6f", v);
}

void put_address(bool have, const os_address *a) {
    if (!have) {
        put("null");
        return;
    }
    char text[INET6_ADDRSTRLEN + 64];
    os_address_text(a, text, sizeof text);
    put_string(text);
}

// Negative means no stratum; 0 is written as a number.
void put_stratum(int stratum) {
    if (stratum < 0)
        put("null");
    else
        putf("%d", stratum);
}

void put_time(const timeval *t) {
    time_t seconds = t->tv_sec;
    tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        put("null");
        return;
    }
    // tm counts years from 1900 and months from 0. Second 0 with 5000 microseconds gives
    // "1970-01-01T00:00:00.005000Z".
    putf("\"%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ\"", utc.tm_year + 1900, utc.tm_mon + 1,
         utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(t->tv_usec));
}

const char *status_text(source_status s) {
    switch (s) {
    case source_status::agrees: return "agrees";
    case source_status::disagrees: return "disagrees";
    case source_status::tied: return "tied";
    case source_status::not_needed: return "not_needed";
    case source_status::failed: return "failed";
    }
    return "failed";
}

// One source; with whole seconds (RFC 868) its offset is an integer and it
// has no stratum.
void put_source(const source_report *s, bool whole_seconds) {
    bool failed = s->status == source_status::failed;
    // Such a source has its figures written as null without its result being read; one that
    // disagrees or is tied still shows them.
    bool no_sample = failed || s->status == source_status::not_needed;
    put("{");
    put_key("host");
    put_string(s->host);
    put(",");
    put_key("address");
    put_address(s->have_address, &s->address);
    put(",");
    put_key("offset");
    put_seconds(no_sample ? NAN : s->result.sample.offset, whole_seconds);
    put(",");
    put_key("error_bound");
    put_seconds(no_sample ? NAN : s->result.sample.error, false);
    put(",");
    put_key("root_distance");
    put_seconds(no_sample ? NAN : s->result.root_distance, false);
    put(",");
    // With a single sample the key is left out rather than set to null, so a reader must treat it
    // as optional.
    if (!no_sample && s->result.samples > 1) {
        put_key("jitter");
        put_seconds(s->result.jitter, false);
        put(",");
    }
    put_key("stratum");
    put_stratum(no_sample || whole_seconds ? -1 : s->result.sample.stratum);
    put(",");
    put_key("status");
    put_string(status_text(s->status));
    if (failed) {
        static char reason[sizeof(os_failure::text) + 1024];
        os_fail_text(&s->failure, reason, sizeof reason);
        put(",");
        put_key("reason");
        put_string(reason);
    }
    put("}");
}

}  // namespace

// Writes one JSON object and a newline. The pieces report no errors of their own: a failed write
// shows only in the result, when part of the report may already be out.
bool report_write(int fd, const report_run *r) {
    out.fd = fd;
    out.used = 0;
    out.failed = false;
    put("{");
    put_key("time");
    if (r->has_time)
        put_time(&r->new_time);
    else
        put("null");
    put(",");
    put_key("offset");
    put_seconds(r->offset, r->whole_seconds);
    put(",");
    put_key("error_bound");
    put_seconds(r->whole_seconds ? NAN : r->error, false);
    put(",");
    put_key("protocol");
    put_string(r->protocol);
    put(",");
    put_key("server");
    put_string(r->server);
    put(",");
    put_key("address");
    put_address(r->have_address, &r->address);
    put(",");
    put_key("stratum");
    put_stratum(r->stratum);
    put(",");
    put_key("leap_corrected");
    put(r->leap_corrected ? "true" : "false");
    put(",");
    put_key("action");
    put_string(r->action);
    if (std::strcmp(r->action, "failed") == 0 || std::strcmp(r->action, "denied") == 0) {
        put(",");
        put_key("reason");
        put_string(r->reason.data());
    }
    put(",");
    put_key("sources");
    put("[");
    // Empty before the first source and a comma afterwards, so an empty list gives [] and no comma
    // trails.
    const char *separator = "";
    for (const source_report &s : r->sources->sources.items()) {
        put(separator);
        put_source(&s, r->whole_seconds);
        separator = ",";
    }
    put("]}\n");
    // The tail of the report is still in the buffer, so this must come before failed is read.
    flush();
    return !out.failed;
}

// Works like snprintf: returns the full length without the NUL, and a result of size or more means
// the text was cut. For ab" and size 4, text holds "ab with its opening quote, and 6 is returned.
// With size 0 nothing is stored.
std::size_t report_json_string(const char *s, char *text, std::size_t size) {
    std::size_t need = 0;
    escape(s, [&](const char *bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; i++, need++)
            if (need + 1 < size)
                text[need] = bytes[i];
    });
    if (size > 0)
        text[need < size ? need : size - 1] = '\0';
    return need;
}
