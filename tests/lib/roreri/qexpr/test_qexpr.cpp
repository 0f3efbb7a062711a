// Rule filter: one table of decisions over small records, loads and their
// commands, expansion of rule values, dumps, and loads while filtering.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "roreri/basic/pl_map.h"
#include "roreri/env/os_malloc.h"
#include "roreri/hash/crc.h"
#include "roreri/os/os_time.h"
#include "roreri/qexpr/qexpr.h"
#include "roreri/string/str_map.h"
#include "roreri/value/value2.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

// A record: named fields as typed values.
struct record {
    // Keyed by field name. An entry made by str() carries only its type until fix() sets the
    // pointer.
    std::map<std::string, value2> fields;
    // The text pointers in fields lead into these strings. Copying a record copies both maps, but
    // the copied pointers would still lead to the old record's strings, so fix() belongs after the
    // last copy.
    std::map<std::string, std::string> texts; // storage of the text fields

    // Stores v in the union member that matches type, cut to that width, and returns the record so
    // that calls can be chained. A name given twice keeps the later value.
    record &num(const char *name, int type, uint64_t v)
    {
        value2 x{};
        x.type = type;
        // Clearing the widest member first leaves the upper bytes zero when a narrower one is
        // written below.
        x.data.u64 = 0;
        switch (type) {
        case VAL_TYPE_U8:
            x.data.u8 = (uint8_t)v;
            break;
        case VAL_TYPE_U16:
            x.data.u16 = (uint16_t)v;
            break;
        // A signed value goes in through the unsigned member of the same width: the bits are the
        // same, and only type tells them apart.
        case VAL_TYPE_U32:
        case VAL_TYPE_I32:
            x.data.u32 = (uint32_t)v;
            break;
        // Any other type, such as VAL_TYPE_U64, takes all 64 bits.
        default:
            x.data.u64 = v;
        }
        fields[name] = x;
        return *this;
    }
    record &u32(const char *name, uint32_t v) { return num(name, VAL_TYPE_U32, v); }
    // Keeps the text and marks the field as text, but sets no pointer: the record is usually a
    // temporary about to be copied into a table row, and a pointer taken now would outlive its
    // string.
    record &str(const char *name, const char *v)
    {
        texts[name] = v;
        value2 x{};
        x.type = VAL_TYPE_STR;
        fields[name] = x;
        return *this;
    }
    // Text pointers are set once the record sits where it stays.
    void fix()
    {
        // Each name in texts also has an entry in fields, since str() writes both. Running this
        // again after a copy simply repoints the fields at the new storage.
        for (auto &t : texts)
            fields[t.first].data.str = t.second.c_str();
    }
};

// The callback that qexpr_filter_drop calls to read a field; user is the record. It returns 0 and
// fills out, or returns -1 and leaves out alone when the record has no such field. Text is handed
// over as a pointer into the record, so the record must outlive the filter call.
int get_field(const char *name, value2 *out, void *user)
{
    auto *r = static_cast<record *>(user);
    auto it = r->fields.find(name);
    if (it == r->fields.end())
        return -1;
    *out = it->second;
    return 0;
}

// Owns one context for a scope, so it is freed even when an ASSERT leaves the test early. Do not
// copy a holder: both copies would free the same context.
struct ctx_holder {
    qexpr_ctx *ctx;
    // Without vars, fields are read through the callback given to the filter call. With vars,
    // names are looked up in its tables, and the tests then pass a null callback.
    explicit ctx_holder(qexpr_vars *vars = nullptr) : ctx(qexpr_new(vars)) {}
    ~ctx_holder() { qexpr_free(ctx); }
};

// Copies the dump into a string and gives the buffer back with os_free. A null dump becomes
// "(null)", because a std::string cannot be built from a null pointer.
std::string dump_all(qexpr_ctx *ctx)
{
    char *d = qexpr_dump_rules_str(ctx);
    std::string s = d != nullptr ? d : "(null)";
    os_free(d);
    return s;
}

// One row: load rules into a fresh context, perhaps force the mode, then filter rec.
struct decision_case {
    const char *rules;
    // 0 is "or" and 1 is "and"; a value given here overrides a rule_mode command in the text.
    int mode;     // -1: as the text leaves it
    record rec;
    // The expected result of qexpr_filter_drop: 1 drops the record, 0 keeps it.
    int drop;
};

