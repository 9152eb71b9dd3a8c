// ntsstate.cpp: the kept NTS sessions of --nts-state. Relies on the system's
// reads and writes, flock and openat, and the AES-SIV module's
// SHA-256 for the identity of the trust anchors.
#include "nts/ntsstate.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr unsigned char magic[8] = {'H', 'O', 'R', 'A', 'L', 'N', 'T', 'S'};
// Format 1 held whole seconds and no records; it is still read.
constexpr unsigned char format_version = 2;
constexpr unsigned char format_seconds = 1;
// The longest file name made of a key as it stands; a longer one is named
// by the key's checksum.
constexpr std::size_t plain_name_max = 200;
// How long a run waits for another run's lock on the folder: each holds it
// for one read and one write of a small file.
constexpr int lock_tries = 500;
constexpr long lock_pause_ns = 2000000;  // 2 ms

// --- the file's bytes -------------------------------------------------------------

struct writer {
    std::span<unsigned char, nts_state_max_file> out;
    std::size_t at;
    void put(const void *p, std::size_t n) {
        std::memcpy(out.data() + at, p, n);
        at += n;
    }
    void u8(unsigned v) { out[at++] = static_cast<unsigned char>(v); }
    void u16(unsigned v) {
        be16_put(out.data() + at, v);
        at += 2;
    }
    void u64(std::uint64_t v) {
        for (int i = 7; i >= 0; i--)
            out[at++] = static_cast<unsigned char>(v >> (8 * i));
    }
};

// Reads within in; a read past the end sets failed and gives zeros.
struct reader {
    std::span<const unsigned char> in;
    std::size_t at;
    bool failed;
    // The next n bytes as they are, or none (and failed) when fewer are left.
    std::span<const unsigned char> view(std::size_t n) {
        if (failed || n > in.size() - at) {
            failed = true;
            return {};
        }
        at += n;
        return in.subspan(at - n, n);
    }
    bool take(void *p, std::size_t n) {
        std::span<const unsigned char> v = view(n);
        if (failed) {
            std::memset(p, 0, n);
            return false;
        }
        std::memcpy(p, v.data(), n);
        return true;
    }
    unsigned u8() {
        unsigned char v = 0;
        (void)take(&v, 1);
        return v;
    }
    unsigned u16() {
        unsigned char b[2];
        (void)take(b, 2);
        return be16_at(b, 0);
    }
    std::uint64_t u64() {
        unsigned char b[8];
        (void)take(b, 8);
        return be_read(b);
    }
};

// The NTP server's address: family (4 or 6), 16 address bytes (an IPv4
// address and zeros), port and IPv6 scope as the socket address holds them.
void put_address(writer *w, const os_address &a) {
    unsigned char bytes[16] = {};
    std::uint16_t port = 0;
    std::uint32_t scope = 0;
    if (a.addr.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&a.addr);
        std::memcpy(bytes, &v4->sin_addr, 4);
        port = ntohs(v4->sin_port);
        w->u8(4);
    } else {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&a.addr);
        std::memcpy(bytes, &v6->sin6_addr, 16);
        port = ntohs(v6->sin6_port);
        scope = v6->sin6_scope_id;
        w->u8(6);
    }
    w->put(bytes, sizeof bytes);
    w->u16(port);
    w->u64(scope);
}

bool take_address(reader *r, os_address *a) {
    unsigned family = r->u8();
    unsigned char bytes[16];
    (void)r->take(bytes, sizeof bytes);
    auto port = static_cast<std::uint16_t>(r->u16());
    std::uint64_t scope = r->u64();
    *a = os_address{};
    static constexpr unsigned char unused[12] = {};
    if (family == 4 && scope == 0 && std::memcmp(bytes + 4, unused, sizeof unused) == 0) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&a->addr);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, bytes, 4);
        v4->sin_port = htons(port);
        a->len = sizeof(sockaddr_in);
        return true;
    }
    if (family == 6 && scope <= UINT32_MAX) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a->addr);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, bytes, 16);
        v6->sin6_port = htons(port);
        v6->sin6_scope_id = static_cast<std::uint32_t>(scope);
        a->len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool same_mark(const nts_anchors_mark &a, const nts_anchors_mark &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

}  // namespace

