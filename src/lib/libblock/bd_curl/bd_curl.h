// The "curl" driver: a resource named by an http, https, ftp, ftps, scp or
// sftp URL, read-only, one ranged transfer per read.
#pragma once

#include <cstddef>
#include <cstdint>

struct bd_drv;

extern const bd_drv bdrv_curl_drv;
int bdrv_curl_exit();
// The protocol bit of a URL prefix (case-insensitive): http 1, https 2,
// ftp 4, ftps 8, scp 16, sftp 32; -1 for anything else.
int curl_url_proto(const char *url);
// One verbose line of the transfer library as it may be logged: the values
// of Authorization, Proxy-Authorization and Cookie headers and the argument
// of an FTP PASS command replaced by "_".
void curl_mask_line(const char *line, size_t len, char *out, size_t size);

// What the header lines of one HTTP answer say about its body.  Everything
// here comes from the peer: it is checked before a byte of the body is
// taken.
struct curl_answer_head {
    long code;               // status of the last status line; 0 before one
    int64_t length;          // Content-Length; -1 when not given
    int range;               // Content-Range: 0 none, 1 "bytes A-B/T", 2 "bytes */T", -1 unreadable
    uint64_t range_first;    // with range 1
    uint64_t range_last;
    int64_t range_total;     // with range 1 or 2; -1 for "*"
    int multipart;           // Content-Type multipart/*
    char encoding[32];       // a Content-Encoding other than identity (its printable characters), or ""
    int conflict;            // a Content-Length that is no number, or Content-Length or
                             // Content-Range given twice with other values
    int ended;               // the blank line after the fields was seen
};

// Back to "no answer yet".
void curl_head_reset(curl_answer_head *h);
// Takes one header line as the transfer library hands it over (with or
// without its CR LF).  A status line starts a new answer (redirects,
// interim answers and proxy answers each have their own): result 1, else 0.
// Lines after the blank line (trailers) are not taken.
int curl_head_line(curl_answer_head *h, const char *line, size_t len);
// A Content-Range value: 1 for "bytes A-B/T" or "bytes A-B/*" (total -1),
// 2 for "bytes */T" (first and last 0), -1 for anything else (also A > B,
// B >= T, or a number above 2^63-1).
int curl_parse_content_range(const char *value, size_t len, uint64_t *first, uint64_t *last, int64_t *total);
// The verdict on an answer to "Range: bytes=first-last" of a resource whose
// size was found at open: 0 to take its body, -1 with the reason in why.
// A 200 is only taken when whole_ok (the request was the whole resource).
// A 206 must name the range asked, or the range clipped at the end of the
// resource with the size as its total, and agree with its Content-Length.
// Multipart answers and answers with a Content-Encoding (other than
// identity) are never taken.
int curl_check_range(const curl_answer_head *h, uint64_t first, uint64_t last, uint64_t size, int whole_ok,
                     char *why, size_t why_size);
// The length given by an answer to the un-ranged length request: a 206
// gives its Content-Range total (and must agree with its Content-Length),
// any other answer its Content-Length.  The length, -1 when the answer gives
// none, or -2 with the reason in why when it contradicts itself.
int64_t curl_check_probe(const curl_answer_head *h, char *why, size_t why_size);
