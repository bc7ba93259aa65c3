// Name/value map of strings, %NAME% expansion, and list helpers built on the map.
#include "foundation/holders.h"
#include "foundation/namemap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/encoding.h"
#include "foundation/helpers.h"

namespace {

constexpr int kOk = 0;

using dvx::view;

NameValuePair *pair_at(const NameValueMap *map, int i) {
    return &APR_ARRAY_IDX(map, i, NameValuePair);
}

const NameValuePair *find_pair(const NameValueMap *map, std::string_view name) {
    if (map == nullptr) return nullptr;
    for (int i = 0; i < map->nelts; ++i) {
        const NameValuePair *p = pair_at(map, i);
        if (view(p->name) == name) return p;
    }
    return nullptr;
}

void release_pairs(NameValueMap *map) {
    for (int i = 0; i < map->nelts; ++i) {
        dstr_release(&pair_at(map, i)->name);
        dstr_release(&pair_at(map, i)->value);
    }
    apr_array_clear(map);
}

// A map whose pool goes away without map_destroy still drops its references.
apr_status_t release_pairs_cleanup(void *data) {
    release_pairs(static_cast<NameValueMap *>(data));
    return APR_SUCCESS;
}

void hand_back(DynString *unknown, std::string_view name) {
    if (unknown == nullptr) return;
    DynString copy = dstr_empty_block;
    if (!name.empty()) dstr_append_bytes(&copy, name.data(), name.size());
    dstr_release(unknown);
    *unknown = copy;
}

// One value being expanded: the pair and the end of the text it became. The
// leftmost reference is always expanded next, so one found inside that
// stretch stems from the value; meeting the same pair there again means the
// value leads back to its own name, and the expansion would never end.
struct Expansion {
    const NameValuePair *pair;
    int64_t end;
};

// The length of the text once every "%name%" in it (left to right, not
// overlapping) is replaced by a value of value_length bytes, or 0 when that
// would pass the limit; positions gets where each reference starts.
size_t replaced_length(std::string_view text, std::string_view ref, size_t value_length,
                       size_t limit, std::vector<size_t> &positions) {
    size_t length = text.size();
    for (size_t at = text.find(ref); at != std::string_view::npos;
         at = text.find(ref, at + ref.size())) {
        positions.push_back(at);
        length = length - ref.size() + value_length;
        if (length > limit) return 0;
    }
    return length;
}

int expand_loop(const NameValueMap *map, DynString *text, DynString *unknown) {
    std::vector<Expansion> open_values;
    std::vector<size_t> positions;
    std::string ref;
    size_t limit = std::max(MAP_EXPAND_MAX_LENGTH, dstr_length(*text));
    for (unsigned pass = 0;; ++pass) {
        std::string_view t = view(*text);
        size_t open = t.find('%');
        if (open == std::string_view::npos) return kOk;
        size_t close = t.find('%', open + 1);
        if (close == std::string_view::npos) return MAP_ERR_VARIABLE;
        std::string_view name = t.substr(open + 1, close - open - 1);

        const NameValuePair *pair = find_pair(map, name);
        if (pair == nullptr) {
            hand_back(unknown, name);
            return MAP_ERR_VARIABLE;
        }
        while (!open_values.empty() && open_values.back().end <= static_cast<int64_t>(open)) {
            open_values.pop_back();
        }
        bool loops = pass >= MAP_EXPAND_MAX_PASSES;
        for (const Expansion &e : open_values) loops = loops || e.pair == pair;
        std::string_view value = view(pair->value);
        if (loops || value.empty()) {
            hand_back(unknown, name);
            return MAP_ERR_VARIABLE;
        }

        ref.assign(1, '%').append(name).append(1, '%');
        positions.clear();
        size_t length = replaced_length(t, ref, value.size(), limit, positions);
        if (length == 0) {
            hand_back(unknown, name);
            return MAP_ERR_VARIABLE;
        }

        DynString next = dstr_empty_block;
        if (!dstr_reserve_empty(&next, length)) return MAP_ERR_MEMORY;
        char *out = next->text;
        size_t from = 0;
        for (size_t at : positions) {
            std::memcpy(out, t.data() + from, at - from);
            out += at - from;
            std::memcpy(out, value.data(), value.size());
            out += value.size();
            from = at + ref.size();
        }
        std::memcpy(out, t.data() + from, t.size() - from);
        next->length = length;
        next->text[length] = '\0';

        // Stretches of earlier values move by the growth of each reference
        // replaced before their end.
        int64_t delta = static_cast<int64_t>(value.size()) - static_cast<int64_t>(ref.size());
        for (Expansion &e : open_values) {
            int64_t before = 0;
            for (size_t at : positions) before += static_cast<int64_t>(at) < e.end ? 1 : 0;
            e.end += before * delta;
        }
        // A value with an odd number of percent signs pairs them with text
        // around it, so what stems from which value is lost: only the limits
        // then stop a loop.
        if (std::count(value.begin(), value.end(), '%') % 2 == 0) {
            open_values.push_back({pair, static_cast<int64_t>(open + value.size())});
        } else {
            open_values.clear();
        }

        dstr_release(text);
        *text = next;
    }
}

}  // namespace

int map_new(NameValueMap **out, apr_pool_t *pool) {
    if (out == nullptr || pool == nullptr) return MAP_ERR_ARGUMENT;
    NameValueMap *map = apr_array_make(pool, 0, sizeof(NameValuePair));
    if (map == nullptr) return MAP_ERR_MEMORY;
    apr_pool_cleanup_register(pool, map, release_pairs_cleanup, apr_pool_cleanup_null);
    *out = map;
    return kOk;
}

