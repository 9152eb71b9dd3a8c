// Fuzz entry for the leap-second file: the bytes become right/UTC under a
// private UNIXROOT, are loaded, and a loaded table converts labels. What must
// hold of every file that loads: a label before the first leap second stays
// as it is, no label is lowered by more than the file's count of records,
// and, where the file lists its leap seconds in order of time, each once (as
// every published file does; the load keeps what the file gives), each of
// them converts as a leap second and the conversion never goes back in time.
#include "../unit/scratch.h"
#include "ntpleaps/ntpleaps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string tzif_path() {
    static std::string path;
    if (path.empty()) {
        std::string root = scratch_folder("horal-fuzz");
        setenv("UNIXROOT", root.c_str(), 1);
        path = root;
        for (const char *part : {"/usr", "/share", "/zoneinfo", "/right"}) {
            path += part;
            mkdir(path.c_str(), 0700);
        }
        path += "/UTC";
    }
    return path;
}

std::uint32_t be32(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint64_t to_utc(std::uint64_t value, int *leap) {
    tai64_label label{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
    *leap = leap_label_to_utc(&label);
    if (*leap == -1)
        std::abort();  // a loaded table is never lost
    return tai64_value(label);
}

// The properties above, for a file of size bytes that has loaded.
void check_loaded(const unsigned char *data, std::size_t size) {
    std::uint32_t count = be32(data + 28);
    std::uint64_t first = tai64_unix_base + 78796800;
    int leap = 0;
    for (std::int64_t s : {std::int64_t{0}, std::int64_t{78796799}, std::int64_t{-1}}) {
        std::uint64_t v = tai64_value(tai64_from_seconds(s));
        if (v < first && to_utc(v, &leap) != v)
            std::abort();
    }
    for (std::int64_t s : {std::int64_t{78796800}, std::int64_t{1000000000},
                           std::int64_t{1} << 40}) {
        std::uint64_t v = tai64_value(tai64_from_seconds(s));
        std::uint64_t u = to_utc(v, &leap);
        if (u > v || v - u > count)
            std::abort();
    }
    // The records as the file has them, after the header and the parts the
    // load skips; only the first 64 are walked, each conversion walks them all.
    std::uint64_t skip = 5 * std::uint64_t{be32(data + 32)} + 6 * std::uint64_t{be32(data + 36)} +
                         be32(data + 40);
    if (44 + skip + 8 * std::uint64_t{count} > size)
        return;  // a file longer than its bytes here cannot have loaded
    const unsigned char *records = data + 44 + skip;
    for (std::size_t i = 1; i < count; i++)
        if (be32(records + 8 * i) <= be32(records + 8 * (i - 1)))
            return;
    std::uint64_t last_v = 0, last_u = 0;
    for (std::size_t i = 0; i < count && i < 64; i++) {
        std::uint64_t at = tai64_unix_base + be32(records + 8 * i);
        for (std::uint64_t v : {at - 1, at, at + 1}) {
            std::uint64_t u = to_utc(v, &leap);
            if (v == at && leap != 1)
                std::abort();
            if (v <= last_v)
                continue;  // a label met already (records a second apart)
            if (u < last_u)
                std::abort();
            last_v = v;
            last_u = u;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    std::string path = tzif_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written)
        return 0;
    if (leap_table_load() == 0)
        check_loaded(data, size);
    return 0;
}
