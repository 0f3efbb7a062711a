// Client settings shared by the client tools: the configuration directory
// and its "zv_client.ini", the proxy file and cache directory published in
// the environment (ZV_PROXY_FILE, ZV_CACHE), the default network time-outs
// added to every network path, "///<session>/<path>" names resolved into
// URLs, and editing of the sessions stored in the file.
//
// The directory comes from ZV_ENV_CONF_DIR (when set and non-empty), else the
// working directory, else the program's directory.  Every function other than
// the directory set-up opens the file, does its work and closes it.  The
// process-wide paths are read without a lock: set them up before other
// threads open paths.
#pragma once

#include <cstddef>
#include <cstdint>

struct pl_err;
struct conf_ctx;

// Kinds of session (conf_client_info.prot).
#define CONF_CLIENT_PROT_LOC 2  // local files
#define CONF_CLIENT_PROT_NET 3  // a network channel "net://<name>"
#define CONF_CLIENT_PROT_ZVP 4  // the remote file service

// File names in the configuration directory.
#define CONF_CLIENT_INI_NAME "zv_client.ini"
#define CONF_CLIENT_PROXY_NAME "zv_proxy.ini"

// Size of the process-wide path texts.
#define CONF_CLIENT_PATH_SIZE 4096

// One stored session (section "session/<name>").  Texts longer than their
// field are refused by the strict copy (the field stays empty).
struct conf_client_info {
    int prot;            // CONF_CLIENT_PROT_*
    char name[256];
    uint8_t use_ssl;     // non-zero: TLS scheme
    char ip[256];        // ':' of an IPv6 address stored as '_'
    char port[32];       // number, or "ZVP_DEF_PORT" / "ZVPS_DEF_PORT"
    char user[256];
    char pwd[256];
    char bs[8];
    char fmod[4];
    char dmod[4];
    char proxy[256];     // section name in the proxy file
};

// Directory set-up.
// Finds the configuration directory once per process: 0, or -1 (paths
// cleared) when no candidate holds the client file.
int conf_client_find_path();
// Takes dir when it holds "zv_client.ini": sets the proxy-file path and
// ZV_PROXY_FILE, and ZV_CACHE for a non-empty cache_dir.  0 or -1 (nothing
// changed).
int conf_client_try_dir(const char *dir);
// Sets the directory explicitly (ZV_ENV_CONF_DIR wins when set and
// non-empty); may be called again.  0.
int zv_conf_set_path(const char *path);
// The process-wide paths ("" until a directory is settled).
const char *conf_client_get_ini_path();
const char *conf_client_get_proxy_path();

// Section [conf].
// out (size bytes) = the value of name, in unix path form; "cache_dir" is
// ZV_CACHE when that is set.  0.
int conf_client_get_str(const char *name, char *out, size_t size);
// connect_timeout (6), read_timeout (15), write_timeout (8); 0 for any other
// name.
int conf_client_get_int(const char *name);
// Write one value and save the file: 0, or -1 when the file cannot be opened
// or saved.  Setting "cache_dir" sets ZV_CACHE first.
int zv_conf_set_int(const char *name, int value);
int zv_conf_set_str(const char *name, const char *text);
// Adds connect_timeout, read_timeout and write_timeout to the query of the
// URL in url (URL_BUF_SIZE bytes) where the key is absent.  0.
int conf_client_set_url_timeouts(char *url);

// Saves cf to its file path and keeps that file at mode 0600 (it holds
// passwords): 0, or -1 when the save fails.
int conf_client_save_private(conf_ctx *cf, const char *path);

// The trusted CA certificates of TLS connections (a file or a directory),
// from the first of: the environment variable ZV_CA_FILE, the [conf] key
// "ca_file", the system bundle CONF_CLIENT_CA_BUNDLE.  0, or -1 (out empty)
// when the path does not fit.
#define CONF_CLIENT_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
int conf_client_get_ca_path(char *out, size_t size);

// Resolving.
// out (URL_BUF_SIZE bytes): a "///<session>/<path>" text as the session's
// URL with the path and query of the rest (a local session gives the plain
// path); any other text unchanged; both normalised.  0, or -1 with errp.
int conf_client_resolve_path(const char *path, char *out, pl_err *errp);
// The same on buf (URL_BUF_SIZE bytes); buf is unchanged on failure.
int conf_client_resolve_inplace(char *buf, pl_err *errp);

// Sessions.
// Reads session name into rec: 0, or -1 with errp ("conf_load [%s] failed",
// "'%s' does not exist", "Failed to get ip", "Unsupported protocol [%s]").
int conf_client_get_info(const char *name, conf_client_info *rec, pl_err *errp);
// The URL of a record into out (size bytes): 0, or -1 with out unchanged for
// an unknown prot or a user or password that cannot stand in a URL.
int conf_client_info_to_url(const conf_client_info *rec, char *out, size_t size);
// The URL of session name into out (URL_BUF_SIZE bytes): 0 or -1 with errp.
int conf_client_session_url(const char *name, char *out, pl_err *errp);
// As conf_client_session_url; an empty name gives an empty out and 0.
int conf_client_name_to_url(const char *name, char *out, pl_err *errp);
// 1 when a user or password holds a character that would change where a URL
// built from them leads, else 0.
int conf_client_cred_is_bad(const char *user, const char *pwd);

// Editing (each saves the file, which is kept at mode 0600).
// Writes a zvp or net record; 0, or -1 when the file cannot be opened or
// saved.
int conf_client_set_info(const conf_client_info *rec);
// 1 when session name exists, 0 when not, -1 when the file cannot be opened.
int conf_client_is_exist(const char *name);
int conf_client_del(const char *name);
// Renames a session (an existing target is left alone).
int conf_client_copy_move(const char *old_name, const char *new_name);
// Called for each readable session (except "network" and
// "_Quick_Connection") with the name and its prot.
typedef void (*conf_client_walk_fn)(void *arg, const char *name, int prot);
// Makes sure [session/localhost] (loc) and [session/network] (net) exist,
// saves, then walks the sessions: 0, or -1 when the file cannot be opened.
int conf_walk_item(conf_client_walk_fn fn, void *arg);
