// Rule filter: rule lists, loading, evaluation and dumps.
#include "roreri/qexpr/qexpr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <atomic>
#include <new>

#include "roreri/basic/pl_map.h"
#include "roreri/basic/pl_vector.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/os_time.h"
#include "roreri/os/pal_log.h"
#include "roreri/os/pl_assert.h"
#include "roreri/qexpr/qparser.h"
#include "roreri/regex/regex_ex.h"
#include "roreri/string/bytes_find.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_glob.h"
#include "roreri/string/str_map.h"
#include "roreri/string/str_num.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_tool.h"
#include "roreri/string/str_vars.h"
#include "roreri/value/value2.h"

// An installed rule set.  The context holds one reference; every running
// evaluation holds another, so a load can swap sets without waiting for the
// filters, and the last holder frees the set.
struct qexpr_set {
    // The set owns both lists, either of which may be null. They must not change once installed,
    // because evaluations walk them without the lock.
    pl_vector *main;
    pl_vector *include;
    std::atomic<int> refs;
};

namespace {

struct op_name {
    int code;
    const char *name;
};

// An even code and the next odd one form a pair, mostly a test and its negation. Adding 2 gives
// the case-insensitive form, which has no name here: 14 "find" becomes 16. Codes 0 and 1 have no
// such form.
constexpr op_name op_names[] = {
    {2, "=="},         {3, "!="},          {6, "<"},         {7, ">"},          {10, "<="},
    {11, ">="},        {14, "find"},       {15, "!find"},    {18, "gfind"},     {19, "!gfind"},
    {0, "findhex"},    {1, "!findhex"},    {22, "startswith"}, {23, "!startswith"}, {26, "endswith"},
    {27, "!endswith"}, {30, "glob"},       {31, "!glob"},    {34, "match"},     {35, "!match"},
};

// ---- rule lists ------------------------------------------------------

void rule_free(qexpr_rule *r)
{
    if (r == nullptr)
        return;
    // list_add also passes rules whose strings could not be copied, so either pointer may be null
    // here.
    os_free(r->name);
    os_free(r->value);
    os_free(r);
}

void list_free(pl_vector *v)
{
    if (v == nullptr)
        return;
    // The rules go first, since the vector holds the only pointers to them.
    for (uint32_t i = 0; i < v->count; i++)
        rule_free(static_cast<qexpr_rule *>(v->ptrs[i]));
    ptr_vector_free(v);
}

// Lists are created with their first rule, so null stands for empty. Loops bounded by this count
// never reach list_at with a null list.
uint32_t list_count(const pl_vector *v) { return v == nullptr ? 0 : v->count; }

qexpr_rule *list_at(const pl_vector *v, uint32_t i) { return static_cast<qexpr_rule *>(v->ptrs[i]); }

// Appends a copy of the rule to *list (made when absent): 0 or -1.
int list_add(pl_vector **list, int enabled, const char *name, int opcode, const char *value, int kind)
{
    // A vector made here stays in *list even if the rule fails below; the caller has to free it.
    if (*list == nullptr && (*list = ptr_vector_new(0)) == nullptr)
        return -1;
    qexpr_rule *r = static_cast<qexpr_rule *>(os_malloc0(sizeof(qexpr_rule)));
    if (r == nullptr)
        return -1;
    r->enabled = enabled ? 1 : 0;
    r->name = os_strdup(name);
    r->opcode = opcode;
    r->value = os_strdup(value);
    r->kind = kind;
    // Until the push succeeds the rule belongs to nobody, so each failure frees it here.
    if (r->name == nullptr || r->value == nullptr || ptr_vector_push_back(*list, r) != 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

pl_vector *list_copy(const pl_vector *src, bool *ok)
{
    // A null result means either an empty source or a failure, and only *ok tells them apart. It
    // is cleared on failure but not set on success, so the caller starts it as true.
    pl_vector *dst = nullptr;
    for (uint32_t i = 0; i < list_count(src); i++) {
        const qexpr_rule *r = list_at(src, i);
        if (list_add(&dst, r->enabled, r->name, r->opcode, r->value, r->kind) != 0) {
            *ok = false;
            list_free(dst);
            return nullptr;
        }
    }
    return dst;
}

void set_release(qexpr_set *s)
{
    // fetch_sub returns the count before the subtraction, so 1 identifies the last holder. With
    // the context and one filter the count is 2: a load lowers it to 1, and the filter then frees
    // the set. The acquire-release order makes the other holders' reads finish before that.
    if (s != nullptr && s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        list_free(s->main);
        list_free(s->include);
        // The set was built by placement new in os_malloc0 memory, so the destructor is called by
        // hand before the memory is returned.
        s->~qexpr_set();
        os_free(s);
    }
}

// A set that owns the two lists (NULL when both are absent).  On failure
// the lists are freed and *ok is cleared.
qexpr_set *set_make(pl_vector *main, pl_vector *include, bool *ok)
{
    if (main == nullptr && include == nullptr)
        return nullptr;
    void *mem = os_malloc0(sizeof(qexpr_set));
    if (mem == nullptr) {
        list_free(main);
        list_free(include);
        *ok = false;
        return nullptr;
    }
    qexpr_set *s = new (mem) qexpr_set;
    s->main = main;
    s->include = include;
    // This first reference is the one set_install hands to the context.
    s->refs.store(1);
    return s;
}

// Puts s in place of the installed set and drops the context's reference
// to the old one.
void set_install(qexpr_ctx *ctx, qexpr_set *s)
{
    qexpr_set *old;
    {
        pl_mutex_guard g(ctx->lock);
        old = ctx->installed;
        ctx->installed = s;
    }
    // Released after the guard has ended, so that freeing a long list does not hold up others
    // waiting for the lock.
    set_release(old);
}

// A reference to the installed set (may be NULL) and the mode, taken under
// the lock.
qexpr_set *set_acquire(qexpr_ctx *ctx, int *mode)
{
    pl_mutex_guard g(ctx->lock);
    qexpr_set *s = ctx->installed;
    // Counting must happen under the lock; otherwise a load could swap and free the set between
    // the read and the increment. The mutex already gives the ordering, so relaxed is enough.
    if (s != nullptr)
        s->refs.fetch_add(1, std::memory_order_relaxed);
    if (mode != nullptr)
        *mode = ctx->mode;
    return s;
}

char *errbuf_or(char *errbuf, char *spare)
{
    // Lets the loaders write messages without null checks. The spare must have QEXPR_ERRBUF_SIZE
    // bytes and outlive the load.
    if (errbuf != nullptr)
        return errbuf;
    spare[0] = '\0';
    return spare;
}

// ---- loading ---------------------------------------------------------

// Expansion values of rule texts: the variable table, the date names, the
// environment.
char *var_value(const char *name, void *user)
{
    qexpr_ctx *ctx = static_cast<qexpr_ctx *>(user);
    if (ctx->vars != nullptr && ctx->vars->expand != nullptr) {
        const char *v = static_cast<const char *>(pl_map_find(ctx->vars->expand, name));
        // Copied because the string stays in the map; the date below is copied because its buffer
        // is on the stack.
        if (v != nullptr)
            return os_strdup(v);
    }
    // Starts empty, so text in it after the call shows that the name was a date name.
    char date[32] = "";
    os_get_date_by_name(name, date, sizeof(date));
    if (date[0] != '\0')
        return os_strdup(date);
    return str_var_get_env(name, nullptr);
}

int add_rule(qexpr_ctx *ctx, int enabled, const char *name, int opcode, const char *value, int expand, int kind)
{
    char *expanded = nullptr;
    if (expand) {
        expanded = str_expand_vars_imp(value, var_value, ctx);
        if (expanded == nullptr)
            return -1;
        value = expanded;
    }
    int rc = 0;
    qexpr_vars *vars = ctx->vars;
    // With a variable table, a rule must name an entry of typed or vars, or it gets -2, as opposed
    // to -1 for lack of memory. Commands are exempt, and without a table any name is accepted.
    if (vars != nullptr && kind != QEXPR_KIND_CMD &&
        (vars->typed == nullptr || str_map_find(vars->typed, name) < 0) &&
        (vars->vars == nullptr || str_map_find(vars->vars, name) < 0))
        rc = -2;
    if (rc == 0)
        rc = list_add(ctx->including ? &ctx->new_include : &ctx->new_main, enabled, name, opcode, value, kind);
    // list_add made its own copy of the value, so the expanded text is finished with on success
    // and failure alike.
    os_free(expanded);
    return rc;
}

int add_rule_cb(void *user, int enabled, const char *name, int opcode, const char *value, int expand, int kind)
{
    return add_rule(static_cast<qexpr_ctx *>(user), enabled, name, opcode, value, expand, kind);
}

// Declared ahead because the calls form a ring: load_text runs apply_cmds, which runs run_include,
// which loads the included text.
int load_text(qexpr_ctx *ctx, const char *text, char *errbuf, int including);

int run_include(qexpr_ctx *ctx, const char *value, char *errbuf)
{
    // The flag is 1 while an included text is parsed and its commands run, so an include inside it
    // stops here and the recursion ends at one level.
    if (ctx->including) {
        str_safecopy(errbuf, QEXPR_ERRBUF_SIZE, "Only one level of include is supported");
        return -1;
    }
    char *path = str_expand_vars(value);
    if (path == nullptr) {
        str_safecopy(errbuf, QEXPR_ERRBUF_SIZE, "expr malloc failed");
        return -1;
    }
    // Cleared so that an older error is not reported; if the read fails without setting errno,
    // ENOENT is shown.
    errno = 0;
    char *text = os_cat_text(path);
    if (text == nullptr) {
        int e = errno != 0 ? errno : ENOENT;
        str_sprintf_s2(errbuf, QEXPR_ERRBUF_SIZE, "include [%s][%s] error: %s", value, path, strerror(e));
        os_free(path);
        return -1;
    }
    os_free(path);
    int rc = load_text(ctx, text, errbuf, 1);
    // Back to the main list before the outer commands continue, so a further include in the same
    // text is accepted.
    ctx->including = 0;
    os_free(text);
    return rc;
}

// Runs the enabled commands of the list: 0 or -1 with errbuf filled.
int apply_cmds(qexpr_ctx *ctx, const pl_vector *list, char *errbuf)
{
    // Indexes, not pointers: an include adds to the other list only.
    for (uint32_t i = 0; i < list_count(list); i++) {
        const qexpr_rule *r = list_at(list, i);
        // Commands sit in the list like rules and run only after their whole text was parsed, in
        // list order.
        if (!r->enabled || r->kind != QEXPR_KIND_CMD)
            continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0) {
                qexpr_set_mode(ctx, 0);
            } else if (strcmp(r->value, "and") == 0) {
                qexpr_set_mode(ctx, 1);
            } else {
                str_sprintf_s2(errbuf, QEXPR_ERRBUF_SIZE, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (run_include(ctx, r->value, errbuf) < 0)
                return -1;
        } else {
            str_sprintf_s2(errbuf, QEXPR_ERRBUF_SIZE, "unsupprot cmd [%s] error", r->name);
            return -1;
        }
    }
    return 0;
}

// Installs the build lists as a whole: 0 or -1.
int install_new(qexpr_ctx *ctx, char *errbuf)
{
    bool ok = true;
    // set_make takes over both lists, even when it fails. The context therefore forgets them at
    // once, or a later qexpr_clear_new would free them again.
    qexpr_set *s = set_make(ctx->new_main, ctx->new_include, &ok);
    ctx->new_main = nullptr;
    ctx->new_include = nullptr;
    ctx->including = 0;
    if (!ok) {
        str_safecopy(errbuf, QEXPR_ERRBUF_SIZE, "expr malloc failed");
        return -1;
    }
    // s is null when no rule was built, which leaves the context without an installed set.
    set_install(ctx, s);
    return 0;
}

// Parses text into the build lists and runs its commands; an outer load
// (including 0) installs the result or discards the build lists.
int load_text(qexpr_ctx *ctx, const char *text, char *errbuf, int including)
{
    ctx->including = including;
    int rc = qparser_parse(text, add_rule_cb, ctx, errbuf) < 0 ? -1 : 0;
    if (rc == 0)
        rc = apply_cmds(ctx, including ? ctx->new_include : ctx->new_main, errbuf);
    // An included text leaves its rules in new_include for the outer load, which alone decides
    // between installing and discarding.
    if (including)
        return rc;
    if (rc == 0)
        return install_new(ctx, errbuf);
    // Only the build lists are dropped; the installed set stays in force after a failed load.
    qexpr_clear_new(ctx);
    return -1;
}

// ---- evaluation ------------------------------------------------------

bool is_unsigned_number(int type)
{
    return type == VAL_TYPE_U8 || type == VAL_TYPE_U16 || type == VAL_TYPE_U32 || type == VAL_TYPE_U64;
}

// The field's number and its width in bytes.
uint64_t field_number(const value2 *v, int *width)
{
    switch (v->type) {
    case VAL_TYPE_U8:
        *width = 1;
        return v->data.u8;
    case VAL_TYPE_U16:
        *width = 2;
        return v->data.u16;
    case VAL_TYPE_U32:
        *width = 4;
        return v->data.u32;
    // Any other type is read as U64, so callers check is_unsigned_number first.
    default:
        *width = 8;
        return v->data.u64;
    }
}

// "%u" or "%llu" of a number field into buf (128 bytes).
const char *number_text(const value2 *v, char *buf, size_t size)
{
    int width;
    uint64_t n = field_number(v, &width);
    if (width == 8)
        snprintf(buf, size, "%llu", (unsigned long long)n);
    else
        snprintf(buf, size, "%u", (unsigned)n);
    return buf;
}

int operate_number(uint64_t field, int width, const char *value, int code)
{
    uint64_t num = str_num_u64(value);
    // Cuts the rule's number to the field's width: against a U8 field, 300 becomes 300 & 255 = 44.
    // Width 8 is left out because shifting by 64 bits is undefined.
    if (width < 8)
        num &= (1ull << (width * 8)) - 1;
    switch (code) {
    case 0:
    case 1: {
        uint8_t bytes[8];
        // Lowest byte first, whatever the host's byte order: the U16 value 0x1234 is searched as
        // 34 12.
        for (int i = 0; i < width; i++)
            bytes[i] = (uint8_t)(field >> (8 * i));
        int found = str_findhex(bytes, (size_t)width, value) != nullptr;
        return code == 0 ? found : !found;
    }
    case 2:
        return field == num;
    case 3:
        return field != num;
    case 6:
        return field < num;
    case 7:
        return field > num;
    case 10:
        return field <= num;
    case 11:
        return field >= num;
    default:
        return 0;
    }
}

int operate_text(const char *t, const char *v, int code)
{
    // Bit 0 asks for negation and the remaining bits choose the test. Code 15 runs case 14,
    // strstr, and inverts it: a found text gives 0. Codes 6 to 13 are ordered comparisons and
    // return directly, without this inversion.
    int neg = code & 1;
    int r;
    switch (code & ~1) {
    case 0:
        r = str_findhex(t, strlen(t), v) != nullptr;
        break;
    case 2:
        r = strcmp(t, v) == 0;
        break;
    case 4:
        r = strcasecmp(t, v) == 0;
        break;
    case 6:
        // 6 <, 7 >: the pair is not a negation.
        return code == 6 ? strcmp(t, v) < 0 : strcmp(t, v) > 0;
    case 8:
        return code == 8 ? strcasecmp(t, v) < 0 : strcasecmp(t, v) > 0;
    case 10:
        return code == 10 ? strcmp(t, v) <= 0 : strcmp(t, v) >= 0;
    case 12:
        return code == 12 ? strcasecmp(t, v) <= 0 : strcasecmp(t, v) >= 0;
    case 14:
        r = strstr(t, v) != nullptr;
        break;
    case 16:
        r = str_istr(t, v) != nullptr;
        break;
    case 18:
        r = str_find_word(t, v) != nullptr;
        break;
    case 20:
        r = str_ifind_word(t, v) != nullptr;
        break;
    case 22:
        r = str_start_with(t, v);
        break;
    case 24:
        r = str_istart_with(t, v);
        break;
    case 26:
        r = str_end_with(t, v);
        break;
    case 28:
        r = str_iend_with(t, v);
        break;
    case 30:
        r = pl_glob_match_list(t, v, 0, 0);
        break;
    case 32:
        r = pl_glob_match_list(t, v, 1, 0);
        break;
    case 34:
        r = regmatch(t, v);
        break;
    case 36:
        r = regmatch_icase(t, v);
        break;
    default:
        return 0;
    }
    r = r ? 1 : 0;
    return neg ? !r : r;
}

// Name of a code for the debug lines: the case-insensitive codes show the
// name of their case-sensitive form.
const char *op_label(int code)
{
    const char *n = qexpr_opcode_name(code);
    // Code 16 has no name, so 16 - 2 = 14 supplies "find".
    if (n == nullptr && code >= 2)
        n = qexpr_opcode_name(code - 2);
    return n != nullptr ? n : "?";
}

// ---- dumps -----------------------------------------------------------

int dump_list(str_buf *out, const pl_vector *list)
{
    for (uint32_t i = 0; i < list_count(list); i++) {
        const qexpr_rule *r = list_at(list, i);
        const char *op = r->kind == QEXPR_KIND_CMD ? "" : qexpr_opcode_name(r->opcode);
        if (qparser_format_rule(out, r->enabled, r->name, op, r->value, r->kind, '\'') < 0)
            return -1;
    }
    return 0;
}

char *dump(qexpr_ctx *h, bool all)
{
    PAL_CHK_ASSERT(h!=NULL, nullptr);
    str_buf *out = str_buf_new();
    if (out == nullptr)
        return nullptr;
    int rc;
    {
        // Held over the whole formatting, so that the mode and rules in the text belong together
        // and the set cannot be freed meanwhile.
        pl_mutex_guard g(h->lock);
        const qexpr_set *s = h->installed;
        const pl_vector *main = s != nullptr ? s->main : nullptr;
        rc = str_buf_printf(out, "# rule_mode=%s\n", h->mode == 1 ? "and" : "or") < 0 ? -1 : 0;
        // Failures accumulate in rc and are checked once, after the lock is released.
        rc |= str_buf_append_str(out, "#main----------------------\n");
        rc |= dump_list(out, main);
        // A nonzero main count also proves that s is not null, which the include lines below
        // depend on.
        if (all && list_count(main) > 0) {
            rc |= str_buf_append_str(out, "#include-------------------\n");
            rc |= dump_list(out, s->include);
        }
        rc |= str_buf_append_str(out, "#end-----------------------\n");
    }
    if (rc != 0) {
        str_buf_free(out);
        return nullptr;
    }
    // The caller owns the string and releases it with os_free, as qexpr_crc does.
    return str_buf_detach_str(out);
}

} // namespace

// ---- public ----------------------------------------------------------

int qexpr_opcode_by_name(const char *name)
{
    if (name == nullptr)
        return -1;
    // Only the case-sensitive codes can be obtained by name; the filter adds the shift of 2
    // itself.
    for (const auto &o : op_names) {
        if (strcmp(o.name, name) == 0)
            return o.code;
    }
    return -1;
}

const char *qexpr_opcode_name(int code)
{
    for (const auto &o : op_names) {
        if (o.code == code)
            return o.name;
    }
    return nullptr;
}

qexpr_ctx *qexpr_new(qexpr_vars *vars)
{
    // The zeroed memory is a valid start: no installed set, empty build lists and mode 0, which is
    // "or".
    qexpr_ctx *ctx = static_cast<qexpr_ctx *>(os_malloc0(sizeof(qexpr_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->lock = mutex_malloc();
    if (ctx->lock == nullptr) {
        os_free(ctx);
        return nullptr;
    }
    // Only the pointer is kept and qexpr_free does not release it, so the table has to outlive the
    // context.
    ctx->vars = vars;
    return ctx;
}

int qexpr_free(qexpr_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    // No other thread may still be using ctx: the reference count keeps a set alive, but not the
    // context or its lock.
    qexpr_clear_new(ctx);
    set_release(ctx->installed);
    mutex_free(ctx->lock);
    os_free(ctx);
    return 0;
}

int qexpr_load_str(qexpr_ctx *ctx, const char *text, char *errbuf)
{
    char spare[QEXPR_ERRBUF_SIZE];
    errbuf = errbuf_or(errbuf, spare);
    return load_text(ctx, text, errbuf, 0);
}

int qexpr_load_file(qexpr_ctx *ctx, const char *path, char *errbuf)
{
    char spare[QEXPR_ERRBUF_SIZE];
    errbuf = errbuf_or(errbuf, spare);
    char *text = path != nullptr ? os_cat_text(path) : nullptr;
    // A null path or an unreadable file counts as nothing to load: the result is 0 and the
    // installed rules remain.
    if (text == nullptr)
        return 0;
    // The check runs over the text first, so a rejected one never reaches the build lists.
    int rc = qparser_check(text, errbuf) < 0 ? -1 : load_text(ctx, text, errbuf, 0);
    os_free(text);
    return rc;
}

int qexpr_add_rules(qexpr_ctx *ctx, int enabled, const char *name, const char *op_name, const char *value, int kind)
{
    // A command has no operator, and its value is stored unexpanded; run_include expands a path
    // when the command runs.
    if (kind == QEXPR_KIND_CMD)
        return add_rule(ctx, enabled, name, 0, value, 0, kind);
    int code = qexpr_opcode_by_name(op_name);
    if (code < 0) {
        PAL_ERR("opcode=[%s] Unsupported", op_name != nullptr ? op_name : "");
        return -1;
    }
    // The rule only joins the build list and has no effect on filtering until qexpr_apply_new
    // installs it.
    return add_rule(ctx, enabled, name, code, value, 1, kind);
}

int qexpr_apply_new(qexpr_ctx *ctx, char *errbuf)
{
    char spare[QEXPR_ERRBUF_SIZE];
    errbuf = errbuf_or(errbuf, spare);
    ctx->including = 0;
    // Commands added by qexpr_add_rules run here, so an include can still fill new_include before
    // both lists are installed. A failure discards all pending rules.
    if (apply_cmds(ctx, ctx->new_main, errbuf) < 0) {
        qexpr_clear_new(ctx);
        return -1;
    }
    return install_new(ctx, errbuf);
}

void qexpr_clear_new(qexpr_ctx *ctx)
{
    list_free(ctx->new_main);
    list_free(ctx->new_include);
    ctx->new_main = nullptr;
    ctx->new_include = nullptr;
    ctx->including = 0;
}

int qexpr_copy(qexpr_ctx *dst, qexpr_ctx *src)
{
    if (dst == nullptr || src == nullptr)
        return -1;
    int mode = 0;
    // The reference keeps the source set alive while it is copied without a lock. The two context
    // locks are never held together, so opposite copies cannot block each other.
    qexpr_set *s = set_acquire(src, &mode);
    bool ok = true;
    pl_vector *main = s != nullptr ? list_copy(s->main, &ok) : nullptr;
    pl_vector *include = ok && s != nullptr ? list_copy(s->include, &ok) : nullptr;
    set_release(s);
    if (!ok) {
        // Only main can be left over: list_copy frees its own partial list before it reports
        // failure.
        list_free(main);
        return -1;
    }
    qexpr_set *copy = set_make(main, include, &ok);
    if (!ok)
        return -1;
    set_install(dst, copy);
    qexpr_set_mode(dst, mode);
    return 0;
}

void qexpr_foreach(qexpr_ctx *ctx, qexpr_each_fn fn, void *user)
{
    // Held while fn runs, so a slow callback delays loads and starting filters. The strings belong
    // to the set and are certain to exist only during the call.
    pl_mutex_guard g(ctx->lock);
    const pl_vector *main = ctx->installed != nullptr ? ctx->installed->main : nullptr;
    for (uint32_t i = 0; i < list_count(main); i++) {
        const qexpr_rule *r = list_at(main, i);
        if (r->kind == QEXPR_KIND_CMD)
            fn(r->enabled, 1, r->name, 0, r->value, 0, user);
        else
            fn(r->enabled, 0, r->name, r->opcode, r->value, r->kind, user);
    }
}

char *qexpr_dump_main_rules(qexpr_ctx *ctx) { return dump(ctx, false); }

char *qexpr_dump_rules_str(qexpr_ctx *ctx) { return dump(ctx, true); }

uint64_t qexpr_crc(qexpr_ctx *ctx)
{
    char *text = qexpr_dump_rules_str(ctx);
    if (text == nullptr)
        return 0;
    // The text includes the mode line and disabled rules, so changing either, or the order of the
    // rules, normally changes the checksum. A failed dump gives 0.
    uint64_t crc = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return crc;
}

int qexpr_has_rules(qexpr_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    const qexpr_set *s = ctx->installed;
    if (s == nullptr)
        return 0;
    for (const pl_vector *list : {s->main, s->include}) {
        for (uint32_t i = 0; i < list_count(list); i++) {
            const qexpr_rule *r = list_at(list, i);
            // Commands and disabled rules do not count: a set holding just a rule_mode command
            // gives 0.
            if (r->enabled && r->kind != QEXPR_KIND_CMD)
                return 1;
        }
    }
    return 0;
}

int qexpr_main_count(qexpr_ctx *ctx)
{
    pl_mutex_guard g(ctx->lock);
    // Counts every entry, commands and disabled rules included, unlike qexpr_has_rules.
    return ctx->installed != nullptr ? (int)list_count(ctx->installed->main) : 0;
}

void qexpr_set_mode(qexpr_ctx *ctx, int mode)
{
    pl_mutex_guard g(ctx->lock);
    ctx->mode = mode;
}

int expr_operate(const value2 *field, const char *value, int code)
{
    if (field == nullptr || value == nullptr || code < 0 || code > QEXPR_OP_MAX)
        return 0;
    if (is_unsigned_number(field->type)) {
        int width;
        uint64_t n = field_number(field, &width);
        // These codes compare a number by value or bytes. The others work on its decimal text: for
        // 8080, code 14 with "80" searches "8080" and matches.
        if (code <= 3 || code == 6 || code == 7 || code == 10 || code == 11)
            return operate_number(n, width, value, code);
        char buf[128];
        const char *text = field->text != nullptr ? field->text : number_text(field, buf, sizeof(buf));
        return operate_text(text, value, code);
    }
    if (field->type == VAL_TYPE_STR && field->data.str != nullptr)
        return operate_text(field->data.str, value, code);
    // Reached by a null string or another type; the answer is 0 for negated codes too.
    return 0;
}

int expr_operate_str(const char *text, const char *value, int code, int nocase, int debug)
{
    // Expects a case-sensitive code, such as 14, which becomes 16; passing 16 itself would give
    // 18, a different test.
    if (nocase && code > 1)
        code += 2;
    if (debug)
        PAL_DBG("%s [%s] [%s]\n", op_label(code), text != nullptr ? text : "", value != nullptr ? value : "");
    value2 v{};
    v.type = VAL_TYPE_STR;
    v.data.str = text;
    return expr_operate(&v, value, code);
}

int qexpr_filter_drop(qexpr_ctx *ctx, qexpr_get_fn getter, void *user)
{
    const qexpr_vars *vars = ctx->vars;
    const int nocase = vars != nullptr ? vars->nocase : 1;
    const int debug = vars != nullptr ? vars->debug : 0;
    int mode = 0;
    // Only a reference is taken under the lock: the evaluation logs, and a
    // log call may run this filter from inside a logger's lock.
    qexpr_set *s = set_acquire(ctx, &mode);
    int result = 0;
    int counted = 0;
    // Stays -1 until a rule settles the answer; both loops stop then, so a decision in the main
    // list leaves the include list unread.
    int decided = -1;
    const pl_vector *lists[2] = {s != nullptr ? s->main : nullptr, s != nullptr ? s->include : nullptr};
    for (const pl_vector *list : lists) {
        for (uint32_t i = 0; i < list_count(list) && decided < 0; i++) {
            const qexpr_rule *r = list_at(list, i);
            if (!r->enabled || r->kind == QEXPR_KIND_CMD)
                continue;
            // Counted before the value is fetched, so a set whose rules all lack a value is not
            // treated as empty below.
            counted++;
            value2 v{};
            if (getter != nullptr) {
                if (getter(r->name, &v, user) < 0) {
                    PAL_ERR("var_proc get_arg1 [%s] failed\n", r->name);
                    continue;
                }
            } else {
                // With neither getter nor table there is no source of values. The rule is already
                // counted, so the function returns the initial result, 0.
                if (vars == nullptr)
                    break;
                const value2 *typed = vars->typed != nullptr
                                          ? static_cast<const value2 *>(str_map_get(vars->typed, r->name))
                                          : nullptr;
                const char *txt = vars->vars != nullptr
                                      ? static_cast<const char *>(str_map_get(vars->vars, r->name))
                                      : nullptr;
                // A typed entry takes precedence over a text entry of the same name; a name found
                // in neither skips the rule without influencing the result.
                if (typed != nullptr) {
                    v = *typed;
                } else if (txt != nullptr) {
                    v.type = VAL_TYPE_STR;
                    v.data.str = txt;
                } else {
                    continue;
                }
            }
            char numbuf[128];
            bool number = is_unsigned_number(v.type);
            // Gives expr_operate and the debug line the same text, so the number is formatted
            // once.
            if (number)
                v.text = number_text(&v, numbuf, sizeof(numbuf));
            int code = r->opcode;
            // Numbers shift only from 14 on. Below that they are compared by value, and moving 6
            // to 8 would turn a numeric "<" into a text comparison.
            if (nocase && ((v.type == VAL_TYPE_STR && code >= 2) || (number && code >= 14)))
                code += 2;
            int c = expr_operate(&v, r->value, code);
            if (debug) {
                const char *ftext = v.type == VAL_TYPE_STR ? v.data.str : (v.text != nullptr ? v.text : "");
                PAL_DBG("%s%s %s[%s] [%s] = %d\n", r->kind == QEXPR_KIND_NOT ? "!" : "", op_label(r->opcode),
                        r->name, ftext != nullptr ? ftext : "", r->value, c);
            }
            bool plain = r->kind == QEXPR_KIND_RULE;
            if (mode == 1) {
                // In "and" mode the first failing rule decides: 1 for a plain rule, 0 for a
                // negated one. If all pass, the last one sets the result. Two plain rules, one
                // matching and one not, give 0 first and then the final 1.
                if (!c)
                    decided = plain ? 1 : 0;
                else
                    result = plain ? 0 : 1;
            } else {
                // In "or" mode the first match decides, 0 for a plain rule and 1 for a negated
                // one. Without a match the last evaluated rule counts, so a plain rule followed by
                // a negated one ends with 0.
                if (c)
                    decided = plain ? 0 : 1;
                else
                    result = plain ? 1 : 0;
            }
        }
        if (decided >= 0)
            break;
    }
    // This may free the set if a load replaced it meanwhile; from here on only local integers are
    // used.
    set_release(s);
    if (decided >= 0)
        return decided;
    // No enabled rule was seen, so the mode alone answers: 0 for "and", 1 for "or".
    if (counted == 0)
        return mode == 1 ? 0 : 1;
    return result;
}
