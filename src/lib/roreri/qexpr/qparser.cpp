// Rule text parser: a character state machine.
#include "roreri/qexpr/qparser.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "roreri/env/os_malloc.h"
#include "roreri/os/os_file3.h"
#include "roreri/os/pal_log.h"
#include "roreri/qexpr/qexpr.h"
#include "roreri/string/str_buf.h"
#include "roreri/string/str_escape.h"
#include "roreri/string/str_escape2.h"
#include "roreri/string/str_safe.h"

namespace {

// Parser states.
enum {
    ST_BETWEEN = 0,  // between rules
    ST_MARK = 1,     // after "!" or "@"
    ST_COMMENT = 2,  // after "#"
    ST_BLOCK = 3,    // in a single-quoted block comment
    ST_TILDE = 4,    // after "~"
    ST_NAME = 5,
    ST_AFTER_NAME = 6,
    ST_OP = 7,
    ST_BEFORE_VALUE = 8,
    ST_VALUE = 9,
    ST_AFTER_VALUE = 10,
};

enum { Q_NONE = 0, Q_DOUBLE = 1, Q_SINGLE = 2 };

// The record of the rule being read, cleared at the start of every rule.
struct qparser_rule {
    uint8_t enabled;
    char name[QPARSER_NAME_SIZE];
    char op[QPARSER_OP_SIZE];
    // The value as read: an escape pair counts as one character, so the
    // text read may hold up to twice the characters of a value.
    char value[2 * QPARSER_VALUE_SIZE];
    int value_chars;  // characters of the value, escape pairs counted once
    bool escaping;    // the last character read opened an escape pair
    int quote;
    int kind;
    int line;
    int position;
};

bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_name_chr(int c) { return is_letter(c) || is_digit(c) || (c != '\0' && strchr(".@_-", c) != nullptr); }
bool is_op_chr(int c) { return c != '\0' && strchr("=!<>", c) != nullptr; }

// Appends c to a field of size bytes: false when it does not fit.
bool field_add(char *field, size_t size, char c)
{
    size_t n = strlen(field);
    if (n + 1 >= size)
        return false;
    field[n] = c;
    field[n + 1] = '\0';
    return true;
}

struct parser {
    qparser_rule_fn fn;
    void *user;
    char *errbuf;
    char spare[QPARSER_ERRBUF_SIZE]; // when the caller gives no buffer
    int state = ST_BETWEEN;
    int line = 1;
    int col = 0;
    qparser_rule r;

    [[gnu::format(printf, 2, 3)]] int error(const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        str_vsprintf_s2(errbuf, QPARSER_ERRBUF_SIZE, fmt, ap);
        va_end(ap);
        return -1;
    }

    // Errors A to C6: line, column, the character and its code.
    int chr_error(int c, const char *what)
    {
        return error("%d:%d [%c-0x%2x] %s", line, col, c, (unsigned)(unsigned char)c, what);
    }

    void start_rule(int pos)
    {
        memset(&r, 0, sizeof(r));
        r.enabled = 1;
        r.line = line;
        r.position = pos;
    }

    int add_name(char c)
    {
        if (!field_add(r.name, sizeof(r.name), c))
            return error("%d:%d name too long", line, col);
        return 0;
    }

    // A backslash and the character after it are one character of the
    // value: escaped text (as the normaliser writes it) reads back whenever
    // its value fits.
    int add_value(char c)
    {
        if (r.escaping) {
            r.escaping = false;
        } else {
            if (r.value_chars + 1 >= QPARSER_VALUE_SIZE)
                return error("%d:%d value too long", line, col);
            r.value_chars++;
            r.escaping = c == '\\';
        }
        if (!field_add(r.value, sizeof(r.value), c))
            return error("%d:%d value too long", line, col);
        return 0;
    }

    // An operator that outgrows its field is emptied (and so unsupported).
    void add_op(char c)
    {
        if (!field_add(r.op, sizeof(r.op), c))
            r.op[0] = '\0';
    }

