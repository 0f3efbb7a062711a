// Rule text parser: reads filter rules one character at a time, reports the
// first error with its line and column, and hands each complete rule to a
// callback.
//
// Syntax, one rule per line or separated by ';':
//   [~][!|@] name operator value
// "~" disables a rule, "!" negates it, "@" makes it a command ("@ include
// path", "@ rule_mode and").  Names are letters, digits and ".@_-" and start
// with a letter or '_'.  Operators are those of the filter (==, <=, find,
// glob, match ...); one that begins with '=', '<' or '>' may touch its value.
// A value ends at a blank, ';', '#' or a line end, or is quoted: "..." keeps
// its blanks and is expanded (${name}), '...' is taken as it is.  Backslash
// escapes are decoded.  '#' starts a comment to the line end or ';'; between
// rules a single quote starts a comment up to the next single quote.
#pragma once

#include <cstddef>

// Size of the caller's error buffer.
#define QPARSER_ERRBUF_SIZE 4096
// Characters (plus a terminator) of a rule's name and value.
#define QPARSER_NAME_SIZE 256
#define QPARSER_OP_SIZE 64
#define QPARSER_VALUE_SIZE 256

// Called for every complete rule: 0, or a negative result that ends the
// parse (-2: the name does not exist; others: no memory).  opcode is 0 for
// commands; expand is 1 for rules whose value was not single-quoted.
typedef int (*qparser_rule_fn)(void *user, int enabled, const char *name, int opcode, const char *value, int expand,
                               int kind);

// 0, -1 with errbuf filled, or the callback's negative result.  errbuf holds
// QPARSER_ERRBUF_SIZE bytes (NULL: errors are not described).
int qparser_parse(const char *text, qparser_rule_fn fn, void *user, char *errbuf);
// Syntax and operator names only.
int qparser_check(const char *text, char *errbuf);
// A new text (os_free) with every rule in canonical form, one per line; an
// empty text when there is no rule; NULL on an error.
char *qparser_normalize(const char *text, char *errbuf);
// The same for a whole file; one that cannot be read gives "file open
// failed" and -1 or NULL.
int qparser_check_file(const char *path, char *errbuf);
char *qparser_normalize_file(const char *path, char *errbuf);

struct str_buf;
// Appends one rule in canonical form: "~ " for a disabled rule, then
// "@ name value" for a command or "[!]name op value" for a rule.  Values are
// written with backslash escapes; a value with a blank, ';' or '#' is enclosed in
// cmd_quote (commands, the value as it is) or double quotes (rules).
int qparser_format_rule(str_buf *out, int enabled, const char *name, const char *op_name, const char *value,
                        int kind, char cmd_quote);