std::uint64_t nts_state_checksum(std::span<const unsigned char> in) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (unsigned char b : in)
        h = (h ^ b) * 0x100000001b3u;
    return h;
}

std::size_t nts_state_encode(const nts_state_entry *e,
                             std::span<unsigned char, nts_state_max_file> out) {
    writer w{out, 0};
    w.put(magic, sizeof magic);
    w.u8(format_version);
    std::size_t length_at = w.at;
    w.u16(0);  // the entry's length, known at the end
    std::size_t key_len = strnlen(e->key.data(), e->key.size() - 1);
    w.u16(static_cast<unsigned>(key_len));
    w.put(e->key.data(), key_len);
    w.put(e->anchors.data(), e->anchors.size());
    for (std::uint64_t v : {e->mark.dev, e->mark.ino, e->mark.size, e->mark.mtime_ns,
                            e->mark.ctime_ns})
        w.u64(v);
    w.u64(static_cast<std::uint64_t>(e->ke_time_us));
    w.put(e->c2s.data(), e->c2s.size());
    w.put(e->s2c.data(), e->s2c.size());
    put_address(&w, e->ntp);
    std::size_t certs = e->path.certs < NTS_MAX_CERTS ? e->path.certs : NTS_MAX_CERTS;
    w.u8(static_cast<unsigned>(certs));
    w.u8(static_cast<unsigned>(e->path.server_certs < certs ? e->path.server_certs : certs));
    for (std::size_t i = 0; i < certs; i++) {
        w.u64(static_cast<std::uint64_t>(e->path.not_before[i]));
        w.u64(static_cast<std::uint64_t>(e->path.not_after[i]));
    }
    w.u64(static_cast<std::uint64_t>(e->records.refused_us));
    w.put(e->records.refused_code.data(), 4);
    w.u64(static_cast<std::uint64_t>(e->records.rate_us));
    w.u8(static_cast<unsigned>(e->cookies.count));
    for (std::size_t i = 0; i < e->cookies.count; i++) {
        std::span<const unsigned char> c = nts_pool_cookie(&e->cookies, i);
        w.u16(static_cast<unsigned>(c.size()));
        w.put(c.data(), c.size());
    }
    be16_put(out.data() + length_at, static_cast<unsigned>(w.at + 8));
    w.u64(nts_state_checksum(std::span(out.data(), w.at)));
    return w.at;
}

namespace {

// The dates of an entry's path: as many certificates as fit, the server's
// among them.
bool take_path(reader *r, nts_path *path) {
    std::size_t certs = r->u8(), server_certs = r->u8();
    if (certs > NTS_MAX_CERTS || server_certs > certs)
        return false;
    path->certs = certs;
    path->server_certs = server_certs;
    for (std::size_t i = 0; i < certs; i++) {
        path->not_before[i] = static_cast<std::int64_t>(r->u64());
        path->not_after[i] = static_cast<std::int64_t>(r->u64());
    }
    return true;
}

// An entry's cookies: at most a pool's, each of 1 to 1024 bytes.
bool take_cookies(reader *r, nts_pool *pool) {
    std::size_t cookies = r->u8();
    if (cookies > nts_pool_size)
        return false;
    pool->count = 0;
    for (std::size_t i = 0; i < cookies; i++) {
        std::size_t len = r->u16();
        std::span<const unsigned char> cookie = r->view(len);
        if (len == 0 || len > nts_max_cookie || r->failed)
            return false;
        nts_pool_add(pool, cookie);
    }
    return true;
}

}  // namespace