record R() { return record(); }

// The chained setters return a reference, so each row copies its record, and the vector copies it
// once more. That is why no row calls fix() here. A value is cut to the field's width before
// comparing: 256 in a U8 field becomes 0, so "size == 256" keeps a record whose size is 0.
std::vector<decision_case> decision_cases()
{
    // A negated rule turns the outcome round. In "or" mode "!tag == bsv" drops a bsv record at
    // once, even with level 1, and otherwise passes on to the next rule. In "and" mode "!tag ==
    // dd" keeps a record with another tag at once, and only a dd record goes on to "level < 5".
    // With no enabled rule at all, "or" drops and "and" keeps, while a lone enabled rule whose
    // field is missing keeps in both modes.
    return {
        // mode "or": the first rule that holds decides
        {"level <= 4; tag == net", -1, R().u32("level", 6).str("tag", "net"), 0},
        {"level <= 4; tag == net", -1, R().u32("level", 6).str("tag", "dd"), 1},
        {"level <= 4; tag == net", -1, R().u32("level", 3).str("tag", "dd"), 0},
        // mode "and": the first rule that fails decides
        {"@ rule_mode and; level <= 4; tag == net", -1, R().u32("level", 3).str("tag", "net"), 0},
        {"@ rule_mode and; level <= 4; tag == net", -1, R().u32("level", 3).str("tag", "dd"), 1},
        {"level <= 4; tag == net", 1, R().u32("level", 6).str("tag", "net"), 1},
        // negated rules
        {"!tag == bsv; level <= 4", -1, R().u32("level", 1).str("tag", "bsv"), 1},
        {"!tag == bsv; level <= 4", -1, R().u32("level", 1).str("tag", "x"), 0},
        {"!tag == bsv; level <= 4", -1, R().u32("level", 9).str("tag", "x"), 1},
        {"!tag == bsv", -1, R().str("tag", "x"), 0},
        {"@ rule_mode and; !tag == dd; level < 5", -1, R().u32("level", 9).str("tag", "x"), 0},
        {"@ rule_mode and; !tag == dd; level < 5", -1, R().u32("level", 3).str("tag", "dd"), 0},
        {"@ rule_mode and; !tag == dd; level < 5", -1, R().u32("level", 9).str("tag", "dd"), 1},
        // without a variable table texts ignore case; numbers as text
        {"tag == NET", -1, R().str("tag", "net"), 0},
        {"pid find 12", -1, R().u32("pid", 4123), 0},
        {"pid find 12", -1, R().u32("pid", 45), 1},
        {"pid endswith 23; pid startswith 9", -1, R().u32("pid", 4123), 0},
        {"big == 18446744073709551615", -1, R().num("big", VAL_TYPE_U64, UINT64_MAX), 0},
        {"big find 18446744073709551615", -1, R().num("big", VAL_TYPE_U64, UINT64_MAX), 0},
        // numbers: cut to the field's width, 0x and octal, fractions cut
        {"size == 256", -1, R().num("size", VAL_TYPE_U8, 0), 0},
        {"size == 256", -1, R().num("size", VAL_TYPE_U8, 1), 1},
        {"w == 65537", -1, R().num("w", VAL_TYPE_U16, 1), 0},
        {"level > 0x10", -1, R().u32("level", 17), 0},
        {"level >= 010", -1, R().u32("level", 8), 0},
        {"level < 010", -1, R().u32("level", 8), 1},
        {"level != 5", -1, R().u32("level", 5), 1},
        {"level == 4.9", -1, R().u32("level", 4), 0},
        {"level == junk", -1, R().u32("level", 0), 0},
        {"pid findhex 3412", -1, R().u32("pid", 0x1234), 0},
        {"pid findhex 12?0000", -1, R().u32("pid", 0x1234), 1},
        {"pid !findhex 3412", -1, R().u32("pid", 0x1234), 1},
        // signed and other types never match
        {"sig == 1", -1, R().num("sig", VAL_TYPE_I32, 1), 1},
        {"!sig == 1", -1, R().num("sig", VAL_TYPE_I32, 1), 0},
        // text operators
        {"msg find err", -1, R().str("msg", "an error"), 0},
        {"msg gfind err", -1, R().str("msg", "an error"), 1},
        {"msg gfind err", -1, R().str("msg", "an err_ here"), 1},
        {"msg gfind err", -1, R().str("msg", "an err, here"), 0},
        {"msg !find err", -1, R().str("msg", "fine"), 0},
        {"msg startswith HELLO", -1, R().str("msg", "hello world"), 0},
        {"msg endswith World", -1, R().str("msg", "hello world"), 0},
        {"msg !endswith World", -1, R().str("msg", "hello world"), 1},
        {"tag glob net*|bsv*", -1, R().str("tag", "bsvf"), 0},
        {"tag glob net*|bsv*", -1, R().str("tag", "dd_a"), 1},
        {"tag !glob net*|bsv*", -1, R().str("tag", "dd_a"), 0},
        {"tag glob NET?", -1, R().str("tag", "net1"), 0},
        {"msg match ^a.*z$", -1, R().str("msg", "abcz"), 0},
        {"msg match ^a.*z$", -1, R().str("msg", "ABCZ"), 0},
        {"msg !match ^a.*z$", -1, R().str("msg", "abc"), 0},
        {"msg match (", -1, R().str("msg", "("), 1},
        {"msg findhex 4142", -1, R().str("msg", "xxABxx"), 0},
        {"msg findhex 41?43", -1, R().str("msg", "xAzCx"), 0},
        {"tag < m", -1, R().str("tag", "abc"), 0},
        {"tag > m", -1, R().str("tag", "abc"), 1},
        {"tag <= ABC", -1, R().str("tag", "abc"), 0},
        {"tag >= abd", -1, R().str("tag", "abc"), 1},
        // disabled rules, commands and missing fields are not counted
        {"~level == 3", -1, R().u32("level", 3), 1},
        {"~level == 3", 1, R().u32("level", 3), 0},
        {"", -1, R().u32("level", 3), 1},
        {"", 1, R().u32("level", 3), 0},
        {"nofield == 1; level <= 4", -1, R().u32("level", 9), 1},
        {"nofield == 1; level <= 4", -1, R().u32("level", 1), 0},
        {"nofield == 1", -1, R().u32("level", 1), 0},
        {"@ rule_mode and; nofield == 1", -1, R().u32("level", 1), 0},
    };
}

