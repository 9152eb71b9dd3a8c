// The kept NTS sessions of --nts-state: the file's format and its damage,
// who may own the folder and the file, the rules of taking a cookie (age,
// trust anchors, the same session), and two runs taking at once.
#include "nts/ntsstate.h"
#include "scratch.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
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

constexpr std::int64_t now = 1798156800;  // 2026-12-25

// The whole array is filled with b, beyond len too, so the tests can tell a cookie by data[0]
// alone, whatever its length.
nts_cookie cookie_of(unsigned char b, std::size_t len) {
    nts_cookie c{};
    c.data.fill(b);
    c.len = len;
    return c;
}

// A session of a key establishment at ke_time with cookies 1..count.
nts_state_entry session(const char *key, std::int64_t ke_time, std::size_t count = 8) {
    nts_state_entry e{};
    (void)std::snprintf(e.key.data(), e.key.size(), "%s", key);
    e.ke_time = ke_time;
    // The two keys differ so that a mix-up shows. The c2s key is also what the tests pass to
    // nts_state_take_more and nts_state_drop to say which session they mean.
    e.c2s.fill(0x11);
    e.s2c.fill(0x22);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&e.ntp.addr);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", &v6->sin6_addr);
    v6->sin6_port = htons(123);
    // A link-local address means nothing without its interface, so the scope has to survive the
    // file as well; RoundTripAndDamage looks for this 7.
    v6->sin6_scope_id = 7;
    e.ntp.len = sizeof *v6;
    e.path.certs = 3;
    e.path.server_certs = 2;
    // Each certificate gets its own dates, so that swapped entries show: the first runs from one
    // day before now to 30 days after, the third from three days before to 32 after.
    for (std::size_t i = 0; i < 3; i++) {
        e.path.not_before[i] = now - 86400 * static_cast<std::int64_t>(i + 1);
        e.path.not_after[i] = now + 86400 * static_cast<std::int64_t>(i + 30);
    }
    // The product is taken before the remainder, so the lengths are uneven: 100, 400, 700, 1000,
    // 275, 575, 875 and 150 for eight cookies. A count of 0 gives a session with keys but no
    // cookie.
    for (std::size_t i = 0; i < count; i++)
        (void)e.cookies.push(cookie_of(static_cast<unsigned char>(i + 1), 100 + 300 * i % 1025));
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
    nts_state_entry e = session("own.test,4460", now);
    e.cookies.item[7] = cookie_of(0xEE, nts_max_cookie);  // the largest there is
    std::vector<unsigned char> bytes = encoded(e);
    ASSERT_LE(bytes.size(), nts_state_max_file);
    nts_state_entry back;
    ASSERT_TRUE(nts_state_decode(bytes, &back));
    // Encoding the decoded entry again compares everything the format stores in one step, with no
    // list of members to keep up to date here.
    EXPECT_EQ(bytes, encoded(back));
    EXPECT_STREQ("own.test,4460", back.key.data());
    EXPECT_EQ(7u, reinterpret_cast<const sockaddr_in6 *>(&back.ntp.addr)->sin6_scope_id);
    EXPECT_EQ(8u, back.cookies.count);
    // Cut anywhere, or any byte changed: refused, never half taken.
    for (std::size_t len = 0; len < bytes.size(); len += 7)
        EXPECT_FALSE(nts_state_decode(std::span(bytes.data(), len), &back)) << len;
    // One flipped bit in every fifth byte samples the whole file, so header, keys, addresses and
    // cookies do not need cases of their own.
    for (std::size_t i = 0; i < bytes.size(); i += 5) {
        std::vector<unsigned char> bent = bytes;
        bent[i] ^= 0x40;
        EXPECT_FALSE(nts_state_decode(bent, &back)) << i;
    }
}

