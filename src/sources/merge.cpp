// merge.cpp: the merge of several sources, pure: names to one source per
// address (or, with --pool, per address of each name), in the order the
// names were given, whatever order their look-ups end in; and the sources
// a later key establishment moved onto another's server.
#include "sources/sources.h"

#include <algorithm>

void sources_merge_same(std::span<const os_address *const> at, std::span<std::size_t> into) {
    for (std::size_t j = 0; j < at.size() && j < into.size(); j++) {
        into[j] = j;
        for (std::size_t i = 0; i < j && at[j] != nullptr; i++) {
            if (into[i] == i && at[i] != nullptr && os_address_equal(at[i], at[j])) {
                into[j] = i;
                break;
            }
        }
    }
}

namespace {

// Name k also led to source m: the source keeps the first given name.
void also_named(sources_merged *m, std::size_t k) {
    if (k == m->name)
        return;
    if (k < m->name) {
        m->also |= 1u << m->name;
        m->name = k;
    } else {
        m->also |= 1u << k;
    }
}

}  // namespace

bool sources_place(std::size_t k, const os_address_set *found, bool pool,
                   sources_merged_list *out, os_address_set *left_out,
                   fixed_list<std::size_t, sources_max> *added) {
    added->count = 0;
    if (found == nullptr) {
        if (!out->push({k, {}, 0}))
            return false;
        (void)added->push(out->count - 1);
        return true;
    }
    if (!pool) {
        // One server: its addresses are alternatives, and a name that
        // shares any with one placed is that one.
        for (sources_merged &m : std::span(out->item.data(), out->count)) {
            for (const os_address &theirs : m.addresses.items()) {
                for (std::size_t i = 0; i < found->count; i++) {
                    if (os_address_equal(&found->item[i], &theirs)) {
                        also_named(&m, k);
                        return true;
                    }
                }
            }
        }
        sources_merged m{k, {}, 0};
        for (std::size_t i = 0; i < found->count && !m.addresses.full(); i++)
            (void)m.addresses.push(found->item[i]);
        if (!out->push(m))
            return true;  // at most sources_max names are given
        (void)added->push(out->count - 1);
        return true;
    }
    for (std::size_t i = 0; i < found->count; i++) {
        const os_address &a = found->item[i];
        auto same = std::find_if(out->item.begin(), out->item.begin() + static_cast<long>(out->count),
                                 [&a](const sources_merged &m) {
                                     return m.addresses.count > 0 &&
                                            os_address_equal(&m.addresses.item[0], &a);
                                 });
        if (same != out->item.begin() + static_cast<long>(out->count)) {
            also_named(&*same, k);
            continue;
        }
        sources_merged m{k, {}, 0};
        (void)m.addresses.push(a);
        if (out->push(m))
            (void)added->push(out->count - 1);
        else
            (void)os_set_add(left_out, a);  // counted once, whichever names give it
    }
    return true;
}

std::size_t sources_merge(std::span<const sources_name> names, bool pool,
                          sources_merged_list *out, std::uint32_t *unplaced) {
    out->count = 0;
    *unplaced = 0;
    os_address_set left_out{};
    fixed_list<std::size_t, sources_max> added{};
    for (std::size_t k = 0; k < names.size(); k++)
        if (!sources_place(k, names[k].found, pool, out, &left_out, &added))
            *unplaced |= 1u << k;
    std::size_t n = left_out.count;
    os_set_free(&left_out);
    return n;
}
