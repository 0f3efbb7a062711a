// The "curl" driver: a resource named by an http, https, ftp, ftps, scp or
// sftp URL, read-only, one ranged transfer per read.
#pragma once

#include <cstddef>

struct bd_drv;

bd_drv *bdrv_curl_init();
int bdrv_curl_exit();
// The protocol bit of a URL prefix (case-insensitive): http 1, https 2,
// ftp 4, ftps 8, scp 16, sftp 32; -1 for anything else.
int curl_url_proto(const char *url);
// One verbose line of the transfer library as it may be logged: the values
// of Authorization, Proxy-Authorization and Cookie headers and the argument
// of an FTP PASS command replaced by "_".
void curl_mask_line(const char *line, size_t len, char *out, size_t size);