// Runs each row in a context of its own, so neither rules nor mode carry over from one row to the
// next.
TEST(QExpr, Decisions)
{
    // The row is taken by value: c is where the record stays, so fix() can point into it.
    for (auto c : decision_cases()) {
        c.rec.fix();
        ctx_holder h;
        char err[QEXPR_ERRBUF_SIZE];
        ASSERT_EQ(qexpr_load_str(h.ctx, c.rules, err), 0) << c.rules << ": " << err;
        // Must follow the load, because a rule_mode command in the text sets the mode while
        // loading.
        if (c.mode >= 0)
            qexpr_set_mode(h.ctx, c.mode);
        log_capture cap; // a missing field and a bad pattern log
        std::string what = std::string(c.rules) + " mode " + std::to_string(c.mode);
        // Several rows share one rule text, so the field names are added to tell them apart in a
        // failure message.
        for (const auto &f : c.rec.fields)
            what += " " + f.first;
        EXPECT_EQ(qexpr_filter_drop(h.ctx, get_field, &c.rec), c.drop) << what;
    }
}

// A rule whose field is missing takes no part in the decision: the record is kept by the second
// rule alone, as 1 <= 4, and the missing field leaves one error line.
TEST(QExpr, MissingFieldIsLoggedAndSkipped)
{
    ctx_holder h;
    char err[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_load_str(h.ctx, "nofield == 1; level <= 4", err), 0);
    // No fix() is needed, as the record has no text field.
    record r = R().u32("level", 1);
    // Starts after the load, so the one line expected below comes from the filter call.
    log_capture cap;
    EXPECT_EQ(qexpr_filter_drop(h.ctx, get_field, &r), 0);
    auto lines = cap.take();
    // Stops the test here if no line came, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << log_capture::join(lines);
    EXPECT_EQ(lines[0].text, "var_proc get_arg1 [nofield] failed\n");
    EXPECT_EQ(lines[0].level, LOG2_ERR);
    EXPECT_EQ(lines[0].tag, "pal");
}

