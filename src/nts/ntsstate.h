// ntsstate.h: the sessions that --nts-state keeps between runs, so that a
// later run for the same server sends one of the cookies a key
// establishment gave instead of making another. One file a server (its
// name as given, a pool's address too) in a folder that only the running
// user may read or write; the file holds the keys, the NTP server asked,
// the dates of the verified path, the identity of the trust anchors, what
// the server said that later runs must remember (a refusal, a RATE) and
// the cookies not yet sent. A run takes every cookie of its servers'
// sessions under one lock on the folder before its first request, the
// files written back without them before one is sent, and puts back the
// unsent and the new ones under the lock again after its last reply. Every
// change is one write of the whole entry at the start of its file; the
// entry says its own length, and the bytes after it are the rest of a
// longer one written before.
#pragma once

#include "os/bytes.h"
#include "os/os.h"
#include "nts/ntsmodule.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/stat.h>

constexpr std::size_t nts_max_cookie = 1024;
constexpr std::size_t nts_pool_size = 8;

// The cookies of a session, the oldest first, each right after the one
// before in bytes: a pool of a few hundred bytes touches no more of its
// room than that. Fixed sizes throughout: the program carries no C++
// runtime. Its own functions alone change it (nts_pool_add, nts_pool_take,
// nts_pool_drop, nts_pool_copy, nts_pool_push_out).
struct nts_pool {
    std::size_t count;
    std::array<std::uint16_t, nts_pool_size> at;   // where each begins in bytes
    std::array<std::uint16_t, nts_pool_size> len;  // 1 to nts_max_cookie
    std::array<unsigned char, nts_pool_size * nts_max_cookie> bytes;
};
// The i-th cookie, the oldest the 0th (i < count).
[[nodiscard]] inline std::span<const unsigned char> nts_pool_cookie(const nts_pool *pool,
                                                                   std::size_t i) {
    return {pool->bytes.data() + pool->at[i], pool->len[i]};
}
// The bytes of the room its cookies use: where the next one goes.
[[nodiscard]] inline std::size_t nts_pool_used(const nts_pool *pool) {
    return pool->count > 0 ? pool->at[pool->count - 1] + pool->len[pool->count - 1] : 0;
}
// Keeps a cookie as the newest unless the pool is full or its length is
// out of bounds.
void nts_pool_add(nts_pool *pool, std::span<const unsigned char> cookie);

// A kept session is taken for at most this long after its key
// establishment; one dated later than now (a clock set back) by more than
// the slack not at all. Times of the state are microseconds since 1970.
constexpr std::int64_t nts_state_max_age_us = std::int64_t{2} * 86400 * 1000000;
constexpr std::int64_t nts_state_future_slack_us = std::int64_t{60} * 1000000;
// A server's authenticated refusal (DENY, RSTR) keeps runs from asking it
// for this long.
constexpr std::int64_t nts_state_refusal_hold_us = std::int64_t{86400} * 1000000;

// What identifies the trust anchors' file without reading it: when these
// are as they were, its content (and so its digest) is too.
struct nts_anchors_mark {
    std::uint64_t dev, ino, size, mtime_ns, ctime_ns;
};

// What a server said that later runs must remember, whatever session
// they use: an authenticated refusal, and a RATE not yet followed by an
// answer without one. 0: none.
struct nts_state_records {
    std::int64_t refused_us;
    std::array<char, 5> refused_code;  // the kiss's four letters, NUL-terminated
    std::int64_t rate_us;
};

// One kept session.
struct nts_state_entry {
    std::array<char, 320> key;      // "<host>", or "<host>,<address>" for a pool's; NUL-terminated
    std::array<unsigned char, NTS_DIGEST_SIZE> anchors;  // SHA-256 of the anchors' content
    nts_anchors_mark mark;          // of the anchors' file when the digest was taken
    std::int64_t ke_time_us;        // the key establishment, never before 1970
    std::array<unsigned char, NTS_KEY_SIZE> c2s;
    std::array<unsigned char, NTS_KEY_SIZE> s2c;
    os_address ntp;                 // the NTP server asked, with its port
    nts_path path;                  // the dates of the verified path
    nts_state_records records;
    nts_pool cookies;               // not yet sent, the oldest first
};

// An entry and a pool hold 8 KiB of room for cookies of which a run uses
// a few hundred bytes: these clear and copy what they hold, not their room.
// An entry afresh: every field zero and no cookie.
void nts_state_entry_clear(nts_state_entry *e);
// *to becomes *from.
void nts_state_entry_copy(nts_state_entry *to, const nts_state_entry *from);
void nts_pool_copy(nts_pool *to, const nts_pool *from);
// The oldest cookie of a full pool goes, and cookie joins it as the newest.
void nts_pool_push_out(nts_pool *pool, std::span<const unsigned char> cookie);

