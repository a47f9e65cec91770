// The remote-execution client: runs commands inside a running instance
// through its TCP shell or its named pipe and prints the replies.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libdbg/dbgsh.h"
#include "liblog/log2.h"
#include "libnet/net_open.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_pipe.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"
#include "libpal/tframe/app_frame.h"
#include "libsh/le.h"
#include "libsh/libsh.h"

namespace {

// Turns a pipe name, a port or a URL into an open connection and then exchanges one command for
// one reply at a time over it. The local entry builds a URL, the URL entry fills a dbgcli record
// and opens the transport, and both transports end in debug_shell_exec_loop, which does all the
// sending and reading through a net record. The dbgcli record carries the commands, the callbacks
// and the optional result buffer along this path. Commands travel with their zero byte, and this
// size bounds both a command and a reply.
constexpr int kCliBufSize = 16384;
constexpr int kDefaultReplyTimeout = 60000;

// Returns the number of bytes read, with the newline still in the buffer, or -1 at the end of
// input or on a read error. An empty line therefore gives 1 and does not end the session; the loop
// trims the newline later.
int default_read(char* buf, int size) {
    if (std::fgets(buf, size, stdin) == nullptr) return -1;
    return static_cast<int>(std::strlen(buf));
}

// Adds the newline itself, because the loop has already taken one trailing newline off the reply:
// "ok\n" arrives here as "ok" and is printed as one line.
void default_out(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
}

// The password sent first over TCP; set at start from the configuration.
std::string g_passwd;

// Sends the password and waits for the server's end-of-output marker.
// false (the server's refusal shown) when it did not come.
bool send_passwd(net* nc, dbgcli* cli) {
    int len = static_cast<int>(g_passwd.size()) + 1;  // with its zero byte
    if (net_write(nc, g_passwd.c_str(), len) != len) return false;
    std::vector<char> reply(kCliBufSize);
    int r = net_getz(nc, reply.data(), kCliBufSize);
    if (r == 1 && reply[0] == '\0') return true;
    if (reply[0] != '\0') (cli->out_fn != nullptr ? cli->out_fn : default_out)(reply.data());
    ZL_LOG(LOG2_ERR, "dbg", "error: the shell did not take the password\n");
    return false;
}

// Resets the whole record before filling it, so nothing set in it earlier survives. Only the
// pointers to the commands and to the result buffer are stored; both must stay valid until the
// loop returns. The application name is cut to 126 bytes before the ">" is added.
void cli_fill(dbgcli* cli, const char* cmds, char* result, int result_size) {
    *cli = dbgcli{};
    if (g_app.app_name != nullptr)
        std::snprintf(cli->prompt, sizeof cli->prompt, "%.126s>", g_app.app_name);
    else
        str_lcpy(cli->prompt, ">", sizeof cli->prompt);
    // Null, or the text "sh", makes the loop read commands interactively instead of taking them
    // from here.
    cli->cmds = cmds;
    // Zero selects the default reply time-out of 60000 ms when the connection is set up.
    cli->timeout_ms = 0;
    cli->use_editor = 1;
    cli->read_fn = default_read;
    cli->out_fn = default_out;
    // A non-null result makes the loop store the first reply there instead of printing it, and
    // stop after it.
    cli->result = result;
    cli->result_size = result_size;
}

// Reads one interactive command into buf. false at the end of input.
bool read_interactive(dbgcli* cli, char* buf, int size) {
    if (cli->use_editor) {
        (void)libsh_init();  // completion from this process's own tables
        for (;;) {
            // Cleared before each call, so that an EAGAIN left over from earlier work cannot turn
            // the end of input into an endless retry. Null with EAGAIN asks again with the same
            // prompt; null with another value ends the session.
            errno = 0;
            if (le_readline(cli->prompt, buf, static_cast<size_t>(size)) != nullptr) return true;
            if (errno != EAGAIN) return false;
        }
    }
    std::fputs(cli->prompt, stdout);
    // The prompt has no newline, so on a line-buffered terminal it might not show before the read
    // blocks.
    std::fflush(stdout);
    int (*rd)(char*, int) = cli->read_fn != nullptr ? cli->read_fn : default_read;
    // Only a negative value means the end of input; 0 counts as an empty command.
    return rd(buf, size) >= 0;
}

}  // namespace