// A temporary directory with rule files, named in ZVQ_DIR.
struct rule_dir {
    std::string dir;
    // Rule texts reach the directory as ${ZVQ_DIR}. The variable belongs to the whole process, so
    // only one rule_dir can be in use at a time.
    rule_dir() : dir(test_files::temp_dir::make("zv_qexpr_")) { setenv("ZVQ_DIR", dir.c_str(), 1); }
    // Uses EXPECT because gtest's fatal assertions return from the function and cannot be used in
    // a destructor.
    ~rule_dir()
    {
        EXPECT_TRUE(test_files::temp_dir::remove_tree(dir));
        unsetenv("ZVQ_DIR");
    }
    // Returns the full path, for tests that load the file directly rather than through an include.
    std::string put(const char *name, const char *text)
    {
        std::string p = dir + "/" + name;
        test_files::write_file(p, std::string(text));
        return p;
    }
};

// Follows an include from the load through the dump, the decision and the counts, then checks that
// a load whose include fails leaves the installed rules as they were.
TEST(QExpr, Include)
{
    rule_dir d;
    // The mode command in this file acts on the whole context, so it also governs the rules of the
    // text that includes it.
    d.put("inc.rules", "@ rule_mode and\ntag glob net*\n");
    // Including this file would make a second level, which is refused.
    d.put("nested.rules", "tag == x\n@ include ${ZVQ_DIR}/inc.rules\n");
    ctx_holder h;
    char err[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_load_str(h.ctx, "level <= 4\n@ include ${ZVQ_DIR}/inc.rules", err), 0) << err;
    // The main part keeps the include line as written, with its variable not replaced; the rules
    // read from the file follow in a section of their own.
    EXPECT_EQ(dump_all(h.ctx), "# rule_mode=and\n"
                               "#main----------------------\n"
                               " level <= 4\n"
                               "@ include ${ZVQ_DIR}/inc.rules\n"
                               "#include-------------------\n"
                               "@ rule_mode and\n"
                               " tag glob net*\n"
                               "#end-----------------------\n");
    // Both records pass "level <= 4" with level 2. The included "tag glob net*" then separates
    // them: net0 matches and is kept, dd fails and "and" mode drops it.
    record keep = R().u32("level", 2).str("tag", "net0");
    record drop = R().u32("level", 2).str("tag", "dd");
    keep.fix();
    drop.fix();
    EXPECT_EQ(qexpr_filter_drop(h.ctx, get_field, &keep), 0);
    EXPECT_EQ(qexpr_filter_drop(h.ctx, get_field, &drop), 1);
    // Counts the level rule and the include command, but not the two lines that came from the
    // file.
    EXPECT_EQ(qexpr_main_count(h.ctx), 2);
    char *main_only = qexpr_dump_main_rules(h.ctx);
    ASSERT_NE(main_only, nullptr);
    EXPECT_EQ(std::string(main_only).find("#include"), std::string::npos);
    os_free(main_only);

    std::string before = dump_all(h.ctx);
    EXPECT_EQ(qexpr_load_str(h.ctx, "@ include ${ZVQ_DIR}/nested.rules", err), -1);
    EXPECT_STREQ(err, "Only one level of include is supported");
    EXPECT_EQ(qexpr_load_str(h.ctx, "@ include ${ZVQ_DIR}/none.rules", err), -1);
    // The message gives the name twice, as written and as expanded, followed by the system's error
    // text.
    std::string want = "include [${ZVQ_DIR}/none.rules][" + d.dir + "/none.rules] error: No such file or directory";
    EXPECT_EQ(err, want);
    EXPECT_EQ(dump_all(h.ctx), before); // failed loads keep the rules

    // The include command is itself a main rule.
    ASSERT_EQ(qexpr_load_str(h.ctx, "@ include ${ZVQ_DIR}/inc.rules", err), 0) << err;
    EXPECT_EQ(qexpr_main_count(h.ctx), 1);
    // The main part now holds nothing but a command, yet the rule from the included file counts as
    // something to filter with.
    EXPECT_EQ(qexpr_has_rules(h.ctx), 1);
    EXPECT_EQ(qexpr_filter_drop(h.ctx, get_field, &keep), 0);
}