    int complete();
    int step(int c, int pos);
};

int parser::complete()
{
    int opcode = 0;
    if (r.kind != QEXPR_KIND_CMD) {
        opcode = qexpr_opcode_by_name(r.op);
        if (opcode < 0)
            return error("%d:0 opcode=[%s] Unsupported", r.line, r.op);
    }
    int expand = r.kind != QEXPR_KIND_CMD && r.quote != Q_SINGLE;
    size_t n = 0;
    char *plain = str_unescape_cstr_alloc(r.value, &n);
    if (plain == nullptr || plain[0] == '\0') {
        // Nothing left (as "\0" gives): the value stays as read.
        PAL_DBG("avg2=%s escape fail\n", r.value);
        os_free(plain);
        if (strlen(r.value) >= QPARSER_VALUE_SIZE)
            return error("%d:0 value too long", r.line);
    } else {
        // The decoded text is never longer than the text read.
        str_safecopy_trunc(r.value, sizeof(r.value), plain);
        os_free(plain);
    }
    if (fn == nullptr)
        return 0;
    int rc = fn(user, r.enabled, r.name, opcode, r.value, expand, r.kind);
    if (rc == -2)
        error("var [%s] does not exist", r.name);
    else if (rc < 0)
        error("expr malloc failed");
    return rc < 0 ? rc : 0;
}

// One character; 0 to go on, negative to stop.
int parser::step(int c, int pos)
{
    col++;
    switch (state) {
    case ST_BETWEEN:
        if (c == ' ' || c == '\t' || c == '\r')
            return 0;
        if (c == '\n') {
            line++;
            col = 0;
            return 0;
        }
        if (c == '#') {
            state = ST_COMMENT;
            return 0;
        }
        if (c == '\'') {
            state = ST_BLOCK;
            return 0;
        }
        start_rule(pos);
        if (c == '!' || c == '@') {
            r.kind = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
            state = ST_MARK;
            return 0;
        }
        if (c == '~') {
            r.enabled = 0;
            state = ST_TILDE;
            return 0;
        }
        if (is_letter(c) || c == '_') {
            state = ST_NAME;
            return add_name((char)c);
        }
        return chr_error(c, "error: Var must start with letter or underscore");
    case ST_MARK:
        if (c == ' ' || c == '\t')
            return 0;
        if (is_letter(c) || c == '_') {
            state = ST_NAME;
            return add_name((char)c);
        }
        return chr_error(c, "error: Var must start with letter or underscore");
    case ST_COMMENT:
        if (c == '\n') {
            line++;
            col = 0;
            state = ST_BETWEEN;
        } else if (c == ';') {
            state = ST_BETWEEN;
        }
        return 0;
    case ST_BLOCK:
        if (c == '\n') {
            line++;
            col = 0;
        } else if (c == '\'') {
            state = ST_BETWEEN;
        }
        return 0;
    case ST_TILDE:
        if (c == ' ' || c == '\t')
            return 0;
        if (c == '!' || c == '@') {
            r.kind = c == '!' ? QEXPR_KIND_NOT : QEXPR_KIND_CMD;
            state = ST_MARK;
            return 0;
        }
        if (is_letter(c) || c == '_') {
            r.kind = QEXPR_KIND_RULE;
            state = ST_NAME;
            return add_name((char)c);
        }
        return chr_error(c, "error:  ban_cmd character cannot appear");
    case ST_NAME:
        if (c == '\r')
            return 0;
        if (is_name_chr(c))
            return add_name((char)c);
        if (c == ' ') {
            state = r.kind == QEXPR_KIND_CMD ? ST_BEFORE_VALUE : ST_AFTER_NAME;
            return 0;
        }
        if (is_op_chr(c)) {
            r.op[0] = (char)c;
            state = ST_OP;
            return 0;
        }
        return chr_error(c, "syntax error=2");
    case ST_AFTER_NAME:
        if (c == ' ' || c == '\t')
            return 0;
        if (is_op_chr(c) || is_letter(c)) {
            r.op[0] = (char)c;
            state = ST_OP;
            return 0;
        }
        return chr_error(c, "syntax error=3");
    case ST_OP:
        if (c == ' ' || c == '\t') {
            state = ST_BEFORE_VALUE;
            return 0;
        }
        if (is_op_chr(c)) {
            add_op((char)c);
            return 0;
        }
        if (is_letter(c) || is_digit(c)) {
            if (r.op[0] == '=' || r.op[0] == '<' || r.op[0] == '>') {
                state = ST_VALUE;
                return add_value((char)c);
            }
            add_op((char)c);
            return 0;
        }
        return chr_error(c, "syntax error=4");
    case ST_BEFORE_VALUE:
        if ((c == ' ' || c == '\t') && r.quote != Q_DOUBLE)
            return 0;
        // Once a quote is open, the other quote character is part of the
        // value (a second one of its own kind changes nothing: a value is
        // never empty).
        if (c == '"' && r.quote != Q_SINGLE) {
            r.quote = Q_DOUBLE;
            return 0;
        }
        if (c == '\'' && r.quote != Q_DOUBLE) {
            r.quote = Q_SINGLE;
            return 0;
        }
        if (c == '\r' || c == '\n')
            return chr_error(c, "syntax error=5");
        state = ST_VALUE;
        return add_value((char)c);
    case ST_VALUE:
        if (r.quote != Q_NONE) {
            // A quote after a backslash is part of the value.
            if (c == (r.quote == Q_DOUBLE ? '"' : '\'') && !r.escaping) {
                state = ST_AFTER_VALUE;
                return complete();
            }
            return add_value((char)c);
        }
        if (c == '\t' || c == '\r' || c == ' ') {
            state = ST_AFTER_VALUE;
            return complete();
        }
        if (c == ';') {
            state = ST_BETWEEN;
            return complete();
        }
        if (c == '\n') {
            line++;
            col = 0;
            state = ST_BETWEEN;
            return complete();
        }
        if (c == '#') {
            state = ST_COMMENT;
            return complete();
        }
        return add_value((char)c);
    case ST_AFTER_VALUE:
        if (c == ' ' || c == '\t' || c == '\r')
            return 0;
        if (c == ';') {
            state = ST_BETWEEN;
            return 0;
        }
        if (c == '\n') {
            line++;
            col = 0;
            state = ST_BETWEEN;
            return 0;
        }
        if (c == '#') {
            state = ST_COMMENT;
            return 0;
        }
        return chr_error(c, "syntax error=6");
    }
    return error("%d:%d bad state %d", line, col, state);
}

// Normaliser callback: user is the str_buf.
int dump_rule(void *user, int enabled, const char *name, int opcode, const char *value, int, int kind)
{
    const char *op = kind == QEXPR_KIND_CMD ? "" : qexpr_opcode_name(opcode);
    return qparser_format_rule(static_cast<str_buf *>(user), enabled, name, op, value, kind, '"') < 0 ? -1 : 0;
}

} // namespace

