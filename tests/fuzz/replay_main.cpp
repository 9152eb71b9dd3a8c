// Replays files (or every file of the directories named) through a fuzz
// entry, so that the corpus runs as a plain test without a fuzzer.
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size);

namespace {

int replay(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        (void)std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        int n = 0;
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    n += replay(path + "/" + e->d_name);
            closedir(d);
        }
        return n;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // As under libFuzzer, an empty input still comes with a valid pointer.
    static const unsigned char none = 0;
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    int n = 0;
    for (int i = 1; i < argc; i++)
        n += replay(argv[i]);
    (void)std::printf("replayed %d inputs\n", n);
    return n > 0 ? 0 : 1;
}