// Checks what a failed load leaves behind. Rules are replaced only when the whole text loads,
// whereas a rule_mode command takes effect as soon as it is run.
TEST(QExpr, CommandErrorsAndLoadRules)
{
    ctx_holder h;
    char err[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_load_str(h.ctx, "level <= 4", err), 0);
    // Taken in "or" mode. The dump's header shows the mode, so later comparisons with it need that
    // mode too.
    const std::string installed = dump_all(h.ctx);
    struct {
        const char *text;
        const char *err;
    } rows[] = {
        {"@ rule_mode xor", "rule_mode = xor error, [or and]"},
        {"tag == a; @ foo bar", "unsupprot cmd [foo] error"},
        {"tag == a; x !=5 1", "1:0 opcode=[!=5] Unsupported"},
    };
    // In two rows a good rule comes before the bad part, so an unchanged dump also shows that no
    // half of a text gets installed.
    for (const auto &r : rows) {
        EXPECT_EQ(qexpr_load_str(h.ctx, r.text, err), -1) << r.text;
        EXPECT_STREQ(err, r.err);
        EXPECT_EQ(dump_all(h.ctx), installed) << r.text;
    }
    // rule_mode acts at once, even when the load fails later.
    EXPECT_EQ(qexpr_load_str(h.ctx, "@ rule_mode and; @ foo x", err), -1);
    // The first 16 characters are the header line with its line end.
    EXPECT_EQ(dump_all(h.ctx).substr(0, 16), "# rule_mode=and\n");
    // A disabled command is not run.
    EXPECT_EQ(qexpr_load_str(h.ctx, "~@ foo x; level < 2", err), 0) << err;
    // An empty text clears everything.
    EXPECT_EQ(qexpr_load_str(h.ctx, "", err), 0);
    EXPECT_EQ(qexpr_main_count(h.ctx), 0);
    EXPECT_EQ(qexpr_has_rules(h.ctx), 0);

    // Files: unreadable changes nothing, a syntax error fails.
    ASSERT_EQ(qexpr_load_str(h.ctx, "level <= 4", err), 0);
    // The failed load above switched the mode to "and"; 0 selects "or", which the comparison with
    // installed needs.
    qexpr_set_mode(h.ctx, 0);
    // A file that cannot be opened is no error here and returns 0, unlike an included file that
    // cannot be opened, which fails the load.
    EXPECT_EQ(qexpr_load_file(h.ctx, "/nonexistent/zv.rules", err), 0);
    EXPECT_EQ(dump_all(h.ctx), installed);
    rule_dir d;
    std::string bad = d.put("bad.rules", "tag == x\nlevel <=");
    EXPECT_EQ(qexpr_load_file(h.ctx, bad.c_str(), err), -1);
    EXPECT_STREQ(err, "2:0 mode=7 Incomplete expression error");
    EXPECT_EQ(dump_all(h.ctx), installed);
    std::string good = d.put("good.rules", "tag == x\n");
    EXPECT_EQ(qexpr_load_file(h.ctx, good.c_str(), err), 0);
    EXPECT_EQ(qexpr_main_count(h.ctx), 1);
    // An existing empty file clears the rules, whereas a missing one keeps them.
    std::string empty = d.put("empty.rules", "");
    EXPECT_EQ(qexpr_load_file(h.ctx, empty.c_str(), err), 0);
    EXPECT_EQ(qexpr_main_count(h.ctx), 0);
}