TEST(NtsStateFormat, FileNames) {
    // The percent sign is itself escaped, as %25, so a key that contains %2F cannot get the same
    // name as one with a slash. Commas, dots and colons stay as they are.
    const struct { const char *key; const char *name; } cases[] = {
        {"time.example.org,4460", "time.example.org,4460"},
        {"pool.test,4460,192.0.2.1", "pool.test,4460,192.0.2.1"},
        {"fe80::1%lo,4460", "fe80::1%25lo,4460"},
        {"a/../b,4460", "a%2F..%2Fb,4460"},
    };
    for (const auto &c : cases) {
        char name[256];
        nts_state_file_name(c.key, name, sizeof name);
        EXPECT_STREQ(c.name, name) << c.key;
    }
    // A key too long for a name of its own is named by its checksum.
    std::string longer(250, 'x');
    // The key has 250 + 5 = 255 characters, as many as a Linux file name may have, which would
    // leave no room for the suffix .spare.
    char name[256];
    nts_state_file_name((longer + ",4460").c_str(), name, sizeof name);
    EXPECT_EQ(17u, std::strlen(name));
    EXPECT_EQ('h', name[0]);
}

TEST(NtsStateTrust, OwnerAndMode) {
    // The type is judged before the mode: the link with 0777 is not_file, not mode. For a user
    // with id 1000 even a file of root's is refused, and a file that its owner can only read is
    // accepted.
    const struct { mode_t mode; uid_t uid; bool folder; nts_state_trust want; } cases[] = {
        {S_IFDIR | 0700, 1000, true, nts_state_trust::ok},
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
    };
    for (const auto &c : cases) {
        // A made-up stat lets the table use other owners and file types without creating them,
        // which for another owner would need privileges.
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        EXPECT_EQ(c.want, nts_state_check(&st, 1000, c.folder)) << std::oct << c.mode;
    }
}

