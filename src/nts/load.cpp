// load.cpp: NTS's two modules, loaded by one loader from the program's own
// place (horal-nts.so for TLS, horal-siv.so for AES-SIV), and what every
// source of a run shares: the modules, the trust anchors and the state
// folder. Relies on dlopen and the system's failures.
#include "nts/nts.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef HORAL_NTS_MODULE
#error "HORAL_NTS_MODULE: the build system gives the TLS module's place from the program's"
#endif
#ifndef HORAL_SIV_MODULE
#error "HORAL_SIV_MODULE: the build system gives the AES-SIV module's place from the program's"
#endif

namespace {

// The module file beside the program (a build tree), or where the
// installation puts it relative to the program; never one named by the
// environment. Its entry (entry_name), or null: *loaded false with *f when
// the file cannot be loaded, true when it has no such entry. The path
// tried into path.
void *module_entry(const char *file, const char *installed, const char *entry_name,
                   char (&path)[PATH_MAX + 64], bool *loaded, os_failure *f) {
    *loaded = false;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        os_fail(f, "NTS: Could not find the program's own folder");
        return nullptr;
    }
    exe[n] = '\0';
    *(std::strrchr(exe, '/') + 1) = '\0';  // the kernel's path is absolute
    char beside[PATH_MAX + 32], path_installed[PATH_MAX + 64];
    (void)std::snprintf(beside, sizeof beside, "%s%s", exe, file);
    (void)std::snprintf(path_installed, sizeof path_installed, "%s%s", exe, installed);
    (void)std::snprintf(path, sizeof path, "%s",
                        access(beside, F_OK) == 0 ? beside : path_installed);
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        os_failx(f, "%s", dlerror());
        return nullptr;
    }
    *loaded = true;
    return dlsym(handle, entry_name);
}

// One of the two modules: its file beside the program, its place in the
// installation, and its entry.
struct module_kind {
    const char *file;
    const char *installed;
    const char *entry;
    bool tls;  // horal-nts.so, else horal-siv.so
};
constexpr module_kind tls_kind = {"horal-nts.so", HORAL_NTS_MODULE, "horal_nts_module", true};
constexpr module_kind siv_kind = {"horal-siv.so", HORAL_SIV_MODULE, "horal_siv_module", false};

// Why a module of kind k could not be had, into *f: the program's own
// folder not found (why), the file not loaded, or another program's.
void module_failure(const module_kind &k, bool loaded, const char *path, const os_failure &why,
                    os_failure *f) {
    if (why.reason >= 0)
        *f = why;
    else if (!loaded && k.tls)
        os_failx(f, "NTS: Could not load the NTS module (GnuTLS): %s", why.text.data());
    else if (!loaded)
        os_failx(f, "NTS: Could not load the AES-SIV module (Nettle): %s", why.text.data());
    else if (k.tls)
        os_failx(f, "NTS: %s is not this horal's NTS module", path);
    else
        os_failx(f, "NTS: %s is not this horal's AES-SIV module", path);
}

// The module of kind k, whose entry gives a T of this program's abi. Null
// with *f when it cannot be loaded or is another program's.
template <typename T>
const T *module_open(const module_kind &k, int abi, os_failure *f) {
    char path[PATH_MAX + 64] = "";
    bool loaded = false;
    os_failure why{};
    auto entry = reinterpret_cast<const T *(*)()>(
        module_entry(k.file, k.installed, k.entry, path, &loaded, &why));
    const T *module = entry != nullptr ? entry() : nullptr;
    if (module != nullptr && module->abi == abi)
        return module;
    module_failure(k, loaded, path, why, f);
    return nullptr;
}

// The TLS module and the trust anchors into *shared. False with *f.
bool tls_load(nts_shared *shared, os_failure *f) {
    shared->module = module_open<nts_module>(tls_kind, NTS_MODULE_ABI, f);
    if (shared->module == nullptr)
        return false;
    char error[NTS_ERROR_SIZE] = "";
    int reason = 0;
    const char *ca_file = shared->ca_file;
    shared->trust = shared->module->trust_open(ca_file, error, &reason);
    if (shared->trust != nullptr)
        return true;
    if (reason > 0) {
        errno = reason;  // why the file could not be read, after the message
        os_fail(f, "NTS: Could not read %s", ca_file);
    } else if (reason < 0) {
        os_failx(f, "NTS: Could not read %s: %s", ca_file, error);
    } else {
        os_failx(f, "NTS-KE: %s", error);
    }
    return false;
}

}  // namespace

bool nts_open(const char *ca_file, std::size_t sources, const char *state_dir, nts_state *state,
              nts_shared *out, os_failure *f) {
    // GnuTLS (libtasn1, GMP) crashes on some failed allocations inside a
    // handshake: below what a run needs, with margin, refuse before loading it.
    rlimit limit{};
    std::uint64_t need = (nts_address_space_mib + nts_address_space_per_source_mib * sources) << 20;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < need) {
        os_failx(f, "NTS: the address-space limit (ulimit -v) of %llu KiB is below the %llu KiB "
                      "that NTS needs with %zu %s",
                   static_cast<unsigned long long>(limit.rlim_cur >> 10),
                   static_cast<unsigned long long>(need >> 10), sources,
                   sources == 1 ? "source" : "sources");
        return false;
    }
    out->ca_file = ca_file;
    out->tls_lock = PTHREAD_MUTEX_INITIALIZER;
    if (state_dir == nullptr) {
        out->tls_tried = true;
        return tls_load(out, f) && (out->aead = module_open<nts_aead>(siv_kind, NTS_AEAD_ABI, f)) != nullptr;
    }
    out->aead = module_open<nts_aead>(siv_kind, NTS_AEAD_ABI, f);
    if (out->aead == nullptr)
        return false;
    if (nts_state_open(state, state_dir, ca_file != nullptr ? ca_file : NTS_SYSTEM_STORE,
                       out->aead))
        out->state = state;
    return true;
}

bool nts_tls_ready(nts_shared *shared, os_failure *f) {
    (void)pthread_mutex_lock(&shared->tls_lock);
    if (!shared->tls_tried) {
        shared->tls_tried = true;
        if (!tls_load(shared, &shared->tls_failure))
            shared->module = nullptr;
    }
    bool ready = shared->module != nullptr && shared->trust != nullptr;
    if (!ready)
        *f = shared->tls_failure;
    (void)pthread_mutex_unlock(&shared->tls_lock);
    return ready;
}

void nts_unavailable(os_failure *f) { os_failx(f, "NTS: this horal was built without NTS"); }