// Fields come from the tables in vars here, and ${name} in a rule value is replaced from the
// expand map, from date names such as today, or from the environment.
TEST(QExpr, Expansion)
{
    pl_map_opt opt{};
    opt.type = 1;
    opt.flags = PL_MAP_KEY_COPY | PL_MAP_VAL_COPY;
    pl_map *expand = pl_map_new(&opt);
    ASSERT_NE(expand, nullptr);
    ASSERT_EQ(pl_map_set(expand, "host", (void *)"alpha"), 0);
    str_map *texts = str_map_create(STR_MAP_KEY_TEXT | STR_MAP_VAL_TEXT);
    char today[32] = "";
    // The same call supplies the text that ${today} should expand to, so the test depends on no
    // fixed date.
    os_get_date_by_name("today", today, sizeof(today));
    ASSERT_NE(today[0], '\0');
    str_map_add(texts, "tag", "alpha");
    str_map_add(texts, "day", today);
    str_map_add(texts, "env", "beta");
    // The value is the literal text ${host}. It equals the single-quoted rule value, which is not
    // expanded, and differs from the unquoted one, which becomes alpha.
    str_map_add(texts, "raw", "${host}");
    // Created without the text flag for values: its entries are typed value2 records, so level is
    // compared as a number.
    str_map *typed = str_map_create(STR_MAP_KEY_TEXT);
    value2 level{};
    level.type = VAL_TYPE_U32;
    level.data.u32 = 3;
    str_map_add(typed, "level", &level);
    // Every context below is given this one struct, so it and the tables must outlive them all.
    qexpr_vars vars{texts, typed, expand, 0, 0};
    // This name is not in the expand map, so its value can only come from the environment.
    setenv("ZVQ_ENV", "beta", 1);

    struct {
        const char *rules;
        int drop;
    } rows[] = {
        {"tag == ${host}", 0},
        {"tag == \"${host}\"", 0},
        {"raw == '${host}'", 0},      // single quotes: not expanded
        {"raw == ${host}", 1},
        {"day == ${today}", 0},
        {"env == ${ZVQ_ENV}", 0},
        {"tag == ALPHA", 1},          // the table asks for case
        {"level == 3", 0},            // a typed variable
        {"level find 3", 0},
        {"@ rule_mode and; level < 3", 1},
    };
    for (const auto &r : rows) {
        ctx_holder h(&vars);
        char err[QEXPR_ERRBUF_SIZE];
        ASSERT_EQ(qexpr_load_str(h.ctx, r.rules, err), 0) << r.rules << ": " << err;
        // No callback and no user pointer: each name used by these rules is found in one of the
        // two tables.
        EXPECT_EQ(qexpr_filter_drop(h.ctx, nullptr, nullptr), r.drop) << r.rules;
    }
    {
        // A name found nowhere stays as written, with an error line.
        ctx_holder h(&vars);
        char err[QEXPR_ERRBUF_SIZE];
        log_capture cap;
        ASSERT_EQ(qexpr_load_str(h.ctx, "tag == ${zvq_nosuch}", err), 0);
        // The load still succeeds; the unknown name shows up only in the log.
        EXPECT_NE(log_capture::join(cap.take()).find("zvq_nosuch"), std::string::npos);
        EXPECT_NE(dump_all(h.ctx).find(" tag == ${zvq_nosuch}\n"), std::string::npos);
        // A rule on a name the table lacks is refused.
        EXPECT_EQ(qexpr_load_str(h.ctx, "nosuch == 1", err), -1);
        EXPECT_STREQ(err, "var [nosuch] does not exist");
    }
    {
        // debug logs every evaluation.
        vars.debug = 1;
        // A fresh context, made after debug was switched on.
        ctx_holder h(&vars);
        char err[QEXPR_ERRBUF_SIZE];
        ASSERT_EQ(qexpr_load_str(h.ctx, "!tag == alpha", err), 0);
        log_capture cap;
        // The tag is alpha, so the condition holds and the negation makes it a drop.
        EXPECT_EQ(qexpr_filter_drop(h.ctx, nullptr, nullptr), 1);
        auto lines = cap.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "!== tag[alpha] [alpha] = 1\n");
        EXPECT_EQ(lines[0].level, LOG2_DBG);
        vars.debug = 0;
    }
    unsetenv("ZVQ_ENV");
    // The contexts lived in the inner scopes above and are already freed, so nothing uses the
    // tables any more.
    str_map_free(texts);
    str_map_free(typed);
    pl_map_free(expand);
}