bool nts_state_decode(std::span<const unsigned char> in, nts_state_entry *e) {
    nts_state_entry_clear(e);
    // This format says its length: the bytes after it are the rest of a
    // longer entry written before, in the same file.
    if (in.size() > sizeof magic + 2 && in[sizeof magic] == format_version) {
        std::size_t length = be16_at(in, sizeof magic + 1);
        if (length < sizeof magic + 3 + 8 || length > in.size())
            return false;
        in = in.first(length);
    }
    if (in.size() < sizeof magic + 8 ||
        nts_state_checksum(in.first(in.size() - 8)) != be_read(in.last(8)))
        return false;
    reader r{in.first(in.size() - 8), 0, false};
    unsigned char head[sizeof magic];
    (void)r.take(head, sizeof head);
    unsigned version = r.u8();
    if (std::memcmp(head, magic, sizeof magic) != 0 ||
        (version != format_version && version != format_seconds))
        return false;
    if (version == format_version)
        (void)r.u16();  // the length, checked above
    std::size_t key_len = r.u16();
    if (key_len >= e->key.size() || !r.take(e->key.data(), key_len))
        return false;
    e->key[key_len] = '\0';
    if (std::memchr(e->key.data(), '\0', key_len) != nullptr)
        return false;
    (void)r.take(e->anchors.data(), e->anchors.size());
    e->mark = {r.u64(), r.u64(), r.u64(), r.u64(), r.u64()};
    auto ke_time = static_cast<std::int64_t>(r.u64());
    // Before 1970 is no time a key establishment was made.
    if (ke_time < 0 || (version == format_seconds && ke_time > INT64_MAX / 1000000))
        return false;
    e->ke_time_us = version == format_seconds ? ke_time * 1000000 : ke_time;
    (void)r.take(e->c2s.data(), e->c2s.size());
    (void)r.take(e->s2c.data(), e->s2c.size());
    if (!take_address(&r, &e->ntp))
        return false;
    if (!take_path(&r, &e->path))
        return false;
    if (version != format_seconds) {
        e->records.refused_us = static_cast<std::int64_t>(r.u64());
        (void)r.take(e->records.refused_code.data(), 4);
        e->records.rate_us = static_cast<std::int64_t>(r.u64());
    }
    return take_cookies(&r, &e->cookies) && !r.failed && r.at == r.in.size();
}

void nts_state_entry_clear(nts_state_entry *e) {
    static_assert(std::is_standard_layout_v<nts_state_entry>);
    std::memset(static_cast<void *>(e), 0, offsetof(nts_state_entry, cookies));
    e->cookies.count = 0;
}

void nts_state_entry_copy(nts_state_entry *to, const nts_state_entry *from) {
    std::memcpy(static_cast<void *>(to), from, offsetof(nts_state_entry, cookies));
    nts_pool_copy(&to->cookies, &from->cookies);
}

void nts_pool_copy(nts_pool *to, const nts_pool *from) {
    if (to == from)
        return;
    to->at = from->at;
    to->len = from->len;
    std::memcpy(to->bytes.data(), from->bytes.data(), nts_pool_used(from));
    to->count = from->count;
}

void nts_pool_push_out(nts_pool *pool, std::span<const unsigned char> cookie) {
    if (pool->count == nts_pool_size) {
        // The oldest goes: the others move down by its length.
        std::size_t gone = pool->len[0];
        std::memmove(pool->bytes.data(), pool->bytes.data() + gone, nts_pool_used(pool) - gone);
        for (std::size_t i = 1; i < pool->count; i++) {
            pool->at[i - 1] = static_cast<std::uint16_t>(pool->at[i] - gone);
            pool->len[i - 1] = pool->len[i];
        }
        pool->count--;
    }
    nts_pool_add(pool, cookie);
}

nts_state_trust nts_state_check(const struct stat *st, uid_t uid, bool folder) {
    if (folder ? !S_ISDIR(st->st_mode) : !S_ISREG(st->st_mode))
        return folder ? nts_state_trust::not_folder : nts_state_trust::not_file;
    if (!folder && st->st_nlink != 1)
        return nts_state_trust::links;  // another name would be read or written through
    if (st->st_uid != uid)
        return nts_state_trust::owner;
    if ((st->st_mode & 077) != 0)
        return nts_state_trust::mode;
    return nts_state_trust::ok;
}

