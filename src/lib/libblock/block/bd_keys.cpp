#include "libblock/block/bd_keys.h"

void bd_keys_strip(char *path, uint32_t places, bool every_item)
{
    for (const bd_key &k : k_bd_keys) {
        if (!(k.places & places)) continue;
        if (!every_item) {
            url_del_query(path, k.name);
            continue;
        }
        while (url_query_exists(path, k.name) && url_del_query(path, k.name) == 0) {
        }
    }
}
