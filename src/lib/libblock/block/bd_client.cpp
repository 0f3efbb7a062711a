// The client settings as the block layer sees them: configuration
// directory, path resolution and default network time-outs.
#include "libblock/block/bd_imp.h"
#include "roreri/string/str_safe.h"
#include "roreri/string/str_url.h"

void bd_client_find_path()
{
    // BD_CLIENT_PENDING: conf_client_find_path() once the client settings are in.
}

int bd_resolve_path(const char *path, char *out, pl_err *errp)
{
    // BD_CLIENT_PENDING: conf_client_resolve_path(path, out, errp).
    if (!path || str_safecopy(out, BD_PATH_SIZE, path) != 0) {
        ERRP_SET(errp, -2, "Invalid parameter.");
        return -1;
    }
    url_normalize(out);
    return 0;
}

void bd_client_set_url_timeouts(char *url)
{
    // BD_CLIENT_PENDING: conf_client_set_url_timeouts(url).
    bd_set_default_timeouts(url);
}

void bd_set_default_timeouts(char *url)
{
    url_set_query_int(url, "connect_timeout", 6, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "read_timeout", 15, URL_QUERY_SET_NOT_EXIST);
    url_set_query_int(url, "write_timeout", 8, URL_QUERY_SET_NOT_EXIST);
}
