#include "libblock/block/bd_keys.h"

void bd_keys_strip(char *path, uint32_t places)
{
    for (const bd_key &k : k_bd_keys)
        if (k.places & places) url_del_query(path, k.name);  // every item of the key
}
