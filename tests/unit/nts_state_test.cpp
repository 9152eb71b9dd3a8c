// The kept NTS sessions of --nts-state: the file's format (and the one
// before it) and its damage, who may own the folder and the file, the
// rules of taking a session (age, trust anchors, the path's dates, the
// records of a refusal), writes that fail, and two runs taking at once.
#include "nts/ntsstate.h"
#include "scratch.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A stand-in for SHA-256: what matters here is that other content gives
// another digest.
void fake_begin(nts_digest *d) { d->state[0] = 0xcbf29ce484222325u; }
// FNV-1a over 64 bits: the state carries on from call to call, so the digest depends on the bytes
// and their order, not on how they are split into calls.
void fake_add(nts_digest *d, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        d->state[0] = (d->state[0] ^ p[i]) * 0x100000001b3u;
}
void fake_end(nts_digest *d, unsigned char *out) {
    // Eight bytes of state fill the whole digest by repetition, lowest byte first: out[8] is the
    // same byte as out[0].
    for (size_t i = 0; i < NTS_DIGEST_SIZE; i++)
        out[i] = static_cast<unsigned char>(d->state[0] >> (8 * (i % 8)));
}
// Seal and open are null, so this module serves only code that computes digests.
const nts_aead fake_aead = {NTS_AEAD_ABI, nullptr, nullptr, fake_begin, fake_add, fake_end};

constexpr std::int64_t now = 1798156800;  // 2026-12-25, seconds
constexpr std::int64_t now_us = now * 1000000;

std::vector<unsigned char> cookie_of(unsigned char b, std::size_t len) {
    return std::vector<unsigned char>(len, b);
}

// A session of a key establishment at ke_time_us with cookies 1..count.
nts_state_entry session(const char *key, std::int64_t ke_time_us, std::size_t count = 8) {
    nts_state_entry e{};
    (void)std::snprintf(e.key.data(), e.key.size(), "%s", key);
    e.ke_time_us = ke_time_us;
    e.c2s.fill(0x11);
    e.s2c.fill(0x22);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&e.ntp.addr);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6->sin6_addr);
    v6->sin6_port = htons(123);
    v6->sin6_scope_id = 7;
    e.ntp.len = sizeof *v6;
    e.path.certs = 3;
    e.path.server_certs = 2;
    for (std::size_t i = 0; i < 3; i++) {
        e.path.not_before[i] = now - 86400 * static_cast<std::int64_t>(i + 1);
        e.path.not_after[i] = now + 86400 * static_cast<std::int64_t>(i + 30);
    }
    for (std::size_t i = 0; i < count; i++)
        nts_pool_add(&e.cookies, cookie_of(static_cast<unsigned char>(i + 1), 100 + 300 * i % 1025));
    return e;
}

std::vector<unsigned char> encoded(const nts_state_entry &e) {
    // The buffer is static and is written again by each call; the caller gets a copy, so two
    // results can be compared side by side. Two threads must not call this at once.
    static unsigned char out[nts_state_max_file];
    std::size_t len = nts_state_encode(&e, std::span(out));
    return {out, out + len};
}

TEST(NtsStateFormat, RoundTripAndDamage) {
    nts_state_entry e = session("own.test,4460", now_us, 7);
    nts_pool_add(&e.cookies, cookie_of(0xEE, nts_max_cookie));  // the largest there is
    e.records = {now_us - 5, {'D', 'E', 'N', 'Y', '\0'}, now_us - 7};
    std::vector<unsigned char> bytes = encoded(e);
    ASSERT_LE(bytes.size(), nts_state_max_file);
    nts_state_entry back;
    ASSERT_TRUE(nts_state_decode(bytes, &back));
    EXPECT_EQ(bytes, encoded(back));
    EXPECT_STREQ("own.test,4460", back.key.data());
    EXPECT_EQ(7u, reinterpret_cast<const sockaddr_in6 *>(&back.ntp.addr)->sin6_scope_id);
    EXPECT_EQ(8u, back.cookies.count);
    EXPECT_EQ(now_us - 7, back.records.rate_us);
    // Bytes after the entry (a longer one written before) do not count.
    std::vector<unsigned char> longer = bytes;
    longer.insert(longer.end(), 300, 0xAB);
    ASSERT_TRUE(nts_state_decode(longer, &back));
    EXPECT_EQ(bytes, encoded(back));
    // Cut anywhere, or any byte changed: refused, never half taken.
    for (std::size_t len = 0; len < bytes.size(); len += 7)
        EXPECT_FALSE(nts_state_decode(std::span(bytes.data(), len), &back)) << len;
    for (std::size_t i = 0; i < bytes.size(); i += 5) {
        std::vector<unsigned char> bent = bytes;
        bent[i] ^= 0x40;
        EXPECT_FALSE(nts_state_decode(bent, &back)) << i;
    }
}

