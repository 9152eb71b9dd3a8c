// Fuzz entry for the leap-second file: the bytes become right/UTC under a
// private UNIXROOT, are loaded, and a loaded table converts a few labels.
#include "../unit/scratch.h"
#include "ntpleaps/ntpleaps.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size) {
    std::string path = tzif_path();
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written)
        return 0;
    if (leap_table_load() == 0) {
        for (std::int64_t s : {std::int64_t{0}, std::int64_t{78796800}, std::int64_t{1000000000},
                               std::int64_t{-1}, std::int64_t{1} << 40}) {
            tai64_label label = tai64_from_seconds(s);
            (void)leap_label_to_utc(&label);
        }
    }
    return 0;
}