// Sends commands one by one and waits for the reply to each before taking the next. Once past the
// argument check it owns the connection: every way out of the loop leads to net_close, so a caller
// must not use nc for input or output afterwards. The state field is 1 while a command is fetched
// and sent, 2 while its reply is awaited and 0 at the end.
int debug_shell_exec_loop(net* nc, dbgcli* cli) {
    PL_ASSERT(nc != nullptr && cli != nullptr, -1);
    bool interactive = cli->cmds == nullptr || std::strcmp(cli->cmds, "sh") == 0;
    const char* next = interactive ? nullptr : cli->cmds;
    std::vector<char> cmd(kCliBufSize);
    std::vector<char> reply(kCliBufSize);
    // Keeps the value of the last read. It stays 0 when there was no command to send, as with an
    // empty command text.
    int status = 0;
    // Set here for both transports, because the pipe caller hands over a record whose time-out is
    // still 0.
    nc->timeout = cli->timeout_ms != 0 ? cli->timeout_ms : kDefaultReplyTimeout;
    for (;;) {
        cli->state = 1;
        std::fill(cmd.begin(), cmd.end(), '\0');
        if (interactive) {
            if (!read_interactive(cli, cmd.data(), kCliBufSize - 2)) break;
        } else {
            // the next ";"-separated field; none left: done
            if (*next == '\0') break;
            // Worked example: "a; b;" gives "a", then " b", which is trimmed to "b" below; the
            // pointer then stands on the final zero byte and the loop ends, so a trailing ";" adds
            // no command. "a;;b" does yield an empty command in the middle, sent as a single zero
            // byte. There is no quoting: a ";" inside quotes splits too.
            const char* semi = std::strchr(next, ';');
            size_t n = semi != nullptr ? static_cast<size_t>(semi - next) : std::strlen(next);
            // The field is not zero-terminated in the source, hence the explicit length. At most
            // 16381 characters are copied, which with the zero byte fills the 16382 bytes allowed;
            // a longer field is cut.
            std::snprintf(cmd.data(), kCliBufSize - 2, "%.*s", static_cast<int>(std::min<size_t>(n, 16381)), next);
            next += n;
            if (*next == ';') ++next;
        }
        // Must come before the comparison below, since a line read by default_read still ends in
        // its newline and would not equal "quit".
        str_trim(cmd.data());
        // Handled on this side and not sent to the instance. It applies to a command list as well:
        // in "a;q;b" the last command is never run.
        if (std::strcmp(cmd.data(), "quit") == 0 || std::strcmp(cmd.data(), "q") == 0) break;
        int len = static_cast<int>(std::strlen(cmd.data())) + 1;  // with its zero byte
        // A short write counts as a failure too, because the command would lack its closing zero
        // byte.
        if (net_write(nc, cmd.data(), len) != len) {
            ZL_LOG(LOG2_ERR, "dbg", "error: execution command failed\n");
            break;
        }
        cli->state = 2;
        // Cleared on every round so that a shorter reply is not followed by the remains of the one
        // before, since the length is taken with strlen below.
        std::fill(reply.begin(), reply.end(), '\0');
        int r;
        // The type test must come first: only for a pipe client does the handle hold an
        // os_name_pipe_cli pointer, and for a socket the cast would be meaningless. A wait that
        // returns 0 is treated like a read that timed out.
        if (nc->type == NET_PIPE_CLI_TYPE &&
            os_name_pipe_cli_wait_read(reinterpret_cast<os_name_pipe_cli*>(nc->handle), nc->timeout) == 0) {
            r = 0;  // a pipe read has no time-out of its own
        } else {
            r = net_getz(nc, reply.data(), kCliBufSize);
        }
        ZL_LOG(LOG2_VERB, "dbg", "ret=%d\n", r);
        status = r;
        // A negative value ends the session, whereas 0, the time-out below, gives up on this one
        // command and goes on to the next.
        if (r < 0) {
            ZL_LOG(LOG2_DBG, "dbg", "error: read command returns error\n");
            break;
        }
        if (r == 0) {
            ZL_LOG(LOG2_ERR, "dbg", "error: read command returns timeout\n");
            continue;
        }
        size_t rl = std::strlen(reply.data());
        // Removes one newline only, so blank lines at the end of a reply are otherwise kept.
        if (rl > 0 && reply[rl - 1] == '\n') reply[rl - 1] = '\0';
        // With a result buffer one reply is the whole job: for "a;b" the reply to "a" is stored
        // and "b" is never sent. A reply longer than the buffer is cut, and a size of 0 stores
        // nothing but still ends the loop.
        if (cli->result != nullptr) {
            if (cli->result_size > 0) str_lcpy(cli->result, reply.data(), static_cast<size_t>(cli->result_size));
            break;
        }
        (cli->out_fn != nullptr ? cli->out_fn : default_out)(reply.data());
        // Flushed after each reply so that output appears at once even when stdout is a pipe or a
        // file.
        std::fflush(stdout);
    }
    cli->state = 0;
    (void)net_close(nc);
    return status;
}

