// The dictionary of the INI backend.
#include "libconf/ini/dictionary.h"

#include <cstdio>
#include <cstring>

#include "libconf/conf_log.h"
#include "roreri/env/os_malloc.h"

namespace {

// Stores key, value and comment texts in parallel arrays, where one slot number addresses one
// entry and a NULL key marks a free slot. Lookups hash the key and probe a separate index of slot
// numbers, which is built on demand and dropped whenever a slot is cleared, a section is renamed
// or the arrays grow. A section is an entry under its bare name, and its keys are stored as name,
// TAB, key. The dictionary owns copies of all texts. Removal leaves holes, so walks must cover
// size slots, not n.
constexpr int k_min_size = 128;

// A copy of text (NULL stays NULL); false when memory ran out.
bool dup_or_null(const char *text, char **out)
{
    *out = nullptr;
    if (text == nullptr)
        return true;
    *out = os_strdup(text);
    return *out != nullptr;
}

// The hash index makes a lookup cost the same whatever the number of
// entries, so that loading a file stays linear in its entries.  Removing and
// renaming (rare) drop it; the next lookup builds it again.
void index_drop(ini_dict *d)
{
    // NULL is the sign for dictionary_find to build the index again.
    os_free(d->index);
    d->index = nullptr;
    d->index_size = 0;
}

void index_put(ini_dict *d, int slot)
{
    // The mask works because the index size is a power of two.
    const unsigned mask = static_cast<unsigned>(d->index_size) - 1;
    unsigned pos = d->hash[slot] & mask;
    // Linear probing: a taken cell sends the search to the next one, wrapping at the end. The
    // index has at least twice as many cells as there are slots, so a free cell exists.
    while (d->index[pos] != 0)
        pos = (pos + 1) & mask;
    // Stored plus one because 0 marks an empty cell: slot 3 with hash 0x25 in a 16-cell index goes
    // to cell 5 as 4.
    d->index[pos] = slot + 1;
}

// false when memory ran out (lookups then scan the slots).
bool index_build(ini_dict *d)
{
    int size = 16;
    // Takes the first power of two that is at least twice the slot count: 128 slots give 256
    // cells, 300 give 1024.
    while (size < 2 * d->size)
        size *= 2;
    int *index = static_cast<int *>(os_calloc(static_cast<size_t>(size), sizeof(int)));
    if (index == nullptr)
        return false;
    os_free(d->index);
    d->index = index;
    d->index_size = size;
    for (int i = 0; i < d->size; i++)
        if (d->key[i] != nullptr)
            index_put(d, i);
    return true;
}

void clear_slot(ini_dict *d, int i)
{
    // Emptying a single index cell could cut the probe chain of another key, and a stale cell
    // would lead to a NULL key, so the whole index goes.
    index_drop(d);
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = nullptr;
    d->val[i] = nullptr;
    d->comment[i] = nullptr;
    d->hash[i] = 0;
    d->n--;
}

// 1 when key is the section name itself or begins with it and a TAB.
bool in_section(const char *key, const char *name, size_t len)
{
    // key[len] is read only after the first len characters matched, so it lies within the key.
    // "net" accepts "net" and "net<TAB>port" but not "network".
    return strncmp(key, name, len) == 0 && (key[len] == '\0' || key[len] == '\t');
}

// Doubles the four arrays; the dictionary is unchanged when memory runs out.
bool double_size(ini_dict *d)
{
    const int new_size = d->size * 2;
    const size_t bytes = static_cast<size_t>(new_size);
    char **val = static_cast<char **>(os_calloc(bytes, sizeof(char *)));
    char **key = static_cast<char **>(os_calloc(bytes, sizeof(char *)));
    char **comment = static_cast<char **>(os_calloc(bytes, sizeof(char *)));
    uint32_t *hash = static_cast<uint32_t *>(os_calloc(bytes, sizeof(uint32_t)));
    // All four arrays must exist before an old one is freed; that is what leaves the dictionary
    // intact on failure.
    if (val == nullptr || key == nullptr || comment == nullptr || hash == nullptr) {
        os_free(val);
        os_free(key);
        os_free(comment);
        os_free(hash);
        return false;
    }
    const size_t old = static_cast<size_t>(d->size);
    // Only the pointers are copied, so the texts change arrays without being duplicated. The
    // zeroed upper half becomes free slots.
    memcpy(val, d->val, old * sizeof(char *));
    memcpy(key, d->key, old * sizeof(char *));
    memcpy(comment, d->comment, old * sizeof(char *));
    memcpy(hash, d->hash, old * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = comment;
    d->hash = hash;
    d->size = new_size;
    // The index was sized for the old slot count and would get too full as the new slots are used.
    index_drop(d);
    return true;
}

} // namespace

uint32_t dictionary_hash(const char *key)
{
    if (key == nullptr)
        return 0;
    uint32_t h = 0;
    for (const char *p = key; *p != '\0'; p++) {
        // The byte is sign-extended explicitly, so the hash does not depend on whether plain char
        // is signed: 0x80 adds 0xFFFFFF80.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

ini_dict *dictionary_create(int size)
{
    // The minimum also keeps size above zero, which doubling relies on.
    if (size < k_min_size)
        size = k_min_size;
    ini_dict *d = static_cast<ini_dict *>(os_malloc0(sizeof(ini_dict)));
    if (d == nullptr)
        return nullptr;
    d->size = size;
    const size_t n = static_cast<size_t>(size);
    d->val = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(n, sizeof(char *)));
    d->hash = static_cast<uint32_t *>(os_calloc(n, sizeof(uint32_t)));
    if (d->val == nullptr || d->key == nullptr || d->comment == nullptr || d->hash == nullptr) {
        // The struct starts zeroed, so the destroy function can tell which arrays were made.
        dictionary_destroy(d);
        return nullptr;
    }
    return d;
}

void dictionary_destroy(ini_dict *d)
{
    if (d == nullptr)
        return;
    // Tests each array because dictionary_create also calls this with some of them missing.
    for (int i = 0; d->key != nullptr && i < d->size; i++) {
        os_free(d->key[i]);
        if (d->val != nullptr)
            os_free(d->val[i]);
        if (d->comment != nullptr)
            os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->tail);
    os_free(d->index);
    os_free(d);
}

int dictionary_find(const ini_dict *d, const char *key)
{
    if (d == nullptr || key == nullptr)
        return -1;
    const uint32_t h = dictionary_hash(key);
    // the index is a cache of the slots: building it changes no entry
    ini_dict *m = const_cast<ini_dict *>(d);
    // Even a lookup may write to the dictionary here, so threads sharing one need a lock around
    // lookups too.
    if (m->index != nullptr || index_build(m)) {
        const unsigned mask = static_cast<unsigned>(d->index_size) - 1;
        for (unsigned pos = h & mask; d->index[pos] != 0; pos = (pos + 1) & mask) {
            const int i = d->index[pos] - 1;
            // Comparing the stored hash first avoids most string comparisons; equal hashes still
            // need strcmp.
            if (d->hash[i] == h && strcmp(d->key[i], key) == 0)
                return i;
        }
        return -1;
    }
    for (int i = 0; i < d->size; i++)
        if (d->key[i] != nullptr && d->hash[i] == h && strcmp(d->key[i], key) == 0)
            return i;
    return -1;
}

const char *dictionary_lookup(const ini_dict *d, const char *key, const char *def)
{
    const int i = dictionary_find(d, key);
    // def is only for a missing key; an entry stored with a NULL value returns NULL.
    return i < 0 ? def : d->val[i];
}

const char *dictionary_comment_of(const ini_dict *d, const char *key)
{
    const int i = dictionary_find(d, key);
    return i < 0 ? nullptr : d->comment[i];
}

int dictionary_store(ini_dict *d, const char *key, const char *value, const char *comment)
{
    if (d == nullptr || key == nullptr)
        return -1;
    const int found = dictionary_find(d, key);
    if (found >= 0) {
        char *copy = nullptr;
        // The copy is made before the old value is freed, so value may point to that old text and
        // a failure keeps it. The comment argument is not used for an existing key, whose first
        // comment stays.
        if (!dup_or_null(value, &copy))
            return -1;
        os_free(d->val[found]);
        d->val[found] = copy;
        return 0;
    }
    // Growing when every slot is taken guarantees that the search for a free slot below ends.
    if (d->n == d->size && !double_size(d))
        return -1;
    char *k = os_strdup(key);
    char *v = nullptr;
    char *c = nullptr;
    // All copies are made before a slot is touched, so a failure leaves no half-filled entry.
    if (k == nullptr || !dup_or_null(value, &v) || !dup_or_null(comment, &c)) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    // Without holes, slot n is the first free one and entries stay in the order they were added.
    // If slot 5 of 128 full slots was removed, the search starts at 127, wraps to 0 and stops at
    // 5.
    int slot = d->n;
    while (d->key[slot] != nullptr)
        slot = slot + 1 < d->size ? slot + 1 : 0;
    d->key[slot] = k;
    d->val[slot] = v;
    d->comment[slot] = c;
    d->hash[slot] = dictionary_hash(key);
    d->n++;
    // A live index is extended in place, which keeps a run of stores from rebuilding it each time.
    if (d->index != nullptr)
        index_put(d, slot);
    return 0;
}

int dictionary_store_value(ini_dict *d, const char *key, const char *value)
{
    return dictionary_store(d, key, value, nullptr);
}

int dictionary_set_tail(ini_dict *d, const char *text)
{
    char *copy = nullptr;
    // A NULL text clears the tail; a failed copy keeps the old one.
    if (!dup_or_null(text, &copy))
        return -1;
    os_free(d->tail);
    d->tail = copy;
    return 0;
}

int dictionary_remove(ini_dict *d, const char *key)
{
    const int i = dictionary_find(d, key);
    if (i < 0)
        return -1;
    clear_slot(d, i);
    return 0;
}

int dictionary_remove_section(ini_dict *d, const char *name)
{
    if (d == nullptr || name == nullptr)
        return -2;
    const size_t len = strlen(name);
    int removed = 0;
    for (int i = 0; i < d->size; i++) {
        if (d->key[i] != nullptr && in_section(d->key[i], name, len)) {
            // Clearing a slot moves no other entry, so the walk can go on.
            clear_slot(d, i);
            removed++;
        }
    }
    return removed > 0 ? 0 : -2;
}

int dictionary_secrename(ini_dict *d, const char *old_name, const char *new_name)
{
    if (d == nullptr || old_name == nullptr || new_name == nullptr)
        return -2;
    // Refuses a new name that already has an entry, which includes renaming a section to itself.
    if (dictionary_find(d, new_name) >= 0) {
        CONF_ERR("nsec=%s exist error\n", new_name);
        return -1;
    }
    const size_t len = strlen(old_name);
    int renamed = 0;
    char buf[4096];
    for (int i = 0; i < d->size; i++) {
        if (d->key[i] == nullptr || !in_section(d->key[i], old_name, len))
            continue;
        // Swaps the prefix and keeps the rest: for "net" to "lan", "net<TAB>port" becomes
        // "lan<TAB>port" and the bare "net" becomes "lan".
        snprintf(buf, sizeof(buf), "%s%s", new_name, d->key[i] + len);
        char *k = os_strdup(buf);
        if (k == nullptr)
            continue;
        os_free(d->key[i]);
        d->key[i] = k;
        // The stored hash must follow the new key, since both the index and the lookups rely on
        // it.
        d->hash[i] = dictionary_hash(k);
        renamed++;
    }
    index_drop(d);
    return renamed > 0 ? 0 : -2;
}