int qparser_parse(const char *text, qparser_rule_fn fn, void *user, char *errbuf)
{
    parser p;
    p.fn = fn;
    p.user = user;
    p.errbuf = errbuf != nullptr ? errbuf : p.spare;
    p.errbuf[0] = '\0';
    memset(&p.r, 0, sizeof(p.r));
    if (text == nullptr)
        return 0;
    for (int pos = 0; text[pos] != '\0'; pos++) {
        int rc = p.step((unsigned char)text[pos], pos);
        if (rc < 0)
            return rc;
    }
    switch (p.state) {
    case ST_VALUE:
        return p.complete();
    case ST_BETWEEN:
    case ST_COMMENT:
    case ST_AFTER_VALUE:
        return 0;
    default:
        return p.error("%d:0 mode=%d Incomplete expression error", p.line, p.state);
    }
}

int qparser_check(const char *text, char *errbuf) { return qparser_parse(text, nullptr, nullptr, errbuf); }

char *qparser_normalize(const char *text, char *errbuf)
{
    str_buf *out = str_buf_new();
    if (out == nullptr) {
        if (errbuf != nullptr)
            str_safecopy(errbuf, QPARSER_ERRBUF_SIZE, "expr malloc failed");
        return nullptr;
    }
    if (qparser_parse(text, dump_rule, out, errbuf) < 0) {
        str_buf_free(out);
        return nullptr;
    }
    return str_buf_detach_str(out);
}

namespace {

char *read_rules_file(const char *path, char *errbuf)
{
    char *text = path != nullptr ? os_cat_text(path) : nullptr;
    if (text == nullptr && errbuf != nullptr)
        str_safecopy(errbuf, QPARSER_ERRBUF_SIZE, "file open failed");
    return text;
}

} // namespace

int qparser_check_file(const char *path, char *errbuf)
{
    char *text = read_rules_file(path, errbuf);
    if (text == nullptr)
        return -1;
    int rc = qparser_check(text, errbuf);
    os_free(text);
    return rc;
}

char *qparser_normalize_file(const char *path, char *errbuf)
{
    char *text = read_rules_file(path, errbuf);
    if (text == nullptr)
        return nullptr;
    char *r = qparser_normalize(text, errbuf);
    os_free(text);
    return r;
}

namespace {

// text with a backslash before every quote character q.
std::string quote_escaped(const char *text, char q)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == q)
            out += '\\';
        out += *p;
    }
    return out;
}

} // namespace

int qparser_format_rule(str_buf *out, int enabled, const char *name, const char *op_name, const char *value,
                        int kind, char cmd_quote)
{
    const char *prefix = enabled ? "" : "~ ";
    // A value that holds a blank is quoted; so is one with ';' or '#', which
    // would otherwise end it when the line is read back, an empty one and one
    // that starts with a quote.  Inside the quotes the quote character is
    // escaped.
    bool blank = strpbrk(value, " ;#") != nullptr || value[0] == '\0' || value[0] == '"' || value[0] == '\'';
    // Control characters are escaped in every form: a raw line end would
    // split the rule (and right after an opening quote it is a syntax
    // error), and reading the value back decodes the escapes.
    char *esc = str_escape_tab_alloc(value);
    if (esc == nullptr)
        return -1;
    int rc;
    if (kind == QEXPR_KIND_CMD && blank)
        rc = str_buf_printf(out, "%s@ %s %c%s%c\n", prefix, name, cmd_quote, quote_escaped(esc, cmd_quote).c_str(),
                            cmd_quote);
    else if (kind == QEXPR_KIND_CMD)
        rc = str_buf_printf(out, "%s@ %s %s\n", prefix, name, esc);
    else if (blank)
        rc = str_buf_printf(out, "%s%s %s %s \"%s\"\n", prefix, kind == QEXPR_KIND_NOT ? "!" : "", name,
                            op_name != nullptr ? op_name : "", quote_escaped(esc, '"').c_str());
    else
        rc = str_buf_printf(out, "%s%s %s %s %s\n", prefix, kind == QEXPR_KIND_NOT ? "!" : "", name,
                            op_name != nullptr ? op_name : "", esc);
    os_free(esc);
    return rc < 0 ? -1 : 0;
}