int debug_shell_connet_exec_cmd(const char* host, int port, dbgcli* cli) {
    PL_ASSERT(host != nullptr && cli != nullptr, -1);
    ZL_LOG(LOG2_VERB, "dbg", "ip=%s port=%d cmd=[%s]\n", host, port, cli->cmds != nullptr ? cli->cmds : "");
    sock_connect_opts opts{};
    opts.timeout = 2000;
    opts.buff_size = 40;
    verr_info err{};
    int64_t sock = sock_tcp_connect(host, port, &opts, &err);
    if (sock == 0) {
        ZL_LOG(LOG2_ERR, "dbg", "sock_connect %s:%u error: %s\n", host, static_cast<unsigned>(port),
               verr_info_str(&err));
        return -1;
    }
    net nc{};
    net_sock_attach(&nc, sock, cli->timeout_ms != 0 ? cli->timeout_ms : kDefaultReplyTimeout);
    if (!g_passwd.empty() && !send_passwd(&nc, cli)) {
        (void)net_close(&nc);
        return -1;
    }
    return debug_shell_exec_loop(&nc, cli);
}

void dbgcli_set_passwd(const char* passwd) {
    os_mem_wipe(g_passwd.data(), g_passwd.size());
    g_passwd = passwd != nullptr ? passwd : "";
}

// Picks the transport by the URL scheme, "tcp" or "pipe"; a null or unparsable URL, another scheme
// or a pipe that does not open gives -1. With a null result the replies are printed.
int dbgcli_exec_cmd(const char* url, const char* cmds, char* result, int result_size) {
    char buf[STR_URL_BUFF_SIZE];
    str_url u{};
    if (url == nullptr || str_url_parse(&u, buf, url) != 0) {
        ZL_LOG(LOG2_ERR, "dbg", "url_parse error\n");
        return -1;
    }
    dbgcli cli;
    cli_fill(&cli, cmds, result, result_size);
    if (std::strcmp(u.scheme, "tcp") == 0) return debug_shell_connet_exec_cmd(u.host, u.port, &cli);
    if (std::strcmp(u.scheme, "pipe") != 0) {
        ZL_LOG(LOG2_ERR, "dbg", "not supprot [%s]", u.scheme);
        return -1;
    }
    std::string name;
    // Drops every slash and backslash, not just the leading one: a path "/dbg" gives the pipe name
    // "dbg", and "/a/b" gives "ab".
    for (const char* p = u.path != nullptr ? u.path : ""; *p != '\0'; ++p)
        if (*p != '/' && *p != '\\') name += *p;
    ZL_LOG(LOG2_DBG, "dbg", "open...");
    os_name_pipe_cli* pc = os_name_pipe_cli_open(name.c_str());
    if (pc == nullptr) {
        ZL_LOG(LOG2_ERR | LOG2_ERRNO, "dbg", "os_name_pipe_cli_open [%s] error: ", name.c_str());
        return -1;
    }
    ZL_LOG(LOG2_DBG, "dbg", "open...1");
    net nc{};
    // Filled by hand, as there is no socket to attach. The type is what makes the loop wait for
    // data before it reads.
    nc.type = NET_PIPE_CLI_TYPE;
    nc.handle = reinterpret_cast<intptr_t>(pc);
    int rc = debug_shell_exec_loop(&nc, &cli);
    os_name_pipe_cli_close(pc);
    return rc;
}

int dbgcli_local_exec_cmd(const char* pipe_name, int port, const char* cmds) {
    char url[512];
    if (pipe_name != nullptr && pipe_name[0] != '\0') {
        // The "." takes the host position of the URL, so that the name ends up in the path, where
        // the pipe branch of dbgcli_exec_cmd looks for it.
        std::snprintf(url, sizeof url, "pipe://./%s", pipe_name);
    } else if (port != 0) {
        std::snprintf(url, sizeof url, "tcp://127.0.0.1:%d", port);
    } else {
        ZL_LOG(LOG2_ERR, "dbg", "No debugging interface defined");
        return -1;
    }
    ZL_LOG(LOG2_INFO, "dbg", "use=%s\n", url);
    return dbgcli_exec_cmd(url, cmds, nullptr, 0);
}
