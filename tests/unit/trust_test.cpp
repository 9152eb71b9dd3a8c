// The trust file as the NTS module reads it: opened without blocking and
// refused at once when it is no regular file, every anchor of a bundle kept
// however many there are, and a block without its END line passed over so
// that the next is read. Against a small committed chain (tests/unit/certs:
// a CA, the DER of a leaf for own.test it signed, an unrelated filler CA).
#include "nts/ntsmodule.h"
#include "scratch.h"

#include <cerrno>
#include <chrono>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const nts_module *module() {
#ifdef HORAL_NTS_MODULE_FOR_TESTS
    static const nts_module *loaded = [] {
        void *handle = dlopen(HORAL_NTS_MODULE_FOR_TESTS, RTLD_NOW | RTLD_LOCAL);
        auto entry = handle != nullptr
                         ? reinterpret_cast<const nts_module *(*)()>(dlsym(handle, "horal_nts_module"))
                         : nullptr;
        return entry != nullptr ? entry() : nullptr;
    }();
    return loaded;
#else
    return nullptr;
#endif
}

std::string fixture(const char *name) {
    std::ifstream in(std::string(HORAL_TEST_CERTS) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string write(const std::string &dir, const char *name, const std::string &text) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

struct opened {
    nts_trust *trust;
    std::string error;
    int reason;
};

// The anchors opened, kept for the process as a run keeps its own (in an
// array that no destructor empties before the leak check at exit).
nts_trust *kept[16];
std::size_t kept_count = 0;

opened open_trust(const std::string &path) {
    char error[NTS_ERROR_SIZE] = "";
    int reason = 0;
    nts_trust *t = module()->trust_open(path.c_str(), error, &reason);
    if (t != nullptr && kept_count < std::size(kept))
        kept[kept_count++] = t;
    return {t, error, reason};
}

// 0 when the leaf for own.test verifies against the anchors of trust.
int verify_leaf(const nts_trust *trust) {
    std::string der = fixture("leaf.der");
    const auto *cert = reinterpret_cast<const unsigned char *>(der.data());
    std::size_t len = der.size();
    nts_path path{};
    char error[NTS_ERROR_SIZE] = "";
    return module()->verify(trust, &cert, &len, 1, "own.test", nullptr, 0, 1, &path, error);
}

class TrustFile : public testing::Test {
protected:
    void SetUp() override {
        if (module() == nullptr)
            GTEST_SKIP() << "built without the NTS module";
        dir = scratch_folder("horal-trust");
    }
    std::string dir;
};

TEST_F(TrustFile, WhatIsNoRegularFileFailsAtOnce) {
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    std::string big = dir + "/big.pem";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(0, ftruncate(fd, (std::int64_t{64} << 20) + 1));  // sparse: no disk used
    close(fd);
    const struct { std::string path; std::string error; } cases[] = {
        {fifo, "not a regular file (a FIFO)"},  // nobody writes it: open must not wait
        {dir, "not a regular file (a directory)"},
        {"/dev/null", "not a regular file (a device)"},
        {big, "larger than 64 MiB"},
    };
    for (const auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        opened o = open_trust(c.path);
        EXPECT_EQ(nullptr, o.trust) << c.path;
        EXPECT_EQ(-1, o.reason) << c.path;
        EXPECT_EQ(c.error, o.error) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << c.path;
    }
    opened missing = open_trust(dir + "/missing.pem");
    EXPECT_EQ(nullptr, missing.trust);
    EXPECT_EQ(ENOENT, missing.reason);
}

TEST_F(TrustFile, EveryAnchorOfALargeBundle) {
    // 4999 other certificates before the one that vouches for the leaf.
    std::string bundle;
    for (int i = 0; i < 4999; i++)
        bundle += fixture("filler.pem");
    opened o = open_trust(write(dir, "bundle.pem", bundle + fixture("ca.pem")));
    ASSERT_NE(nullptr, o.trust) << o.error;
    EXPECT_EQ(0, verify_leaf(o.trust));
    opened without = open_trust(write(dir, "without.pem", bundle));
    ASSERT_NE(nullptr, without.trust) << without.error;
    EXPECT_NE(0, verify_leaf(without.trust));
}

TEST_F(TrustFile, ABlockWithoutItsEndLineHidesNothing) {
    std::string filler = fixture("filler.pem");
    std::string cut = filler.substr(0, filler.find("-----END"));  // no END line
    opened o = open_trust(write(dir, "cut.pem", cut + fixture("ca.pem")));
    ASSERT_NE(nullptr, o.trust) << o.error;
    EXPECT_EQ(0, verify_leaf(o.trust));
}

}  // namespace
