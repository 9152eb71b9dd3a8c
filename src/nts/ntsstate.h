// ntsstate.h: the sessions that --nts-state keeps between runs, so that a
// later run for the same server sends one of the cookies a key
// establishment gave instead of making another. One file a server (its
// name as given, a pool's address too) in a folder that only the running
// user may read or write; the file holds the keys, the NTP server asked,
// the dates of the verified path, the identity of the trust anchors and
// the cookies not yet sent. Every change is made under a lock on the folder
// and written whole into the entry's spare file, which then takes the
// entry's place in one step.
#pragma once

#include "host/bytes.h"
#include "host/host.h"
#include "nts/ntsmodule.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <span>
#include <sys/stat.h>

constexpr std::size_t nts_max_cookie = 1024;
constexpr std::size_t nts_pool_size = 8;

// Fixed sizes throughout: the program carries no C++ runtime.
struct nts_cookie {
    std::array<unsigned char, nts_max_cookie> data;
    std::size_t len;
};
using nts_pool = fixed_list<nts_cookie, nts_pool_size>;

// A kept session is taken for at most this long after its key
// establishment; one dated later than now (a clock set back) not at all.
constexpr std::int64_t nts_state_max_age_s = std::int64_t{2} * 86400;
constexpr std::int64_t nts_state_future_slack_s = 60;

// What identifies the trust anchors' file without reading it: when these
// are as they were, its content (and so its digest) is too.
struct nts_anchors_mark {
    std::uint64_t dev, ino, size, mtime_ns, ctime_ns;
};

// One kept session.
struct nts_state_entry {
    std::array<char, 320> key;      // "<host>", or "<host>,<address>" for a pool's; NUL-terminated
    std::array<unsigned char, NTS_DIGEST_SIZE> anchors;  // SHA-256 of the anchors' content
    nts_anchors_mark mark;          // of the anchors' file when the digest was taken
    std::int64_t ke_time;           // the key establishment, seconds since 1970
    std::array<unsigned char, NTS_KEY_SIZE> c2s;
    std::array<unsigned char, NTS_KEY_SIZE> s2c;
    host_address ntp;               // the NTP server asked, with its port
    nts_path path;                  // the dates of the verified path
    nts_pool cookies;               // not yet sent, the oldest first
};

// The largest file: header, key, keys, address, path, eight cookies of 1024 bytes.
constexpr std::size_t nts_state_max_file = 12288;

// The entry as its file's bytes, into out: the length.
[[nodiscard]] std::size_t nts_state_encode(const nts_state_entry *e,
                                           std::span<unsigned char, nts_state_max_file> out);
// The file's bytes as an entry: false when they are not one whole entry
// of this format (torn, cut short, garbled: the checksum or a length).
[[nodiscard]] bool nts_state_decode(std::span<const unsigned char> in, nts_state_entry *e);
// The checksum that ends a file: FNV-1a (64 bits) of the bytes before it. It
// finds damage; what keeps the file from others is its owner and mode.
[[nodiscard]] std::uint64_t nts_state_checksum(std::span<const unsigned char> in);

// Why a folder or file of the state may not be used, or ok: it must be the
// kind asked for (a folder, a regular file), owned by uid, and neither
// readable nor writable by group or others.
enum class nts_state_trust { ok, not_folder, not_file, owner, mode };
[[nodiscard]] nts_state_trust nts_state_check(const struct stat *st, uid_t uid, bool folder);

// The state folder of one run, shared by its sources (threads).
struct nts_state {
    const char *dir;
    int fd;                         // the folder, or -1 once it is refused
    const nts_aead *aead;
    const char *anchors_path;       // the anchors the key establishments verify against
    pthread_mutex_t lock;           // the run's threads, around the folder's lock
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
// but letters, digits, '.', '-' and '_' as %XX, or a digest of it when that
// is long.
void nts_state_file_name(const char *key, char *out, std::size_t size);

// Under the lock: the entry for key, when it may be used at now (seconds
// since 1970): the same key, the same trust anchors, not older than
// nts_state_max_age_s nor in the future, a cookie left. Its oldest cookie
// is taken out and the entry written back without it, so that no other
// run sends it; *e gets the session with that one cookie. False when there
// is none to take (a warning when the file or the lock refused it).
[[nodiscard]] bool nts_state_take(nts_state *s, const char *key, std::int64_t now,
                                  nts_state_entry *e);
// Under the lock: one more cookie of the session with keys c2s for key,
// when the entry still holds that session and a cookie; false otherwise.
[[nodiscard]] bool nts_state_take_more(nts_state *s, const char *key,
                                       std::span<const unsigned char, NTS_KEY_SIZE> c2s,
                                       std::int64_t now, nts_cookie *out);
// Under the lock: after a run's sampling. A session of a key establishment
// of this run (fresh) replaces the entry; a session taken from it adds its
// cookies to the entry when the entry still holds it; at most
// nts_pool_size are kept, the newest. A warning when the file cannot be written.
void nts_state_keep(nts_state *s, const nts_state_entry *e, bool fresh);
// Under the lock: a crypto-NAK dropped the session with keys c2s; the
// entry's cookies go too when it still holds it.
void nts_state_drop(nts_state *s, const char *key, std::span<const unsigned char, NTS_KEY_SIZE> c2s);