// Each test gets a new folder with an anchors file and an open state. The state folder itself is
// not made here: nts_state_open creates it.
class NtsStateFolder : public testing::Test {
  protected:
    void SetUp() override {
        program_name = "horal";
        top = scratch_folder("horal-state");
        dir = top + "/state";
        anchors = top + "/anchors.pem";
        // The anchors have to be there before the state is opened, since nts_state_open is given
        // their path.
        write_anchors("one set of anchors");
        ASSERT_TRUE(open_state());
    }
    void TearDown() override {
        if (state.fd >= 0)
            close(state.fd);
    }
    // Puts the new descriptor into state without closing an earlier one, so a test that opens
    // again after a success closes state.fd first. The warnings hold the output of the latest call
    // only.
    bool open_state() {
        testing::internal::CaptureStderr();
        bool ok = nts_state_open(&state, dir.c_str(), anchors.c_str(), &fake_aead);
        warnings = testing::internal::GetCapturedStderr();
        return ok;
    }
    // Mode "w" empties the file first, so a second call changes the content under the same path.
    void write_anchors(const std::string &text) {
        FILE *f = std::fopen(anchors.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    std::string file() const { return dir + "/own.test,4460"; }
    // Takes from the state, the warnings kept.
    bool take(nts_state_entry *e, std::int64_t at = now) {
        testing::internal::CaptureStderr();
        // The time is a parameter, so a test decides how old an entry is without waiting or
        // setting the clock.
        bool ok = nts_state_take(&state, "own.test,4460", at, e);
        warnings = testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string top, dir, anchors, warnings;
    nts_state state{};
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

TEST_F(NtsStateFolder, CookiesTakenOnceTheOldestFirst) {
    nts_state_entry e = session("own.test,4460", now - 3600);
    // The tests pass true for the session of a new key establishment, which replaces what is in
    // the file, and false for cookies that are to join those already there.
    nts_state_keep(&state, &e, true);
    struct stat st {};
    ASSERT_EQ(0, stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    nts_state_entry got;
    ASSERT_TRUE(take(&got)) << warnings;
    EXPECT_EQ("", warnings);
    // A take hands out the session with a single cookie; the others stay in the file for later
    // takes.
    ASSERT_EQ(1u, got.cookies.count);
    EXPECT_EQ(1, got.cookies.item[0].data[0]);
    EXPECT_EQ(e.c2s, got.c2s);
    EXPECT_EQ(e.path.not_after[2], got.path.not_after[2]);
    nts_cookie more;
    ASSERT_TRUE(nts_state_take_more(&state, "own.test,4460", e.c2s, now, &more));
    EXPECT_EQ(2, more.data[0]);
    // The key of zeros differs from the session's 0x11 bytes. A cookie is of use only with the
    // keys of its own session, so it must not be handed to a holder of other keys.
    std::array<unsigned char, NTS_KEY_SIZE> other{};
    EXPECT_FALSE(nts_state_take_more(&state, "own.test,4460", other, now, &more))
        << "another session's";
    // The reply's new cookies join those left; at most eight are kept.
    nts_state_entry after = got;
    // The copy keeps the session's keys, but the cookie already taken must not go back into the
    // file with the new ones.
    after.cookies.count = 0;
    for (int b : {0xA1, 0xA2, 0xA3})
        (void)after.cookies.push(cookie_of(static_cast<unsigned char>(b), 100));
    // Cookies 1 and 2 are gone, so 3 to 8 are left; three more make nine, one over the limit, and
    // the oldest, 3, is dropped.
    nts_state_keep(&state, &after, false);
    std::set<int> seen;
    while (take(&got))
        seen.insert(got.cookies.item[0].data[0]);
    EXPECT_EQ((std::set<int>{4, 5, 6, 7, 8, 0xA1, 0xA2, 0xA3}), seen);
    EXPECT_EQ("", warnings) << "an empty entry is no warning";
}

TEST_F(NtsStateFolder, WhatIsNotTaken) {
    // These are ordinary reasons to make a new key establishment, so each is refused without a
    // warning. The last case is kept under a file name of its own, and the take for port 4460
    // finds no entry.
    const struct {
        const char *name;
        std::int64_t ke_time;
        std::size_t cookies;
        const char *key;
    } cases[] = {
        {"two days old and a second", now - nts_state_max_age_s - 1, 8, "own.test,4460"},
        {"made in the future", now + nts_state_future_slack_s + 1, 8, "own.test,4460"},
        {"no cookie left", now, 0, "own.test,4460"},
        {"another port's", now, 8, "own.test,4461"},
    };
    for (const auto &c : cases) {
        nts_state_entry e = session(c.key, c.ke_time, c.cookies);
        nts_state_keep(&state, &e, true);
        nts_state_entry got;
        EXPECT_FALSE(take(&got)) << c.name;
        EXPECT_EQ("", warnings) << c.name;
        (void)unlink(file().c_str());
    }
    // The age limit is inclusive: an entry of exactly the greatest age is taken, one a second
    // older is not.
    nts_state_entry e = session("own.test,4460", now - nts_state_max_age_s);
    nts_state_keep(&state, &e, true);
    nts_state_entry got;
    EXPECT_TRUE(take(&got)) << "exactly two days old";
    // Other trust anchors: a key establishment, whichever file they are in.
    close(state.fd);
    // The entry still has seven cookies and is still just young enough, so the changed anchors are
    // the only reason left for the refusal.
    write_anchors("another set of anchors");
    ASSERT_TRUE(open_state());
    EXPECT_FALSE(take(&got));
    EXPECT_EQ("", warnings);
}

TEST_F(NtsStateFolder, DamageAndStrangersAreWarnedAbout) {
    nts_state_entry e = session("own.test,4460", now);
    nts_state_keep(&state, &e, true);
    // The eight cookies alone come to 4075 bytes, so 500 cuts the entry in the middle.
    ASSERT_EQ(0, truncate(file().c_str(), 500));
    nts_state_entry got;
    EXPECT_FALSE(take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() + " is not used: damaged\n", warnings);
    nts_state_keep(&state, &e, true);  // a key establishment writes it anew
    ASSERT_TRUE(take(&got));
    ASSERT_EQ(0, chmod(file().c_str(), 0644));
    EXPECT_FALSE(take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() +
                  " is not used: group or others may use it (mode 0644)\n",
              warnings);
    ASSERT_EQ(0, unlink(file().c_str()));
    // The link leads to a regular file of the same user, so the refusal shows that the link itself
    // is judged, not its target.
    ASSERT_EQ(0, symlink(anchors.c_str(), file().c_str()));
    EXPECT_FALSE(take(&got));
    EXPECT_EQ("horal: NTS: the state file " + file() + " is not used: not a regular file\n",
              warnings);
}

TEST_F(NtsStateFolder, TheSpareIsTheUsersAlone) {
    // Each write goes into the entry's spare, which then takes the entry's
    // place: a spare that is a link or that others may read is replaced,
    // never followed or kept.
    const std::string spare = file() + ".spare";
    nts_state_entry e = session("own.test,4460", now);
    // The link is in place before the first write: a write that followed it would overwrite the
    // anchors file.
    ASSERT_EQ(0, symlink(anchors.c_str(), spare.c_str()));
    nts_state_keep(&state, &e, true);
    nts_state_entry got;
    ASSERT_TRUE(take(&got)) << warnings;
    FILE *f = std::fopen(anchors.c_str(), "r");
    char text[64] = "";
    ASSERT_NE(nullptr, std::fgets(text, sizeof text, f));
    std::fclose(f);
    EXPECT_STREQ("one set of anchors", text) << "the link's target is untouched";
    ASSERT_EQ(0, chmod(spare.c_str(), 0644));
    // A take also rewrites the entry, as it removes a cookie, so it goes through the spare whose
    // mode was just widened. Without the replacement, the entry itself would end up with mode
    // 0644.
    ASSERT_TRUE(take(&got));
    EXPECT_EQ("", warnings);
    for (const std::string &path : {file(), spare}) {
        struct stat st {};
        // With lstat a link shows as a link; stat would report the regular file behind it.
        ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(0600u, st.st_mode & 07777) << path;
    }
}

TEST_F(NtsStateFolder, ACryptoNakDropsTheCookies) {
    nts_state_entry e = session("own.test,4460", now);
    nts_state_keep(&state, &e, true);
    std::array<unsigned char, NTS_KEY_SIZE> other{};
    nts_state_drop(&state, "own.test,4460", other);  // another session's NAK
    nts_state_entry got;
    ASSERT_TRUE(take(&got));
    // Seven cookies were still there, so the take after this fails because of the drop, not
    // because they ran out.
    nts_state_drop(&state, "own.test,4460", e.c2s);
    EXPECT_FALSE(take(&got));
}

// Two takers at once, threads of one run and another process, take eight
// different cookies between them.
TEST_F(NtsStateFolder, TakersAtOnceTakeDifferentCookies) {
    nts_state_entry e = session("own.test,4460", now);
    nts_state_keep(&state, &e, true);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The fork comes before the threads start, so the child is the copy of a process with one
    // thread and inherits no lock held by another.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The child opens the folder for itself, as a separate run would, instead of using the
        // inherited descriptor.
        nts_state other{};
        if (!nts_state_open(&other, dir.c_str(), anchors.c_str(), &fake_aead))
            _exit(2);
        nts_state_entry got;
        for (int i = 0; i < 3; i++)
            if (nts_state_take(&other, "own.test,4460", now, &got))
                (void)!write(fds[1], got.cookies.item[0].data.data(), 1);
        // With _exit the child skips the rest of the test and the parent's exit handlers. Its code
        // 2 for a failed open reaches the parent through waitpid.
        _exit(0);
    }
    // As long as the parent holds a write end, the read loop below would never see the end of the
    // pipe and would hang.
    close(fds[1]);
    std::vector<int> taken[2];
    // Calls nts_state_take directly: the fixture's take captures stderr and sets the shared
    // warnings, which two threads cannot do at once. Three takers with three tries each make nine
    // tries for eight cookies, so all are used up.
    auto taker = [this](std::vector<int> *out) {
        nts_state_entry got;
        for (int i = 0; i < 3; i++)
            if (nts_state_take(&state, "own.test,4460", now, &got))
                out->push_back(got.cookies.item[0].data[0]);
    };
    std::thread a(taker, &taken[0]), b(taker, &taken[1]);
    a.join();
    b.join();
    int status = 0;
    // Waiting before reading cannot block the child, as its three bytes at most fit into the
    // pipe's buffer.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // A multiset keeps duplicates, so a cookie given to two takers makes the comparison fail; a
    // set would hide it.
    std::multiset<int> all(taken[0].begin(), taken[0].end());
    all.insert(taken[1].begin(), taken[1].end());
    unsigned char b8;
    while (read(fds[0], &b8, 1) == 1)
        all.insert(b8);
    close(fds[0]);
    EXPECT_EQ((std::multiset<int>{1, 2, 3, 4, 5, 6, 7, 8}), all);
}

}  // namespace