namespace {

// The reason of a refused folder or file, for its warning.
void trust_text(nts_state_trust t, const struct stat *st, char *out, std::size_t size) {
    switch (t) {
    case nts_state_trust::not_folder: (void)std::snprintf(out, size, "not a folder"); return;
    case nts_state_trust::not_file: (void)std::snprintf(out, size, "not a regular file"); return;
    case nts_state_trust::links:
        (void)std::snprintf(out, size, "it has other links (%ju)",
                            static_cast<std::uintmax_t>(st->st_nlink) - 1);
        return;
    case nts_state_trust::owner:
        (void)std::snprintf(out, size, "owned by another user (uid %u)",
                            static_cast<unsigned>(st->st_uid));
        return;
    case nts_state_trust::mode:
        (void)std::snprintf(out, size, "group or others may use it (mode %04o)",
                            static_cast<unsigned>(st->st_mode & 07777));
        return;
    case nts_state_trust::ok: break;
    }
    out[0] = '\0';
}

nts_anchors_mark mark_from(const struct stat &st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
            static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
}

// The digest and mark of the anchors' file, taken once a run (under the
// lock). False when the file cannot be read: nothing is kept or taken.
bool anchors_identity(nts_state *s) {
    if (s->anchors_known)
        return true;
    int fd = open(s->anchors_path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    s->mark = mark_from(st);
    nts_digest d{};
    s->aead->digest_begin(&d);
    unsigned char chunk[16384];
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        s->aead->digest_add(&d, chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!ok)
        return false;
    s->aead->digest_end(&d, s->anchors.data());
    s->anchors_known = true;
    return true;
}

// True when e was made with the run's trust anchors: the same mark as the
// file has now (its content unchanged), or else the same digest.
bool same_anchors(nts_state *s, const nts_state_entry *e) {
    struct stat st {};
    if (!s->anchors_known && stat(s->anchors_path, &st) == 0 && same_mark(mark_from(st), e->mark)) {
        s->mark = e->mark;
        s->anchors = e->anchors;
        s->anchors_known = true;
        return true;
    }
    return anchors_identity(s) && s->anchors == e->anchors;
}

enum class read_result { entry, none, refused };

// A server's file as a batch reads it: open for writing too where the
// folder allows it, so that the batch's write goes into the same file.
struct entry_file {
    char name[plain_name_max + 8];
    int fd;         // -1: none, or refused
    int write_err;  // why it cannot be written (a read-only folder), or 0
};

void entry_close(entry_file *f) {
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
}

// The entry of key from its file (the lock held), the file left open in
// *f. refused after a warning when the file may not be used or is damaged;
// none when there is no file or it is another key's. A file with other
// links is removed (its other names keep it), so that the write puts a file
// of its own there. With f->fd open (the file the run's take held, opened
// for writing), that file while it still has its name: another run puts a
// new file in the place of one it replaces.
read_result read_entry(nts_state *s, const char *key, nts_state_entry *e, entry_file *f) {
    nts_state_file_name(key, f->name, sizeof f->name);
    f->write_err = 0;
    struct stat st {};
    bool held = f->fd >= 0 && fstat(f->fd, &st) == 0 && st.st_nlink > 0;
    if (!held) {
        entry_close(f);
        constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        f->fd = openat(s->fd, f->name, O_RDWR | flags);
        if (f->fd < 0 && (errno == EROFS || errno == EACCES)) {
            f->write_err = errno;  // still read: its records hold all the same
            f->fd = openat(s->fd, f->name, O_RDONLY | flags);
        }
    }
    if (f->fd < 0) {
        if (errno == ENOENT)
            return read_result::none;
        os_warnx("NTS: the state file %s/%s is not used: %s", s->dir, f->name,
                 errno == ELOOP ? "not a regular file" : std::strerror(errno));
        return read_result::refused;
    }
    char why[96] = "damaged";
    bool used = false;
    nts_state_trust trust = nts_state_trust::not_file;  // until fstat says otherwise
    unsigned char bytes[nts_state_max_file + 1];
    if (!held && fstat(f->fd, &st) != 0) {
        (void)std::snprintf(why, sizeof why, "%s", std::strerror(errno));
    } else if (trust = nts_state_check(&st, s->uid, false); trust != nts_state_trust::ok) {
        trust_text(trust, &st, why, sizeof why);
    } else {
        // What the file holds, and one byte more when it is larger than an
        // entry can be: no read at its end to find it.
        std::size_t want = static_cast<std::uint64_t>(st.st_size) < nts_state_max_file
                               ? static_cast<std::size_t>(st.st_size)
                               : sizeof bytes;
        std::size_t got = 0;
        ssize_t n = 0;
        while (got < want &&
               ((n = pread(f->fd, bytes + got, want - got, static_cast<off_t>(got))) > 0 ||
                (n < 0 && errno == EINTR)))
            got += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n < 0)
            (void)std::snprintf(why, sizeof why, "%s", std::strerror(errno));
        else
            used = nts_state_decode(std::span(bytes, got), e);
    }
    if (!used) {
        os_warnx("NTS: the state file %s/%s is not used: %s", s->dir, f->name, why);
        if (trust == nts_state_trust::links)
            (void)unlinkat(s->fd, f->name, 0);
        if (trust != nts_state_trust::ok)
            entry_close(f);  // not to be written through: a new file takes its place
        return read_result::refused;
    }
    return std::strcmp(e->key.data(), key) == 0 ? read_result::entry : read_result::none;
}

// A new file for an entry (the lock held): the name taken by a file of
// this user's alone, or whatever was there (a link, a file others may
// read) replaced. -1 with *err, the first failure's errno.
int create_entry(nts_state *s, const char *name, int *err) {
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = openat(s->fd, name, flags | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST) {
        *err = fd < 0 ? errno : 0;
        return fd;
    }
    if (unlinkat(s->fd, name, 0) != 0) {
        *err = errno;  // a folder there, a read-only folder
        return -1;
    }
    fd = openat(s->fd, name, flags | O_EXCL, 0600);
    *err = fd < 0 ? errno : 0;
    return fd;
}

// Writes e into its key's file (the lock held): into the file the batch
// read (f, when open), else into a new one. One write of the whole entry
// at the start of the file, which says its own length: the file keeps its
// blocks, and no rename makes ext4 start writing it out at once (its guard
// for files replaced without fsync, a fifth of a millisecond a write). A
// run killed or a machine that loses power mid-write leaves a file that
// fails its checksum, which costs one key establishment. 0, or the errno
// of the first failure, which the run's first failed write names in a
// warning that says what follows.
int write_entry(nts_state *s, const nts_state_entry *e, entry_file *f, const char *then) {
    unsigned char bytes[nts_state_max_file];
    std::size_t len = nts_state_encode(e, std::span(bytes));
    int err = 0;
    if (f->fd < 0 || f->write_err != 0) {
        // No file to write into (none yet, refused, read-only for its
        // owner): a new one in its place.
        entry_close(f);
        nts_state_file_name(e->key.data(), f->name, sizeof f->name);
        f->fd = create_entry(s, f->name, &err);
        if (err != 0 && f->write_err != 0)
            err = f->write_err;
        // The spare of the layout before, no longer used.
        char spare[sizeof f->name + 8];
        (void)std::snprintf(spare, sizeof spare, "%s.spare", f->name);
        (void)unlinkat(s->fd, spare, 0);
    }
    if (err == 0) {
        ssize_t n = pwrite(f->fd, bytes, len, 0);
        if (n != static_cast<ssize_t>(len))
            err = n < 0 ? errno : EIO;
    }
    if (err != 0 && !s->write_warned) {
        s->write_warned = true;
        os_warnx("NTS: Could not keep the state in %s/%s: %s%s", s->dir, f->name,
                 std::strerror(err), then);
    }
    return err;
}

// The bytes a file name keeps as they are.
bool plain_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == ',' || c == ':';
}

