// The front end's operands: what each word and operand sets in the option
// record, in the order the operands come, and the refusal of a word of
// another family.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "libdd/libdd.h"
#include "opt/zvdd/zvdd_main.h"
#include "roreri/env/os_malloc.h"

namespace {

// An option record filled from the operands, with its texts released.
struct parsed_opt {
    // Public, so that tests read the parsed fields directly. Its texts belong to this object and
    // are freed with it.
    dd_opt o;
    explicit parsed_opt(std::initializer_list<const char *> operands)
    {
        // The program name takes the first place, as in a real argv, and the operands follow it.
        std::vector<std::string> args{"zvdd"};
        args.insert(args.end(), operands.begin(), operands.end());
        // Pointers into args, so they are taken only once args has its final size. The strings die
        // when the constructor returns, while the record's texts are read later and given to
        // os_free, so the parser has to store its own copies.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // Comes before parsing, so that a field no operand touches holds its default and not an
        // indeterminate value.
        dd_opt_init(&o);
        zvdd_parse_operands(&o, (int)argv.size(), argv.data());
    }
    ~parsed_opt()
    {
        for (char *text : {o.in_path, o.out_path, o.proxy, o.proxy_url})
            os_free(text);
    }
};

// Every field an operand can set, so that a stray effect shows too.
auto fields(const dd_opt &o)
{
    // A std::string must not be built from a null pointer; the substitute also keeps an unset text
    // apart from an empty one.
    auto text = [](const char *s) { return std::string(s ? s : "(null)"); };
    // Texts are compared by content, so a parsed copy equals a literal in an expected record. A
    // field missing from this tuple is not checked by the tests that compare records, so a new
    // operand's field has to be added here.
    return std::make_tuple(o.mode, o.flags, text(o.in_path), text(o.out_path), text(o.proxy), text(o.proxy_url),
                           o.count, o.seek, o.skip, o.ibs, o.obs, o.mbs, o.bs_count, o.bad_retry_count,
                           o.bad_skip_sectors, std::string(o.bad_fill_str), o.retry_mode, o.retry_delay_seconds,
                           o.retry_timeout_minutes, o.retry_open, o.disable_os_hibernate, o.disable_pack_transport,
                           o.cool_work_ms, o.cool_rest_ms, o.clear_fill, o.hash_kinds, o.bcount_kind, o.diff_flags,
                           o.diff_max_count);
}

TEST(ZvddOperands, EachWordSetsItsNamedConstant)
{
    // The expected flags are DD_FLAGS_DEFAULT without the clear bits and with the set bits. For
    // "oflag=file,direct" that means DD_OFLAG_IMAGE goes and DD_OFLAG_DIRECT comes.
    struct row {
        const char *operand;
        uint32_t set;
        uint32_t clear;
    };
    // The zero rows show that giving an operand matters, not its value: "count=0" still sets
    // DD_F_COUNT, and "offset=0" still switches both skip and seek to bytes.
    const row rows[] = {
        {"conv=notrunc", DD_CONV_NOTRUNC, 0},
        {"conv=sync", DD_CONV_SYNC, 0},
        {"conv=noerror", DD_CONV_NOERROR, 0},
        {"conv=fsync", DD_CONV_FSYNC, 0},
        {"conv=swab", DD_CONV_SWAB, 0},
        {"conv=resume", DD_CONV_RESUME, 0},
        {"conv=bad_read", DD_CONV_BAD_READ, 0},
        {"conv=off_blocks", DD_CONV_OFF_BLOCKS, 0},
        {"conv=cal_one_task", DD_CONV_CAL_ONE_TASK, 0},
        {"conv=cal_force_local", DD_CONV_CAL_FORCE_LOCAL, 0},
        {"conv=noerror,sync", DD_CONV_NOERROR | DD_CONV_SYNC, 0},
        {"iflag=skip_bytes", DD_IFLAG_SKIP_BYTES, 0},
        {"iflag=direct", DD_IFLAG_DIRECT, 0},
        {"iflag=file", 0, DD_IFLAG_IMAGE},
        {"iflag=vss", DD_IFLAG_VSS, 0},
        {"oflag=seek_bytes", DD_OFLAG_SEEK_BYTES, 0},
        {"oflag=direct", DD_OFLAG_DIRECT, 0},
        {"oflag=file", 0, DD_OFLAG_IMAGE},
        {"oflag=file,direct", DD_OFLAG_DIRECT, DD_OFLAG_IMAGE},
        {"status=none", DD_STATUS_NONE, 0},
        {"status=noxfer", DD_STATUS_NOXFER, 0},
        {"status=md5", DD_STATUS_MD5, 0},
        {"status=sha1", DD_STATUS_SHA1, 0},
        {"count=0", DD_F_COUNT, 0},
        {"offset=0", DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.operand);
        parsed_opt p{r.operand};
        // The whole flag word is compared, so a word that sets or clears one bit too many fails as
        // well.
        EXPECT_EQ(p.o.flags, (DD_FLAGS_DEFAULT & ~r.clear) | r.set);
    }
}

// Each operand is applied when it is met: a later one overrides what an
// earlier one set, and a mode brings its step sizes where the command gave
// none.
TEST(ZvddOperands, FieldsInOperandOrder)
{
    // want receives a record fresh from dd_opt_init and changes only what the operands should
    // change, so each row lists differences from the defaults.
    struct row {
        std::initializer_list<const char *> operands;
        std::function<void(dd_opt &)> want;
    };
    // In the first row "bs=1k" sets both sizes and wipes out the earlier ibs of 4096; in the
    // second, ibs and obs come later and split them into 4096 and 8192. "offset=3" sets seek and
    // skip together, then "skip=5" replaces skip alone while both byte flags stay. The digits of
    // clear_mode are hexadecimal, so 100 means 0x100.
    const row rows[] = {
        {{"ibs=4k", "bs=1k"}, [](dd_opt &o) { o.ibs = o.obs = 1024; }},
        {{"bs=1k", "ibs=4k", "obs=8k"}, [](dd_opt &o) { o.ibs = 4096, o.obs = 8192; }},
        {{"offset=3", "skip=5"},
         [](dd_opt &o) { o.seek = 3, o.skip = 5, o.flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES; }},
        {{"count=7", "seek=2"}, [](dd_opt &o) { o.count = 7, o.seek = 2, o.flags |= DD_F_COUNT; }},
        {{"iflag=file", "iflag=direct"}, [](dd_opt &o) { o.flags = DD_OFLAG_IMAGE | DD_IFLAG_DIRECT; }},
        {{"if=a", "of=b", "if=c", "proxy=p", "proxy_url=http://h:1/"},
         [](dd_opt &o) {
             // The casts are sound because the expected record is only read: it is a plain dd_opt,
             // not a parsed_opt, so nothing frees these literals.
             o.in_path = const_cast<char *>("c"), o.out_path = const_cast<char *>("b");
             o.proxy = const_cast<char *>("p"), o.proxy_url = const_cast<char *>("http://h:1/");
         }},
        {{"retry_open=3", "retry_timeout_minutes=2"},
         [](dd_opt &o) { o.retry_open = 3, o.retry_timeout_minutes = 2, o.retry_mode = DD_RETRY_BY_TIME; }},
        {{"retry_timeout_minutes=2", "retry_open=3", "retry_delay_seconds=9"},
         [](dd_opt &o) {
             // The later of the two limits picks the retry mode: retry_open last gives
             // DD_RETRY_BY_COUNT, while the row above, with the timeout last, gives
             // DD_RETRY_BY_TIME. The delay that follows leaves the mode alone.
             o.retry_open = 3, o.retry_timeout_minutes = 2, o.retry_mode = DD_RETRY_BY_COUNT;
             o.retry_delay_seconds = 9;
         }},
        {{"bad_fill_str=DEAD", "bad_skip_sectors=64", "bad_retry_count=3", "disable_os_hibernate=0",
          "disable_pack_transport=1", "cool_down=10_2"},
         [](dd_opt &o) {
             strcpy(o.bad_fill_str, "DEAD");
             o.bad_skip_sectors = 64, o.bad_retry_count = 3, o.disable_os_hibernate = 0;
             // cool_down is given in minutes and stored in milliseconds: 10 becomes
             // 10*60000=600000 of work and 2 becomes 120000 of rest.
             o.disable_pack_transport = 1, o.cool_work_ms = 600000, o.cool_rest_ms = 120000;
         }},
        {{"clear_mode=100"}, [](dd_opt &o) { o.mode = DD_MODE_CLEAR, o.clear_fill = 0x100; }},
        {{"hash_mode=md5"}, [](dd_opt &o) { o.mode = DD_MODE_HASH, o.hash_kinds = 1, o.bs_count = 32; }},
        {{"bs_count=5", "hash_mode=md5", "bs_count=7"},
         [](dd_opt &o) { o.mode = DD_MODE_HASH, o.hash_kinds = 1, o.bs_count = 7; }},
        {{"bcount_mode=u8"}, [](dd_opt &o) { o.mode = DD_MODE_BCOUNT, o.bs_count = 32; }},
        {{"diff_mode=byte"},
         [](dd_opt &o) {
             // These four values besides the mode come from the one word: a byte diff brings its
             // own limit of 8 differences and its own step sizes.
             o.mode = DD_MODE_DIFF, o.diff_flags = DD_DIFF_BYTE, o.diff_max_count = 8;
             o.bs_count = 1024, o.mbs = 65536;
         }},
        {{"hash_mode=sha1", "diff_mode=bs", "mbs=1k", "diff_max_count=4"},
         [](dd_opt &o) {
             // The step count a mode brings does not count as given by the command, so the 32 from
             // hash_mode yields to the 1024 of diff_mode. The mbs and diff_max_count after it are
             // given, and replace 65536 and 8.
             o.mode = DD_MODE_DIFF, o.diff_flags = DD_DIFF_BS, o.diff_max_count = 4;
             o.bs_count = 1024, o.mbs = 1024;
         }},
        // the last mode decides; the values the command gave stay
        {{"bs_count=9", "hash_mode=md5", "sync_mode=auto"},
         [](dd_opt &o) { o.mode = DD_MODE_SYNC, o.hash_kinds = 1, o.bs_count = 9, o.mbs = 65536; }},
        {{"diff_mode=bin", "diff_max_count=5"},
         [](dd_opt &o) {
             o.mode = DD_MODE_DIFF_BIN, o.diff_flags = DD_DIFF_BYTE, o.diff_max_count = 5;
             o.bs_count = 1024, o.mbs = 65536;
         }},
        {{"sync_mode=auto", "bs_count=3"}, [](dd_opt &o) { o.mode = DD_MODE_SYNC, o.bs_count = 3, o.mbs = 65536; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(*r.operands.begin());
        parsed_opt p{r.operands};
        dd_opt want;
        // Both records start from the same defaults, so a difference can come only from the
        // operands.
        dd_opt_init(&want);
        r.want(want);
        EXPECT_EQ(fields(p.o), fields(want));
    }
}

// A value the command gives keeps its value wherever it stands: each pair of
// a value and a mode gives the same record in both orders.
TEST(ZvddOperands, OrderOfValueAndModeChangesNothing)
{
    // With the value first, the parser has to remember that the command gave it: "bs_count=1" must
    // survive the 32 that "hash_mode=md5" would otherwise bring.
    const std::pair<const char *, const char *> pairs[] = {
        {"bs_count=1", "hash_mode=md5"},       {"bs_count=3", "bcount_mode=u8"},
        {"bs_count=2", "diff_mode=byte"},      {"bs_count=2", "sync_mode=auto"},
        {"mbs=4k", "sync_mode=auto"},          {"mbs=4k", "diff_mode=bs"},
        {"diff_max_count=100", "diff_mode=bs"}, {"diff_max_count=1", "diff_mode=bin"},
    };
    for (const auto &[value, mode] : pairs) {
        SCOPED_TRACE(std::string(value) + " " + mode);
        parsed_opt before{value, mode};
        parsed_opt after{mode, value};
        EXPECT_EQ(fields(before.o), fields(after.o));
        parsed_opt alone{mode};
        // Guards the pairs themselves. A row such as "bs_count=32" with "hash_mode=md5" would
        // agree in both orders even if the value were lost, because the mode brings 32 anyway.
        EXPECT_NE(fields(before.o), fields(alone.o)) << "the value must differ from the mode's own";
    }
}

// Values taken today as something else than asked are refused, naming the
// operand and the value, before anything is opened.
TEST(ZvddOperandsDeathTest, ValuesThatMeanSomethingElseAreRefused)
{
    // The second text is part of a regular expression, hence the escaped brackets in the ranges.
    // Both halves of cool_down must be positive, as "0-5" and "5_0" show, whereas "-1-5" is
    // refused as no number at all.
    const std::pair<const char *, const char *> rows[] = {
        {"sync_mode=off", "unknown mode"},
        {"sync_mode=dry-run", "unknown mode"},
        {"sync_mode=0", "unknown mode"},
        {"sync_mode=", "unknown mode"},
        {"bcount_mode=u16", "unknown mode"},
        {"bcount_mode=", "unknown mode"},
        {"retry_open=-1", "must not be negative"},
        {"retry_timeout_minutes=-1", "must not be negative"},
        {"retry_delay_seconds=-5", "must not be negative"},
        {"bad_retry_count=-1", "must not be negative"},
        {"bad_skip_sectors=-1", "must be positive"},
        {"bad_skip_sectors=0", "must be positive"},
        {"cool_down=0-5", "must be positive"},
        {"cool_down=5_0", "must be positive"},
        {"cool_down=-1-5", "invalid number"},
        {"bs_count=0", "out of range \\[1-4096\\]"},
        {"bs_count=-5", "out of range \\[1-4096\\]"},
        {"bs_count=5000", "out of range \\[1-4096\\]"},
        {"diff_max_count=0", "out of range \\[1-8192\\]"},
        {"diff_max_count=-5", "out of range \\[1-8192\\]"},
        {"diff_max_count=9000", "out of range \\[1-8192\\]"},
        {"level=loud", "unknown level"},
        {"level=", "unknown level"},
        {"if=", "empty path"},
        {"of=", "empty path"},
    };
    for (const auto &[op, why] : rows) {
        SCOPED_TRACE(op);
        // The parser exits inside the constructor, so it runs in a child process, and returning
        // normally would fail the check. The operand goes into the pattern unescaped, which works
        // as long as no row holds a character special to regular expressions.
        EXPECT_EXIT(parsed_opt{op}, testing::ExitedWithCode(1),
                    "invalid value \\[" + std::string(op) + "\\]: " + why);
    }
}

// The edges of the ranges are taken.
TEST(ZvddOperands, EdgesOfTheRangesAreTaken)
{
    // Zero is accepted for the retry counts, the delay and the timeout, but bad_skip_sectors and
    // both halves of cool_down start at 1. The fields not checked below are still covered: a
    // refusal would end the whole test program.
    parsed_opt p{"bs_count=4096", "diff_max_count=8192", "bad_skip_sectors=1", "retry_open=0", "cool_down=1-1",
                 "bad_retry_count=0", "retry_delay_seconds=0", "retry_timeout_minutes=0"};
    EXPECT_EQ(p.o.bs_count, 4096);
    EXPECT_EQ(p.o.diff_max_count, 8192);
    EXPECT_EQ(p.o.bad_skip_sectors, 1);
    EXPECT_EQ(p.o.cool_work_ms, 60000);
}

// A word is refused by the operands whose list does not hold it, with the
// crit line and status 1.
TEST(ZvddOperandsDeathTest, WordOfAnotherFamilyIsRefused)
{
    // Each word here is valid under some other key: seek_bytes under oflag, skip_bytes and vss
    // under iflag, sync under conv, direct and file under both iflag and oflag. The test would
    // prove little with words unknown everywhere.
    for (const char *op : {"iflag=seek_bytes", "oflag=skip_bytes", "oflag=vss", "conv=direct", "status=sync",
                           "conv=file"}) {
        SCOPED_TRACE(op);
        // Splits at the first '=': "iflag=seek_bytes" gives the word "seek_bytes" and the key
        // "iflag", which the message names separately, unlike the refusals of bad values.
        std::string word = strchr(op, '=') + 1;
        std::string key(op, strchr(op, '=') - op);
        EXPECT_EXIT(parsed_opt{op}, testing::ExitedWithCode(1),
                    "invalid arg \\[" + word + "\\] in \\[" + key + "\\]");
    }
}

}  // namespace
