// Command lines: splitting into an argument vector, joining one back, the
// first word; and the small validity checks of user input.
#pragma once

#include <cstddef>

// Size of the message buffer of str_check_input.
#define STR_CHECK_MSG_SIZE 4096

// Flags of str_check_input.
#define STR_CHECK_NOT_EMPTY 0x01u  // "Can't be empty"
#define STR_CHECK_NAME 0x02u       // none of ;/\"'?:@# and blank
#define STR_CHECK_KEY 0x04u        // none of &=
#define STR_CHECK_VAL 0x08u        // no &
#define STR_CHECK_BRACKET 0x10u    // no [ or ]

// Ends the first word in place: after the closing quote of a quoted first
// word, or at the first blank.  Returns the position of the new NUL, or
// NULL when there is no closing quote, nothing follows it, or there is no
// blank.
char *str_cmdline_cut_first(char *line);
// The text before the first blank (at most size - 1 bytes) into buf.
char *str_cmdline_get_first(const char *line, char *buf, size_t size);
// prog followed by line from its first blank on, into buf.
char *str_cmdline_set_first(const char *line, const char *prog, char *buf, size_t size);
// The arguments joined, each followed by a blank, those with a blank in
// double quotes.  0, or -1 with out empty when the line does not fit.
int str_argv_join(int argc, char *const *argv, char *out, size_t size);
// Splits a command line.  Without argv and storage it only counts: *count
// (the final NULL entry included) and *size (bytes of text storage).  With
// them it fills argv[0..count-1] (the last one NULL) and the storage.  0.
int str_cmdline_to_argv(const char *line, char **argv, char *storage, int *count, size_t *size);

// 1 when the text holds only the digits 0 to 9 (an empty text too).
int str_is_digits(const char *text);
// 1 when the text holds two or more ':'.
int str_has_multi_colon(const char *text);
// 1 when the name is NULL or holds none of ;/\"'?:@# and blank.
int str_name_is_valid(const char *name);
// 1 when the key holds none of ;/\"'?:@# blank & and =.
int str_key_is_valid(const char *key);
// 1 when the value holds no '&'.
int str_val_is_valid(const char *value);
// 1 when the text passes the checks of flags; else 0 with the reason in msg
// (STR_CHECK_MSG_SIZE bytes).
int str_check_input(const char *text, unsigned flags, char *msg);