// The entry's session may be used at now_us: a cookie left, made at most
// nts_state_max_age_us ago and not later than the slack allows, with the
// run's trust anchors. The subtractions cannot overflow: both times are
// at or after 1970 (a file's time before it is damaged, the clock's is
// refused before).
bool usable(nts_state *s, const nts_state_entry *e, std::int64_t now_us) {
    return e->cookies.count > 0 && e->ke_time_us - now_us <= nts_state_future_slack_us &&
           now_us - e->ke_time_us <= nts_state_max_age_us && same_anchors(s, e);
}

// A record's time holds at now_us: not before 1970, not later than the
// slack allows.
bool record_holds(std::int64_t at_us, std::int64_t now_us) {
    return at_us > 0 && at_us - now_us <= nts_state_future_slack_us;
}

// The entry's records that still hold at now_us into *out.
nts_state_records records_at(const nts_state_records &in, std::int64_t now_us) {
    nts_state_records out{};
    if (record_holds(in.refused_us, now_us) && now_us - in.refused_us < nts_state_refusal_hold_us) {
        out.refused_us = in.refused_us;
        out.refused_code = in.refused_code;
        out.refused_code[4] = '\0';
    }
    if (record_holds(in.rate_us, now_us))
        out.rate_us = in.rate_us;
    return out;
}

