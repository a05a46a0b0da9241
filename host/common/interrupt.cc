/*
 * Ends the run from inside a signal handler, using static buffers that ordinary code fills
 * beforehand, so the handler needs no memory allocation. Each setter lowers its flag, changes the
 * data and raises the flag again, so a signal landing in between skips the half-written item.
 * While a Hold lives, the first signal is only recorded and the caller has to ask held_signal()
 * for it.
 */
#include "common/interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace interrupt {

namespace {

// Written by the main thread while the signal may arrive: the flags say which
// of the buffers hold something complete.
char g_pending_file[4096];
std::atomic<bool> g_has_file{false};
termios g_terminal{};
int g_terminal_fd = -1;
std::atomic<bool> g_has_terminal{false};
std::atomic<bool> g_holding{false};
char g_summary[1024];
std::atomic<bool> g_has_summary{false};
// Nothing sets this back to 0, so after one held signal the next ends the run even under a new
// Hold.
std::atomic<int> g_held{0};

void write_all(const char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

extern "C" void on_signal(int sig) {
    // With a Hold alive, a first SIGINT stores 2 and returns; a SIGTERM after it finds 2 here and
    // goes on to exit with 143.
    if (g_holding.load() && g_held.load() == 0) {
        g_held.store(sig);
        write_all(
            "\nbridge: stopping once the records being received are kept in the journal"
            " (again to stop at once: records the server sends then may be lost)\n");
        return;
    }
    if (g_has_terminal.load()) tcsetattr(g_terminal_fd, TCSANOW, &g_terminal);
    if (g_has_file.load()) unlink(g_pending_file);
    if (sig == SIGINT)
        write_all("\nbridge: interrupted (Ctrl-C); the run was stopped and nothing more is sent\n");
    else
        write_all("\nbridge: terminated; the run was stopped and nothing more is sent\n");
    if (g_has_summary.load()) {
        write_all("bridge: ");
        write_all(g_summary);
        write_all("\n");
    }
    // _exit runs no destructors or atexit handlers and flushes no stdio buffers, none of which may
    // be relied on inside a handler.
    _exit(sig == SIGINT ? 130 : 128 + sig);
}

}  // namespace

void install() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

Hold::Hold() { g_holding.store(true); }
Hold::~Hold() { g_holding.store(false); }
int held_signal() { return g_held.load(); }

void remove_on_interrupt(const char* path) {
    g_has_file.store(false);
    // The longest path kept is 4095 bytes plus its terminator. A longer one is not registered,
    // since a shortened path could name another file.
    if (!path || std::strlen(path) >= sizeof g_pending_file) return;
    std::memcpy(g_pending_file, path, std::strlen(path) + 1);
    g_has_file.store(true);
}

void summary_on_interrupt(const char* text) {
    g_has_summary.store(false);
    if (!text) return;
    const std::size_t n = std::min(std::strlen(text), sizeof g_summary - 1);
    std::memcpy(g_summary, text, n);
    g_summary[n] = '\0';
    g_has_summary.store(true);
}

void restore_terminal_on_interrupt(int fd, const termios* settings) {
    g_has_terminal.store(false);
    if (!settings) return;
    g_terminal = *settings;
    g_terminal_fd = fd;
    g_has_terminal.store(true);
}

}  // namespace interrupt
