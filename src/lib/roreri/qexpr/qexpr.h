// Rule filter: decides for a record made of named fields whether it passes or
// is dropped.  Rules are written as text (see qparser.h), for example
//   level <= 4; tag glob net*|bsv*
// and combined in mode "or" (the first rule that holds decides) or "and"
// (the first rule that fails decides).  A rule set is loaded as a whole and
// swapped in while other threads filter.
#pragma once

#include <cstdint>

#include "roreri/env/pl_proc.h"

struct value2;
struct str_map;
struct pl_map;
struct pl_vector;
struct qexpr_set;

// Size of the error buffers the load functions fill.
#define QEXPR_ERRBUF_SIZE 4096

// Operator codes.  A negation is code + 1; the case-insensitive variant of
// the codes from 2 up is code + 2 and has no name.
enum : int {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_STARTSWITH = 22,
    QEXPR_OP_ENDSWITH = 26,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_MAX = 37,
};

// Rule kinds.
enum : int {
    QEXPR_KIND_RULE = 0,
    QEXPR_KIND_NOT = 1, // written with "!"
    QEXPR_KIND_CMD = 2, // written with "@"
};

// Optional variable table of a context, owned by the caller: the fields come
// from it when the filter is called without a getter, and rule names must
// exist in it.
struct qexpr_vars {
    str_map *vars;   // name -> text (STR_MAP_KEY_TEXT | STR_MAP_VAL_TEXT)
    str_map *typed;  // name -> value2 * (STR_MAP_KEY_TEXT)
    pl_map *expand;  // name -> text, for ${name} in rule values
    int debug;       // log every evaluation
    int nocase;      // compare texts ignoring case
};

struct qexpr_rule {
    uint8_t enabled; // 0 for a rule written with "~"
    char *name;
    int opcode;
    char *value;     // after escapes and expansion
    int kind;
};

struct qexpr_ctx {
    qexpr_vars *vars;       // NULL: texts compared ignoring case, no debug lines
    int mode;               // 0 "or", 1 "and"; changed under lock
    pl_mutex lock;          // guards installed and mode
    qexpr_set *installed;   // main and include rules, counted by evaluations
    pl_vector *new_main;    // lists of the load being built
    pl_vector *new_include;
    int including;          // 1 while the included file is parsed
};

// Field getter of a record: 0 with *out filled, negative when the record has
// no such field.  Texts and number texts must live as long as the record.
typedef int (*qexpr_get_fn)(const char *name, value2 *out, void *user);
// qexpr_foreach callback: (enabled, is_cmd, name, opcode, value, kind, user).
typedef void (*qexpr_each_fn)(int enabled, int is_cmd, const char *name, int opcode, const char *value, int kind,
                              void *user);

qexpr_ctx *qexpr_new(qexpr_vars *vars);
int qexpr_free(qexpr_ctx *ctx);
// Parses and installs a rule text: 0, or -1 with errbuf (QEXPR_ERRBUF_SIZE
// bytes) filled and the installed rules kept.  An empty text clears them.
int qexpr_load_str(qexpr_ctx *ctx, const char *text, char *errbuf);
// The same for a file; 0 without any change when it cannot be read.
int qexpr_load_file(qexpr_ctx *ctx, const char *path, char *errbuf);
// 1 drop, 0 keep.  Safe against concurrent loads.
int qexpr_filter_drop(qexpr_ctx *ctx, qexpr_get_fn getter, void *user);

// Building by hand: add rules, then install them (running the commands) or
// discard them.
int qexpr_add_rules(qexpr_ctx *ctx, int enabled, const char *name, const char *op_name, const char *value, int kind);
int qexpr_apply_new(qexpr_ctx *ctx, char *errbuf);
void qexpr_clear_new(qexpr_ctx *ctx);

// Deep copies of src's installed rules and its mode into dst: 0 or -1.
int qexpr_copy(qexpr_ctx *dst, qexpr_ctx *src);
void qexpr_foreach(qexpr_ctx *ctx, qexpr_each_fn fn, void *user);
// The rules as text (os_free): main only, or main and include.
char *qexpr_dump_main_rules(qexpr_ctx *ctx);
char *qexpr_dump_rules_str(qexpr_ctx *ctx);
// CRC-64 of the full dump, 0 when there is none.
uint64_t qexpr_crc(qexpr_ctx *ctx);
// 1 when an enabled rule that is no command is installed.
int qexpr_has_rules(qexpr_ctx *ctx);
int qexpr_main_count(qexpr_ctx *ctx);
void qexpr_set_mode(qexpr_ctx *ctx, int mode);

// Compares text with value by code (both as texts): 1 or 0.
int expr_operate_str(const char *text, const char *value, int code, int nocase, int debug);
// The field (number or text) against the rule value: 1 or 0.
int expr_operate(const value2 *field, const char *value, int code);
// Code of an operator name (exact), or -1; the name of a code, or NULL.
int qexpr_opcode_by_name(const char *name);
const char *qexpr_opcode_name(int code);