// Whether the path is valid at now (seconds since 1970), and if not, why.
const char *path_fault(const nts_path *p, std::int64_t now) {
    for (std::size_t i = 0; i < p->certs && i < NTS_MAX_CERTS; i++) {
        if (now < p->not_before[i])
            return "a certificate of its path is not valid yet";
        if (now > p->not_after[i])
            return "a certificate of its path has expired";
    }
    return nullptr;
}

bool same_records(const nts_state_records &a, const nts_state_records &b) {
    return a.refused_us == b.refused_us && a.rate_us == b.rate_us &&
           (a.refused_us == 0 || std::memcmp(a.refused_code.data(), b.refused_code.data(), 4) == 0);
}

}  // namespace

void nts_state_file_name(const char *key, char *out, std::size_t size) {
    std::size_t need = 0;
    for (const char *p = key; *p != '\0'; p++)
        need += plain_byte(static_cast<unsigned char>(*p)) ? 1 : 3;
    if (need == 0 || need > plain_name_max || need >= size) {
        auto sum = nts_state_checksum(
            std::span(reinterpret_cast<const unsigned char *>(key), std::strlen(key)));
        (void)std::snprintf(out, size, "h%016llx", static_cast<unsigned long long>(sum));
        return;
    }
    std::size_t at = 0;
    for (const char *p = key; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        at += static_cast<std::size_t>(
            std::snprintf(out + at, size - at, plain_byte(c) ? "%c" : "%%%02X", c));
    }
}

bool nts_state_open(nts_state *s, const char *dir, const char *anchors_path,
                    const nts_aead *aead) {
    *s = nts_state{};
    s->uid = geteuid();  // whose the folder and its files must be
    s->dir = dir;
    s->fd = -1;
    s->aead = aead;
    s->anchors_path = anchors_path;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        os_warnx("NTS: the state folder %s is not used: %s", dir, std::strerror(errno));
        return false;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    char why[96] = "";
    if (fd < 0 || fstat(fd, &st) != 0)
        (void)std::snprintf(why, sizeof why, "%s",
                            errno == ENOTDIR ? "not a folder" : std::strerror(errno));
    else
        trust_text(nts_state_check(&st, s->uid, true), &st, why, sizeof why);
    if (why[0] != '\0') {
        if (fd >= 0)
            close(fd);
        os_warnx("NTS: the state folder %s is not used: %s", dir, why);
        return false;
    }
    s->fd = fd;
    return true;
}