// The earlier format: whole seconds, no records. An upgrade reads it.
TEST(NtsStateFormat, TheFormatBeforeIsRead) {
    nts_state_entry e = session("own.test", now_us);
    std::vector<unsigned char> v2 = encoded(e);
    // Without the length (2 bytes after the version) and the records (20
    // bytes after the path): magic and version, key, digest, mark, time,
    // keys, address, path, cookies.
    std::size_t time_at = 8 + 1 + 2 + 8 + NTS_DIGEST_SIZE + 5 * 8;
    std::size_t records_at = time_at + 2 + 8 + 2 * NTS_KEY_SIZE + 27 + 2 + 16 * e.path.certs;
    std::vector<unsigned char> v1(v2.begin(), v2.begin() + 9);
    v1.insert(v1.end(), v2.begin() + 11, v2.begin() + static_cast<long>(records_at));
    v1.insert(v1.end(), v2.begin() + static_cast<long>(records_at + 20), v2.end() - 8);
    v1[8] = 1;
    for (int i = 0; i < 8; i++)
        v1[time_at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(now >> (56 - 8 * i));
    std::uint64_t sum = nts_state_checksum(v1);
    for (int i = 7; i >= 0; i--)
        v1.push_back(static_cast<unsigned char>(sum >> (8 * i)));
    nts_state_entry back;
    ASSERT_TRUE(nts_state_decode(v1, &back));
    EXPECT_EQ(now_us, back.ke_time_us);
    EXPECT_EQ(8u, back.cookies.count);
    EXPECT_EQ(0, back.records.refused_us);
    // A key establishment before 1970 is damage, in either format.
    e.ke_time_us = -1;
    EXPECT_FALSE(nts_state_decode(encoded(e), &back));
    e.ke_time_us = INT64_MIN;
    EXPECT_FALSE(nts_state_decode(encoded(e), &back));
}

TEST(NtsStateFormat, FileNames) {
    const struct { const char *key; const char *name; } cases[] = {
        {"time.example.org,4460", "time.example.org,4460"},
        {"pool.test,4460,192.0.2.1", "pool.test,4460,192.0.2.1"},
        {"fe80::1%lo,4460", "fe80::1%25lo,4460"},
        {"a/../b,4460", "a%2F..%2Fb,4460"},
        {"@floor", "%40floor"},  // names that begin with '@' are no entry's
    };
    for (const auto &c : cases) {
        char name[256];
        nts_state_file_name(c.key, name, sizeof name);
        EXPECT_STREQ(c.name, name) << c.key;
    }
    // A key too long for a name of its own is named by its checksum.
    std::string longer(250, 'x');
    char name[256];
    nts_state_file_name((longer + ",4460").c_str(), name, sizeof name);
    EXPECT_EQ(17u, std::strlen(name));
    EXPECT_EQ('h', name[0]);
}

TEST(NtsStateTrust, OwnerAndMode) {
    const struct {
        mode_t mode;
        uid_t uid;
        bool folder;
        nts_state_trust want;
        nlink_t links = 1;
    } cases[] = {
        {S_IFDIR | 0700, 1000, true, nts_state_trust::ok},
        {S_IFDIR | 0700, 1000, true, nts_state_trust::ok, 5},  // a folder's subfolders
        {S_IFDIR | 0750, 1000, true, nts_state_trust::mode},
        {S_IFDIR | 0701, 1000, true, nts_state_trust::mode},
        {S_IFDIR | 0700, 1001, true, nts_state_trust::owner},
        {S_IFREG | 0600, 1000, true, nts_state_trust::not_folder},
        {S_IFREG | 0600, 1000, false, nts_state_trust::ok},
        {S_IFREG | 0400, 1000, false, nts_state_trust::ok},
        {S_IFREG | 0640, 1000, false, nts_state_trust::mode},
        {S_IFREG | 0602, 1000, false, nts_state_trust::mode},
        {S_IFREG | 0600, 0, false, nts_state_trust::owner},
        {S_IFLNK | 0777, 1000, false, nts_state_trust::not_file},
        {S_IFIFO | 0600, 1000, false, nts_state_trust::not_file},
        {S_IFREG | 0600, 1000, false, nts_state_trust::links, 2},
    };
    for (const auto &c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        st.st_nlink = c.links;
        EXPECT_EQ(c.want, nts_state_check(&st, 1000, c.folder)) << std::oct << c.mode;
    }
}

class NtsStateFolder : public testing::Test {
  protected:
    void SetUp() override {
        program_name = "horal";
        top = scratch_folder("horal-state");
        dir = top + "/state";
        anchors = top + "/anchors.pem";
        write_anchors("one set of anchors");
        ASSERT_TRUE(open_state());
    }
    void TearDown() override {
        if (state.fd >= 0)
            close(state.fd);
        if (held >= 0)
            close(held);
    }
    bool open_state() {
        testing::internal::CaptureStderr();
        bool ok = nts_state_open(&state, dir.c_str(), anchors.c_str(), &fake_aead);
        warnings = testing::internal::GetCapturedStderr();
        return ok;
    }
    void write_anchors(const std::string &text) {
        FILE *f = std::fopen(anchors.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string file() const { return dir + "/own.test,4460"; }
    // One batch under the lock, the warnings kept. As a run does, the file
    // of the last session taken is held for the next keep.
    nts_state_took take(nts_state_entry *e, std::int64_t at = now_us) {
        testing::internal::CaptureStderr();
        nts_state_took took = nts_state_took::nothing;
        if (nts_state_lock(&state)) {
            int fd = -1;
            took = nts_state_take(&state, "own.test,4460", at, e, &fd);
            if (fd >= 0) {
                if (held >= 0)
                    close(held);
                held = fd;
            }
            nts_state_unlock(&state);
        }
        warnings = testing::internal::GetCapturedStderr();
        return took;
    }
    void keep(const nts_state_entry &e, nts_state_keeping how = nts_state_keeping::fresh) {
        testing::internal::CaptureStderr();
        if (nts_state_lock(&state)) {
            nts_state_keep(&state, &e, how, &held);
            nts_state_unlock(&state);
        }
        warnings = testing::internal::GetCapturedStderr();
    }
    std::string top, dir, anchors, warnings;
    nts_state state{};
    int held = -1;
};

TEST_F(NtsStateFolder, MadeForTheUserAlone) {
    struct stat st {};
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ("", warnings);
    close(state.fd);
    ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    EXPECT_FALSE(open_state());
    EXPECT_EQ("horal: NTS: the state folder " + dir +
                  " is not used: group or others may use it (mode 0755)\n",
              warnings);
    dir = anchors;
    EXPECT_FALSE(open_state());
    EXPECT_EQ("horal: NTS: the state folder " + dir + " is not used: not a folder\n", warnings);
    // Only the last folder of the path is created: here its parent is missing too, and the open
    // fails.
    dir = top + "/no/such";
    EXPECT_FALSE(open_state());
    EXPECT_EQ("horal: NTS: the state folder " + dir + " is not used: No such file or directory\n",
              warnings);
}

TEST_F(NtsStateFolder, EveryCookieTakenOnceAndTheUnsentKeptBack) {
    nts_state_entry e = session("own.test,4460", now_us - 3600);
    keep(e);
    struct stat st {};
    ASSERT_EQ(0, stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    nts_state_entry got;
    ASSERT_EQ(nts_state_took::session, take(&got)) << warnings;
    EXPECT_EQ("", warnings);
    ASSERT_EQ(8u, got.cookies.count);
    EXPECT_EQ(1, nts_pool_cookie(&got.cookies, 0)[0]);
    EXPECT_EQ(e.c2s, got.c2s);
    EXPECT_EQ(e.path.not_after[2], got.path.not_after[2]);
    nts_state_entry again;
    EXPECT_EQ(nts_state_took::nothing, take(&again)) << "the entry holds none until the run ends";
    EXPECT_EQ("", warnings) << "an empty entry is no warning";
    // Another session's cookies do not join; this one's unsent and new do,
    // the newest eight kept.
    nts_state_entry other = got;
    other.c2s.fill(0x33);
    keep(other, nts_state_keeping::kept);
    EXPECT_EQ(nts_state_took::nothing, take(&again));
    got.cookies.count = 7;  // the newest was sent
    nts_pool_add(&got.cookies, cookie_of(0xA1, 100));
    keep(got, nts_state_keeping::kept);
    nts_state_entry late = got;  // another run's, of the same session
    late.cookies.count = 0;
    for (int b : {0xB1, 0xB2})
        nts_pool_add(&late.cookies, cookie_of(static_cast<unsigned char>(b), 100));
    keep(late, nts_state_keeping::kept);
    ASSERT_EQ(nts_state_took::session, take(&again));
    std::vector<std::pair<int, std::size_t>> seen;  // first byte, length: each whole
    for (std::size_t i = 0; i < again.cookies.count; i++) {
        std::span<const unsigned char> c = nts_pool_cookie(&again.cookies, i);
        EXPECT_EQ(std::vector<unsigned char>(c.size(), c[0]),
                  std::vector<unsigned char>(c.begin(), c.end()));
        seen.emplace_back(c[0], c.size());
    }
    EXPECT_EQ((std::vector<std::pair<int, std::size_t>>{{3, 700}, {4, 1000}, {5, 275}, {6, 575},
                                                        {7, 875}, {0xA1, 100}, {0xB1, 100},
                                                        {0xB2, 100}}),
              seen);
}

// The file a take holds is read again at the keep while it has its name;
// one that another run replaced (a new session: a new file) is left to its
// fate, and the keep reads and writes the one that has the name now.
TEST_F(NtsStateFolder, TheKeepFollowsAFileReplacedSinceTheTake) {
    keep(session("own.test,4460", now_us - 3600));
    nts_state_entry got;
    ASSERT_EQ(nts_state_took::session, take(&got));
    ASSERT_GE(held, 0);
    struct stat taken {};
    ASSERT_EQ(0, fstat(held, &taken));
    nts_state other_run{};
    ASSERT_TRUE(nts_state_open(&other_run, dir.c_str(), anchors.c_str(), &fake_aead));
    nts_state_entry fresh = session("own.test,4460", now_us);
    fresh.c2s.fill(0x44);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(nts_state_lock(&other_run));
    nts_state_keep(&other_run, &fresh, nts_state_keeping::fresh);
    nts_state_unlock(&other_run);
    close(other_run.fd);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    struct stat named {};
    ASSERT_EQ(0, stat(file().c_str(), &named));
    ASSERT_NE(taken.st_ino, named.st_ino) << "a new session is a new file";
    got.records.rate_us = now_us;
    keep(got, nts_state_keeping::kept);
    EXPECT_EQ(-1, held);
    EXPECT_EQ("", warnings);
    // The new session, its cookies only, and this run's records.
    nts_state_entry again;
    ASSERT_EQ(nts_state_took::session, take(&again));
    EXPECT_EQ(fresh.c2s, again.c2s);
    EXPECT_EQ(fresh.cookies.count, again.cookies.count);
    EXPECT_EQ(now_us, again.records.rate_us);
}

TEST_F(NtsStateFolder, WhatIsNotTaken) {
    const struct {
        const char *name;
        std::int64_t ke_time_us;
        std::size_t cookies;
        const char *key;
    } cases[] = {
        {"two days old and a microsecond", now_us - nts_state_max_age_us - 1, 8, "own.test,4460"},
        {"made in the future beyond the slack", now_us + nts_state_future_slack_us + 1, 8,
         "own.test,4460"},
        {"made at the end of time", INT64_MAX, 8, "own.test,4460"},
        {"no cookie left", now_us, 0, "own.test,4460"},
        {"another port's", now_us, 8, "own.test,4461"},
    };
    for (const auto &c : cases) {
        keep(session(c.key, c.ke_time_us, c.cookies));
        nts_state_entry got;
        EXPECT_EQ(nts_state_took::nothing, take(&got)) << c.name;
        EXPECT_EQ("", warnings) << c.name;
        (void)unlink(file().c_str());
    }
    for (std::int64_t edge : {now_us - nts_state_max_age_us, now_us + nts_state_future_slack_us}) {
        keep(session("own.test,4460", edge));
        nts_state_entry got;
        EXPECT_EQ(nts_state_took::session, take(&got)) << edge - now_us;
    }
    // Other trust anchors: a key establishment, whichever file they are in.
    keep(session("own.test,4460", now_us));
    close(state.fd);
    write_anchors("another set of anchors");
    ASSERT_TRUE(open_state());
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("", warnings);
}

TEST_F(NtsStateFolder, APathNotValidNowIsDropped) {
    const struct { const char *name; std::int64_t before, after; const char *why; } cases[] = {
        {"expired", now - 86400, now - 1, "a certificate of its path has expired"},
        {"not yet valid", now + 1, now + 86400, "a certificate of its path is not valid yet"},
    };
    for (const auto &c : cases) {
        nts_state_entry e = session("own.test,4460", now_us);
        e.path.not_before[1] = c.before;
        e.path.not_after[1] = c.after;
        keep(e);
        nts_state_entry got;
        EXPECT_EQ(nts_state_took::nothing, take(&got)) << c.name;
        EXPECT_EQ("horal: NTS: the kept session in " + dir + "/own.test,4460 is not used: " +
                      c.why + "\n",
                  warnings);
        EXPECT_EQ(nts_state_took::nothing, take(&got)) << "its cookies are gone";
        EXPECT_EQ("", warnings);
    }
    // Valid to the second, and for ever (a date GnuTLS gives as the most).
    nts_state_entry e = session("own.test,4460", now_us);
    e.path.not_after[0] = now;
    e.path.not_after[2] = INT64_MAX;
    keep(e);
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::session, take(&got)) << warnings;
}

TEST_F(NtsStateFolder, ARefusalIsKeptForADay) {
    nts_state_entry e = session("own.test,4460", now_us);
    e.records = {now_us - 3600 * 1000000LL, {'R', 'S', 'T', 'R', '\0'}, 0};
    keep(e);
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::refused, take(&got));
    EXPECT_STREQ("RSTR", got.records.refused_code.data());
    // The cookies were not taken: a day after the refusal one run asks again.
    std::int64_t later = e.records.refused_us + nts_state_refusal_hold_us;
    keep(session("own.test,4460", later - 3600 * 1000000LL));
    ASSERT_EQ(nts_state_took::nothing, take(&got)) << "a fresh session does not clear it alone";
    e.ke_time_us = later - 3600 * 1000000LL;
    keep(e);
    EXPECT_EQ(nts_state_took::session, take(&got, later));
    EXPECT_EQ(0, got.records.refused_us);
    // Records dated in the future beyond the slack, or before 1970, hold
    // nothing; a RATE holds until an answer without one clears it.
    const struct { std::int64_t refused, rate; bool refused_holds, rate_holds; } records[] = {
        {now_us + nts_state_future_slack_us + 1, now_us + nts_state_future_slack_us + 1, false,
         false},
        {now_us + nts_state_future_slack_us, now_us + nts_state_future_slack_us, true, true},
        {-1000000, INT64_MIN, false, false},
        {0, now_us - 30 * 86400 * 1000000LL, false, true},
    };
    for (const auto &r : records) {
        nts_state_entry k = session("own.test,4460", now_us);
        k.records = {r.refused, {'D', 'E', 'N', 'Y', '\0'}, r.rate};
        keep(k);
        EXPECT_EQ(r.refused_holds ? nts_state_took::refused : nts_state_took::session, take(&got))
            << r.refused;
        EXPECT_EQ(r.rate_holds, got.records.rate_us != 0) << r.rate;
    }
    // The records alone change without the cookies.
    keep(session("own.test,4460", now_us));
    nts_state_entry only = session("own.test,4460", now_us, 0);
    only.c2s.fill(0x44);
    only.records.rate_us = now_us;
    keep(only, nts_state_keeping::records);
    ASSERT_EQ(nts_state_took::session, take(&got));
    EXPECT_EQ(8u, got.cookies.count);
    EXPECT_EQ(now_us, got.records.rate_us);
}

TEST_F(NtsStateFolder, AnEntryThatCannotBeWrittenIsNotUsed) {
    // A read-only folder (a /var/lib remounted after disk errors): the
    // entry without its cookies cannot be written, so none of them may be
    // sent. Said once a run, with the first failure's reason; the records
    // are still read.
    nts_state_entry e = session("own.test,4460", now_us);
    e.records.rate_us = now_us;
    keep(e);
    ASSERT_EQ(0, std::system(("mount --bind " + dir + " " + dir + " && mount -o remount,bind,ro " +
                              dir + " " + dir).c_str()));
    close(state.fd);
    ASSERT_TRUE(open_state());  // the next run, on the folder as mounted now
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ(0u, got.cookies.count);
    EXPECT_EQ(now_us, got.records.rate_us);
    EXPECT_EQ("horal: NTS: Could not keep the state in " + file() +
                  ": Read-only file system; its kept session is not used, lest a cookie be sent "
                  "twice\n",
              warnings);
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("", warnings) << "once a run";
    keep(session("own.test,4460", now_us));
    EXPECT_EQ("", warnings);
    close(state.fd);
    ASSERT_EQ(0, std::system(("umount " + dir).c_str()));
    // The next run, the folder writable again: the cookies are still there.
    ASSERT_TRUE(open_state());
    EXPECT_EQ(nts_state_took::session, take(&got)) << warnings;
    EXPECT_EQ(8u, got.cookies.count);
}

TEST_F(NtsStateFolder, AFileWithOtherLinksIsNeitherReadNorWritten) {
    const std::string elsewhere = top + "/elsewhere";
    keep(session("own.test,4460", now_us));
    ASSERT_EQ(0, link(file().c_str(), elsewhere.c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
    std::int64_t mtime = st.st_mtim.tv_nsec + 1000000000LL * st.st_mtim.tv_sec;
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() + " is not used: it has other links (1)\n",
              warnings);
    EXPECT_NE(0, lstat(file().c_str(), &st)) << "removed: the other name keeps it";
    keep(session("own.test,4460", now_us));  // the key establishment's, in a file of its own
    ASSERT_EQ(0, lstat(file().c_str(), &st));
    EXPECT_EQ(1u, st.st_nlink);
    ASSERT_EQ(0, stat(elsewhere.c_str(), &st));
    EXPECT_EQ(mtime, st.st_mtim.tv_nsec + 1000000000LL * st.st_mtim.tv_sec) << "not written";
    EXPECT_EQ(nts_state_took::session, take(&got));
}

TEST_F(NtsStateFolder, DamageAndStrangersAreWarnedAbout) {
    nts_state_entry e = session("own.test,4460", now_us);
    keep(e);
    ASSERT_EQ(0, truncate(file().c_str(), 500));
    nts_state_entry got;
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() + " is not used: damaged\n", warnings);
    keep(e);  // a key establishment writes it anew
    ASSERT_EQ(nts_state_took::session, take(&got));
    ASSERT_EQ(0, chmod(file().c_str(), 0644));
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() +
                  " is not used: group or others may use it (mode 0644)\n",
              warnings);
    ASSERT_EQ(0, unlink(file().c_str()));
    ASSERT_EQ(0, symlink(anchors.c_str(), file().c_str()));
    EXPECT_EQ(nts_state_took::nothing, take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() + " is not used: not a regular file\n",
              warnings);
}

TEST_F(NtsStateFolder, AFileNotTheUsersAloneIsReplacedNeverFollowed) {
    // A link at the entry's name is replaced, its target untouched; the
    // spare file of the layout before goes when the entry is made anew.
    const std::string spare = file() + ".spare";
    ASSERT_EQ(0, symlink(anchors.c_str(), file().c_str()));
    FILE *old = std::fopen(spare.c_str(), "w");
    ASSERT_NE(nullptr, old);
    std::fclose(old);
    nts_state_entry e = session("own.test,4460", now_us);
    keep(e);
    nts_state_entry got;
    ASSERT_EQ(nts_state_took::session, take(&got)) << warnings;
    FILE *f = std::fopen(anchors.c_str(), "r");
    char text[64] = "";
    ASSERT_NE(nullptr, std::fgets(text, sizeof text, f));
    std::fclose(f);
    EXPECT_STREQ("one set of anchors", text) << "the link's target is untouched";
    struct stat st {};
    EXPECT_NE(0, lstat(spare.c_str(), &st));
    ASSERT_EQ(0, lstat(file().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Two runs at once, each taking in turn, take the eight cookies once
// between them.
TEST_F(NtsStateFolder, RunsAtOnceTakeDifferentCookies) {
    keep(session("own.test,4460", now_us));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    auto taker = [this](nts_state *st, int fd) {
        for (int i = 0; i < 50; i++) {
            nts_state_entry got;
            if (!nts_state_lock(st))
                continue;
            if (nts_state_take(st, "own.test,4460", now_us, &got) == nts_state_took::session) {
                // The run sends one and keeps the rest for the next.
                (void)!write(fd, nts_pool_cookie(&got.cookies, got.cookies.count - 1).data(), 1);
                got.cookies.count--;
                nts_state_keep(st, &got, nts_state_keeping::kept);
            }
            nts_state_unlock(st);
        }
    };
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        nts_state other{};
        if (!nts_state_open(&other, dir.c_str(), anchors.c_str(), &fake_aead))
            _exit(2);
        taker(&other, fds[1]);
        _exit(0);
    }
    taker(&state, fds[1]);
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::multiset<int> all;
    unsigned char b8;
    while (read(fds[0], &b8, 1) == 1)
        all.insert(b8);
    close(fds[0]);
    EXPECT_EQ((std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8}), all);
}

}  // namespace