// Ties the views of a rule set together: the CRC is taken over the dump text, a copy gives the
// same dump and CRC, and foreach lists the main rules with their values decoded.
TEST(QExpr, DumpCrcCopyForeach)
{
    ctx_holder h;
    // Even an empty context dumps its header and end line; the include section is left out.
    EXPECT_EQ(dump_all(h.ctx), "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
    char *m = qexpr_dump_main_rules(h.ctx);
    EXPECT_STREQ(m, "# rule_mode=or\n#main----------------------\n#end-----------------------\n");
    os_free(m);
    {
        // A null context gives a null dump and a logged assertion, not a crash.
        log_capture cap;
        EXPECT_EQ(qexpr_dump_rules_str(nullptr), nullptr);
        auto lines = cap.take();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "expr[h!=NULL]: chk_assert failed\n");
    }

    char err[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_load_str(h.ctx, "level <= 4; ~ !msg find 'a\\\\b c'\n@ include \"/x y\"\n@ rule_mode and", err),
              -1); // /x y does not exist
    // The same include with ~ in front is not run, so the missing file no longer matters and the
    // load succeeds.
    ASSERT_EQ(qexpr_load_str(h.ctx, "level <= 4; ~ !msg find 'a\\\\b c'\n~@ include \"/x y\"\n@ rule_mode and\n"
                                    "tag == a\\tb",
                             err),
              0)
        << err;
    const std::string d = dump_all(h.ctx);
    // Quoting is made uniform whatever the text used: the single-quoted msg value comes out in
    // double quotes, and the include path in single quotes. The include section appears although
    // the only include is disabled.
    EXPECT_EQ(d, "# rule_mode=and\n"
                 "#main----------------------\n"
                 " level <= 4\n"
                 "~ ! msg find \"a\\\\b c\"\n"
                 "~ @ include '/x y'\n"
                 "@ rule_mode and\n"
                 " tag == a\\tb\n"
                 "#include-------------------\n"
                 "#end-----------------------\n");
    uint64_t crc = qexpr_crc(h.ctx);
    // The CRC covers the full dump, so a change to the dump's format changes it as well.
    EXPECT_EQ(crc, hash_crc64(d.data(), d.size(), 0));
    // Disabled entries and commands count too: level, msg, include, rule_mode and tag.
    EXPECT_EQ(qexpr_main_count(h.ctx), 5);

    ctx_holder copy;
    ASSERT_EQ(qexpr_copy(copy.ctx, h.ctx), 0);
    EXPECT_EQ(dump_all(copy.ctx), d);
    EXPECT_EQ(qexpr_crc(copy.ctx), crc);
    // Changes 4 to 5 in the copy; the source's dump is compared afterwards to show that the two
    // share no rules.
    ASSERT_EQ(qexpr_load_str(copy.ctx, "@ rule_mode and; level <= 5; ~ !msg find 'a\\\\b c'", err), 0);
    EXPECT_NE(qexpr_crc(copy.ctx), crc);
    EXPECT_EQ(dump_all(h.ctx), d); // the source is untouched

    std::vector<std::string> seen;
    // The lambda captures nothing, so it can serve as a plain function pointer; the result vector
    // travels through user.
    qexpr_foreach(
        h.ctx,
        [](int enabled, int is_cmd, const char *name, int opcode, const char *value, int kind, void *user) {
            static_cast<std::vector<std::string> *>(user)->push_back(
                std::to_string(enabled) + std::to_string(is_cmd) + " " + name + " " + std::to_string(opcode) + " " +
                value + " " + std::to_string(kind));
        },
        &seen);
    // Each string reads enabled, is_cmd, name, opcode, value, kind. "00 msg 14 a\b c 1" is a
    // disabled, negated find whose doubled backslash has become one. Commands are told by is_cmd
    // and show kind 0 here.
    std::vector<std::string> want = {"10 level 10 4 0", "00 msg 14 a\\b c 1", "01 include 0 /x y 0",
                                     "11 rule_mode 0 and 0", "10 tag 2 a\tb 0"};
    EXPECT_EQ(seen, want);

    // Only disabled rules and commands: nothing to filter with.
    ASSERT_EQ(qexpr_load_str(h.ctx, "~ level == 1; @ rule_mode or", err), 0);
    EXPECT_EQ(qexpr_has_rules(h.ctx), 0);
}