bool nts_state_lock(nts_state *s) {
    if (s->fd < 0)
        return false;
    for (int i = 0; i < lock_tries; i++) {
        if (flock(s->fd, LOCK_EX | LOCK_NB) == 0) {
            s->locked = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        timespec pause{0, lock_pause_ns};
        (void)nanosleep(&pause, nullptr);
    }
    os_warnx("NTS: the state folder %s is not used: another run holds its lock", s->dir);
    return false;
}

void nts_state_unlock(nts_state *s) {
    if (!s->locked)
        return;
    (void)flock(s->fd, LOCK_UN);
    s->locked = false;
}

nts_state_took nts_state_take(nts_state *s, const char *key, std::int64_t now_us,
                              nts_state_entry *e, int *held) {
    nts_state_entry found;
    entry_file f{};
    f.fd = -1;
    if (held != nullptr)
        *held = -1;
    read_result got = s->locked ? read_entry(s, key, &found, &f) : read_result::none;
    nts_state_took took = nts_state_took::nothing;
    nts_state_entry_clear(e);
    if (got == read_result::entry) {
        nts_state_entry_copy(e, &found);
        e->records = records_at(found.records, now_us);
        if (e->records.refused_us != 0) {
            took = nts_state_took::refused;
        } else if (!usable(s, &found, now_us)) {
            e->cookies.count = 0;
        } else if (const char *fault = path_fault(&found.path, now_us / 1000000)) {
            os_warnx("NTS: the kept session in %s/%s is not used: %s", s->dir, f.name, fault);
            found.cookies.count = 0;  // dropped: none of them can pass the check
            (void)write_entry(s, &found, &f, "");
            e->cookies.count = 0;
        } else {
            // Every cookie is this run's until it ends: the entry without
            // them is written before one is sent, so that no other run can
            // send one again.
            found.cookies.count = 0;
            found.mark = s->mark;  // the anchors as they are now: the next run need not read them
            if (write_entry(s, &found, &f,
                            "; its kept session is not used, lest a cookie be sent twice") == 0)
                took = nts_state_took::session;
            else
                e->cookies.count = 0;
        }
    }
    if (took == nts_state_took::session && held != nullptr) {
        *held = f.fd;  // for the keep: no second open of the file
        f.fd = -1;
    }
    entry_close(&f);
    return took;
}

void nts_state_keep(nts_state *s, const nts_state_entry *e, nts_state_keeping how, int *held) {
    entry_file f{};
    f.fd = held != nullptr ? *held : -1;
    if (held != nullptr)
        *held = -1;
    if (!s->locked) {
        entry_close(&f);
        return;
    }
    nts_state_entry kept;
    if (how == nts_state_keeping::fresh) {
        entry_close(&f);
        // A new file in place of whatever was there: a key establishment
        // is rare, and what was there was said at the take.
        if (anchors_identity(s)) {
            nts_state_entry_copy(&kept, e);
            kept.anchors = s->anchors;
            kept.mark = s->mark;
            (void)write_entry(s, &kept, &f, "");
        }
        entry_close(&f);
        return;
    }
    read_result got = read_entry(s, e->key.data(), &kept, &f);
    bool changed = got == read_result::entry && !same_records(kept.records, e->records);
    if (got == read_result::entry) {
        kept.records = e->records;
        if (how == nts_state_keeping::kept && kept.c2s == e->c2s && e->cookies.count > 0) {
            // The entry's cookies, then this run's; the oldest go beyond the pool.
            for (std::size_t i = 0; i < e->cookies.count; i++)
                nts_pool_push_out(&kept.cookies, nts_pool_cookie(&e->cookies, i));
            changed = true;
        }
    }
    if (changed)
        (void)write_entry(s, &kept, &f, "");
    entry_close(&f);
}
