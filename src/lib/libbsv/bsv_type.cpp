// Record types and id tables.
#include "libbsv/bsv_type.h"

#include <cstring>

#include "libbsv/bsv_tag.h"
#include "roreri/env/pl_idtab.h"
#include "roreri/string/str_atoi.h"

namespace {

// Types that share a layout, such as 1 and 2, differ only in the byte order handed to the
// descriptor.
struct type_row {
    int type;
    const char *layout;
    int big_endian;
};

constexpr type_row k_types[] = {
    {BSV_TYPE_LOG, BSV_LAYOUT_LOG, 0},       {BSV_TYPE_LOG_BE, BSV_LAYOUT_LOG, 1},
    {BSV_TYPE_LOG3, BSV_LAYOUT_LOG3, 0},     {BSV_TYPE_ORIGIN, BSV_LAYOUT_ORIGIN, 0},
    {BSV_TYPE_ORIGIN_BE, BSV_LAYOUT_ORIGIN, 1},
};

// Constant tables, sorted by id.
constexpr pl_idtab k_apps[] = {
    {1, "zvsd"},   {2, "zvcli"},  {3, "zvsync"}, {4, "zvhash"}, {5, "zvwipe"}, {6, "zvimg"},
    {7, "zvmount"}, {8, "zvcat"}, {9, "zvmon"},  {10, "zvlog"}, {11, "zvdd"},
};
constexpr pl_idtab k_oses[] = {{1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"}};
constexpr pl_idtab k_archs[] = {{1, "x86"},  {2, "x64"},          {10, "arm64"},      {12, "armv4tl"},
                                {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"}};

// N is deduced from the array, so the search length follows the table when rows are added. A NULL
// id is looked up as 0, which no table holds.
template <size_t N>
const char *name_of(const char *id, const pl_idtab (&table)[N])
{
    return static_cast<const char *>(pl_idtab_get_sorted(str_atoi(id != nullptr ? id : "0"), table, N));
}

} // namespace

const char *bsv_type_layout(int type)
{
    for (const type_row &r : k_types)
        if (r.type == type)
            return r.layout;
    return nullptr;
}

// The descriptor keeps the layout pointer, which stays valid because the rows point to string
// literals. The caller releases the descriptor with bsv_value_exit.
bsv_value *bsv_type_open_value(int type)
{
    for (const type_row &r : k_types)
        if (r.type == type)
            return bsv_value_init(r.layout, r.big_endian);
    BSV_ERR("type=%d error: not found\n", type);
    return nullptr;
}

// The 0 for an unlisted type equals the little-endian answer, so a caller cannot tell the two
// apart by the result.
int bsv_type_get_os_endian(int type)
{
    switch (type) {
    case BSV_TYPE_LOG:
    case BSV_TYPE_LOG3:
        return 0;
    case BSV_TYPE_LOG_BE:
        return 1;
    default:
        BSV_ERR("type=%d error: not found\n", type);
        return 0;
    }
}

int bsv_app_id(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return 0;
    const int id = pl_idtab_find_name(name, k_apps, static_cast<int>(sizeof(k_apps) / sizeof(k_apps[0])));
    // A negative result means no match and becomes 0, an id no row uses. For "zvdd" the result is
    // 11, which bsv_net_pack stores in bytes 36 and 37.
    return id < 0 ? 0 : id;
}

const char *bsv_app_name(const char *id)
{
    return name_of(id, k_apps);
}

const char *bsv_os_name(const char *id)
{
    return name_of(id, k_oses);
}

const char *bsv_arch_name(const char *id)
{
    return name_of(id, k_archs);
}