// Rules added by hand wait in a new list until qexpr_apply_new installs them or qexpr_clear_new
// drops them.
TEST(QExpr, AddRulesByHandAndManyRules)
{
    ctx_holder h;
    char err[QEXPR_ERRBUF_SIZE];
    EXPECT_EQ(qexpr_add_rules(h.ctx, 1, "level", "<=", "4", 0), 0);
    // The last argument 2 marks a command, which needs no opcode.
    EXPECT_EQ(qexpr_add_rules(h.ctx, 1, "rule_mode", nullptr, "and", 2), 0);
    {
        log_capture cap;
        // A bad opcode is refused and logged, and the two entries already waiting stay, as the
        // count of 2 after applying shows.
        EXPECT_EQ(qexpr_add_rules(h.ctx, 1, "level", "=<", "4", 0), -1);
        EXPECT_EQ(log_capture::join(cap.take()).find("opcode=[=<] Unsupported") != std::string::npos, true);
    }
    EXPECT_EQ(qexpr_main_count(h.ctx), 0); // not installed yet
    ASSERT_EQ(qexpr_apply_new(h.ctx, err), 0) << err;
    EXPECT_EQ(qexpr_main_count(h.ctx), 2);
    EXPECT_EQ(dump_all(h.ctx).substr(0, 16), "# rule_mode=and\n");
    qexpr_add_rules(h.ctx, 1, "x", "==", "1", 0);
    // Throws away only the waiting rule; the two installed ones remain.
    qexpr_clear_new(h.ctx);
    EXPECT_EQ(qexpr_main_count(h.ctx), 2);

    // A text of 200 rules, to show that the list grows as needed.
    std::string many;
    for (int i = 0; i < 200; i++)
        many += "level != " + std::to_string(i) + "\n";
    ASSERT_EQ(qexpr_load_str(h.ctx, many.c_str(), err), 0);
    EXPECT_EQ(qexpr_main_count(h.ctx), 200);
}

// Four threads filter through one context while this thread keeps swapping its rules. Each
// decision must be one that set A or set B would give, never a mix of the two.
TEST(QExpr, LoadsWhileFiltering)
{
    // Set A keeps levels up to 4, set B keeps tag bsv; both ask for a field
    // the records lack, so every evaluation logs.
    const char *set_a = "nofield == 1; level <= 4";
    const char *set_b = "nofield == 1; tag == bsv";
    ctx_holder h;
    char err[QEXPR_ERRBUF_SIZE];
    ASSERT_EQ(qexpr_load_str(h.ctx, set_a, err), 0);

    log2_ctx *logger = log2_get(nullptr);
    // Each evaluation logs an error for the missing field, so shell output is switched off for the
    // run and put back once the threads have ended.
    uint8_t shell = logger->shell_on;
    logger->shell_on = 0;

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> evaluations{0};
    std::vector<std::thread> filters;
    for (int t = 0; t < 4; t++) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and lives until the joins below.
        filters.emplace_back([&, t] {
            record recs[4] = {R().u32("level", 2).str("tag", "bsv"), R().u32("level", 2).str("tag", "dd"),
                              R().u32("level", 9).str("tag", "bsv"), R().u32("level", 9).str("tag", "dd")};
            // Set A looks at level only: 2 is kept, 9 is dropped. Set B looks at tag only: bsv is
            // kept, dd is dropped.
            const int by_a[4] = {0, 0, 1, 1};
            const int by_b[4] = {0, 1, 0, 1};
            for (auto &r : recs)
                r.fix();
            // Starting at t puts the threads on different records.
            for (int i = t; !stop.load(); i++) {
                int k = i & 3;
                int d = qexpr_filter_drop(h.ctx, get_field, &recs[k]);
                // The sets agree on records 0 (kept) and 3 (dropped), so only these can show a
                // wrong mix; for records 1 and 2 both 0 and 1 are allowed.
                if (d != by_a[k] && d != by_b[k])
                    wrong++;
                evaluations++;
            }
        });
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    int loads = 0;
    while (std::chrono::steady_clock::now() < end) {
        char e[QEXPR_ERRBUF_SIZE];
        // The first pass loads set B, as set A is already installed. EXPECT matters here: a fatal
        // assertion would return with threads still joinable, which ends the process.
        EXPECT_EQ(qexpr_load_str(h.ctx, (loads++ & 1) ? set_a : set_b, e), 0);
    }
    stop = true;
    for (auto &t : filters)
        t.join();
    logger->shell_on = shell;
    EXPECT_EQ(wrong.load(), 0);
    // These two checks keep the test from passing when nothing was filtered or the rules were
    // never swapped.
    EXPECT_GT(evaluations.load(), 0);
    EXPECT_GT(loads, 1);
}

} // namespace