int map_add(NameValueMap *map, DynString name, DynString value) {
    if (map == nullptr) return MAP_ERR_ARGUMENT;
    auto *pair = static_cast<NameValuePair *>(apr_array_push(map));
    if (pair == nullptr) return MAP_ERR_ARGUMENT;
    pair->name = dstr_is_empty(name) ? dstr_empty_block : dstr_share(name);
    pair->value = dstr_is_empty(value) ? dstr_empty_block : dstr_share(value);
    return kOk;
}

int map_set(NameValueMap *map, DynString name, DynString value, bool add_always, bool append) {
    if (map == nullptr) return MAP_ERR_ARGUMENT;
    if (add_always) return map_add(map, name, value);
    auto *pair = const_cast<NameValuePair *>(find_pair(map, view(name)));
    if (pair == nullptr) return map_add(map, name, value);
    if (dstr_is_empty(value)) return kOk;
    if (!append) {
        dstr_assign_share(&pair->value, value);
        return kOk;
    }
    // Built aside, so a failure leaves the stored value whole.
    DynString joined = dstr_copy(pair->value);
    if (dstr_length(joined) != dstr_length(pair->value) || !dstr_append_cstr(&joined, ",") ||
        !dstr_append_str(&joined, value)) {
        dstr_release(&joined);
        return MAP_ERR_MEMORY;
    }
    dstr_release(&pair->value);
    pair->value = joined;
    return kOk;
}

int map_find(const NameValueMap *map, DynString name, NameValuePair **out) {
    if (map == nullptr) return MAP_ERR_ARGUMENT;
    const NameValuePair *pair = find_pair(map, view(name));
    if (pair == nullptr) return MAP_ERR_ARGUMENT;
    if (out != nullptr) *out = const_cast<NameValuePair *>(pair);
    return kOk;
}

int map_destroy(NameValueMap **slot) {
    if (slot == nullptr || *slot == nullptr) return MAP_ERR_ARGUMENT;
    NameValueMap *map = *slot;
    release_pairs(map);
    apr_pool_cleanup_kill(map->pool, map, release_pairs_cleanup);
    *slot = nullptr;
    return kOk;
}

int map_expand(const NameValueMap *map, DynString *text, DynString *unknown) {
    if (text == nullptr || *text == nullptr) return MAP_ERR_ARGUMENT;
    try {
        return expand_loop(map, text, unknown);
    } catch (const std::bad_alloc &) {
        return MAP_ERR_MEMORY;
    }
}

int map_add_list_items(NameValueMap *map, DynString list, DynString value) {
    DynString state = dstr_empty_block;
    DynString item = dstr_next_token_cstr(list, ", \t", &state);
    int rv = kOk;
    while (rv == kOk && !dstr_is_empty(item)) {
        rv = map_set(map, item, value, false, true);
        dstr_release(&item);
        if (rv == kOk) item = dstr_next_token_cstr(dstr_empty_block, ", \t", &state);
    }
    dstr_release(&item);
    dstr_release(&state);
    return rv;
}

int arr_str_add_unique_tokens(StrArray **holder, DynString text, const char *delimiters,
                              bool upper) {
    if (holder == nullptr || *holder == nullptr) return kOk;
    DynString state = dstr_empty_block;
    for (DynString token = dstr_next_token_cstr(text, delimiters, &state); !dstr_is_empty(token);
         token = dstr_next_token_cstr(dstr_empty_block, delimiters, &state)) {
        if (upper) dstr_to_upper(&token);
        if (arr_find(*holder, token, 0) == DSTR_NPOS) arr_push(*holder, token);
        dstr_release(&token);
    }
    dstr_release(&state);
    return kOk;
}

bool map_has_all_items(const NameValueMap *map, DynString list) {
    if (dstr_is_empty(list)) return false;
    DynString state = dstr_empty_block;
    // The first item counts even when the list holds only commas.
    DynString item = dstr_next_token_cstr(list, ",", &state);
    bool all = true;
    do {
        all = find_pair(map, view(item)) != nullptr;
        dstr_release(&item);
        if (all) item = dstr_next_token_cstr(dstr_empty_block, ",", &state);
    } while (all && !dstr_is_empty(item));
    dstr_release(&item);
    dstr_release(&state);
    return all;
}

int enc_wide_pairs_from_map(WidePair **slot, const NameValueMap *map) {
    if (slot == nullptr || map == nullptr) return MAP_ERR_ARGUMENT;
    if (*slot != nullptr || map->nelts == 0) return kOk;
    size_t count = static_cast<size_t>(map->nelts);
    auto *pairs = static_cast<WidePair *>(mem_alloc((count + 1) * sizeof(WidePair)));
    if (pairs == nullptr) return MAP_ERR_MEMORY;
    std::memset(pairs, 0, (count + 1) * sizeof(WidePair));
    for (size_t i = 0; i < count; ++i) {
        const NameValuePair *p = pair_at(map, static_cast<int>(i));
        // An empty name stays an empty text: NULL would end the array early.
        bool ok = enc_str_to_wide(&pairs[i].name, p->name) == 0;
        if (ok && !dstr_is_empty(p->value)) ok = enc_str_to_wide(&pairs[i].value, p->value) == 0;
        if (!ok) {
            for (size_t j = 0; j <= i; ++j) {
                mem_free(pairs[j].name);
                mem_free(pairs[j].value);
            }
            mem_free(pairs);
            return MAP_ERR_MEMORY;
        }
    }
    *slot = pairs;
    return kOk;
}