// The largest file: header, key, keys, address, path, records, eight
// cookies of 1024 bytes.
constexpr std::size_t nts_state_max_file = 12288;

// The entry as its file's bytes, into out: the length.
[[nodiscard]] std::size_t nts_state_encode(const nts_state_entry *e,
                                           std::span<unsigned char, nts_state_max_file> out);
// The file's bytes as an entry, of this format or the one before it
// (whose times are whole seconds and which has no records): false when
// they are not one whole entry (torn, cut short, garbled: the checksum or
// a length; a key establishment dated before 1970).
[[nodiscard]] bool nts_state_decode(std::span<const unsigned char> in, nts_state_entry *e);
// The checksum that ends a file: FNV-1a (64 bits) of the bytes before it. It
// finds damage; what keeps the file from others is its owner and mode.
[[nodiscard]] std::uint64_t nts_state_checksum(std::span<const unsigned char> in);

// Why a folder or file of the state may not be used, or ok: it must be the
// kind asked for (a folder, a regular file of one link), owned by uid,
// and neither readable nor writable by group or others.
enum class nts_state_trust { ok, not_folder, not_file, links, owner, mode };
[[nodiscard]] nts_state_trust nts_state_check(const struct stat *st, uid_t uid, bool folder);

// The state folder of one run. Its sources' entries are read and written
// in two batches under the folder's lock, one before the first request and
// one after the last reply, on the calling thread only.
struct nts_state {
    uid_t uid;                      // the user whose folder and files may be used
    const char *dir;
    int fd;                         // the folder, or -1 once it is refused
    const nts_aead *aead;
    const char *anchors_path;       // the anchors the key establishments verify against
    bool locked;
    bool write_warned;              // a write failed and said so: once a run
    bool anchors_known;             // digest and mark taken
    std::array<unsigned char, NTS_DIGEST_SIZE> anchors;
    nts_anchors_mark mark;
};
// Opens dir (made, 0700, when it does not exist) for a run whose anchors
// are anchors_path. False, after one warning, when it cannot be used: the
// run then keeps nothing.
[[nodiscard]] bool nts_state_open(nts_state *s, const char *dir, const char *anchors_path,
                                  const nts_aead *aead);
// The file name of the entry for key, into out: the key with every byte
// but letters, digits, '.', '-', '_', ',' and ':' as %XX, or a digest of it
// when that is long. No entry's name begins with '@': such names are free
// for other files of the folder's owner.
void nts_state_file_name(const char *key, char *out, std::size_t size);

// The folder's lock for one batch of takes or keeps, waited for a bounded
// time. False, after a warning, when another run holds it that long.
[[nodiscard]] bool nts_state_lock(nts_state *s);
void nts_state_unlock(nts_state *s);

// What a run may do with the entry of a server.
enum class nts_state_took {
    nothing,  // no session to use: a key establishment
    session,  // a kept session, with its cookies
    refused,  // the server refused service within nts_state_refusal_hold_us: not asked
};
// With the lock held, for key at now_us: *e gets the entry's records
// that still hold (a refusal of the last day, a RATE; those dated in the
// future beyond the slack or before 1970 are dropped) whatever is found.
// session: the entry may be used (the same key and trust anchors, a path
// valid at now, not older than nts_state_max_age_us nor in the future, a
// cookie left); *e is its session with every cookie, and the entry was
// written back without them, so that no other run sends one. When that
// write fails the session is not used (nothing, after the warning that
// names the failure). A session whose path is not valid at now is dropped,
// with a warning. held, when given: the entry's file, still open for
// the keep of the session (-1 when none was taken); nts_state_keep closes
// it.
[[nodiscard]] nts_state_took nts_state_take(nts_state *s, const char *key, std::int64_t now_us,
                                            nts_state_entry *e, int *held = nullptr);
// How a run's session is kept.
enum class nts_state_keeping {
    fresh,    // made by this run: it replaces the entry
    kept,     // taken from the entry: its cookies go back when the entry still holds it
    records,  // none to keep (dropped): only the records change
};
// With the lock held: after the run's sampling, e's records and, as how
// says, its session; at most nts_pool_size cookies are kept, the newest.
// A warning when the file cannot be written, once a run. held: the file
// the take held (read again there while it keeps its name), closed and
// set to -1.
void nts_state_keep(nts_state *s, const nts_state_entry *e, nts_state_keeping how,
                    int *held = nullptr);
