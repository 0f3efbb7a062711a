// str_vector: a growable list of text pointers, and the splitters that fill
// it (strsep semantics, a quote-aware split, zz-lists).
#pragma once

#include <cstddef>

// Mode bits of str_vector.flags.  The low nibble selects the comparator.
#define STR_VEC_OWN 0x01      // items are owned copies (push duplicates, clear frees)
#define STR_VEC_STR 0x02      // borrowed items that sort as texts
#define STR_VEC_PTR 0x04      // borrowed items that sort by address (the default)
#define STR_VEC_PSTR 0x08     // items point to text pointers
#define STR_VEC_NOCASE 0x10   // finding ignores the case of letters
#define STR_VEC_NOEMPTY 0x20  // pushing an empty text does nothing
#define STR_VEC_UNIQUE 0x40   // pushing a text already held does nothing

// A vector whose fields are all zero is a valid empty vector (flags 0).
// The first four fields are laid out as those of str_array.
struct str_vector {
    char **items;  // items[count] is NULL after a split or str_vector_terminate
    int count;
    int capacity;
    int flags;
    int heap;      // 1 when the record came from str_vector_new
    char *buf;     // private copy of the last text split; items point into it
    int buf_size;
};

// Clears every field and stores flags (4 added when the low nibble is 0).
void str_vector_init(str_vector *v, int flags);
str_vector *str_vector_new(int flags);
// Frees owned items and the copy buffer; count 0, the item array remains.
void str_vector_clear(str_vector *v);
// Frees owned items, the item array and the copy buffer.
void str_vector_exit(str_vector *v);
// str_vector_exit, then frees the record when it came from str_vector_new.
void str_vector_free(str_vector *v);

int str_vector_push_back(str_vector *v, const char *text);  // 0 or -1
int str_vector_find_case(const str_vector *v, const char *text);
int str_vector_find_nocase(const str_vector *v, const char *text);
int str_vector_find(const str_vector *v, const char *text);
// Removes every item that str_vector_find finds: 0, or -1 when none.
int str_vector_remove(str_vector *v, const char *text);
// Ascending sort by the comparator of the low nibble.
int str_vector_sort(str_vector *v);
// Drops adjacent items that compare equal (owned ones freed); 0.
int str_vector_unique(str_vector *v);
// Stores NULL behind the last item (growing as push does); 0 or -1.
int str_vector_terminate(str_vector *v);

// Splitters: 0, or -1 when the copy cannot be made.  Earlier items are
// dropped first.  A limit n >= 2 keeps the rest behind the (n-1)-th token as
// the last item; 0 means no limit.
int str_split(const char *text, const char *seps, str_vector *v);
int str_split_n(const char *text, const char *seps, int limit, str_vector *v);
int str_split_inplace(char *text, const char *seps, str_vector *v);
int str_split_inplace_n(char *text, const char *seps, int limit, str_vector *v);
// Engines; with whole set the separator is one text instead of a set.
int str_split_imp(const char *text, const char *sep, int whole, int limit, str_vector *v);
int str_split_inplace_imp(char *text, const char *sep, int whole, int limit, str_vector *v);
// Quote-aware split of a private copy: quote characters toggle one state and
// stay in the items; an odd number of them is a syntax error (-1).
int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v);
// Items of a zz-list (pointing into it), within limit bytes (-1: none).
int str_vector_from_zz(const char *zz, int limit, str_vector *v);
