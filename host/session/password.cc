#include "session/password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/failure.h"
#include "common/interrupt.h"
#include "common/password_file.h"

namespace host {

namespace {

std::string first_line(std::string text) {
    const auto end = text.find_first_of("\r\n");
    if (end != std::string::npos) text.erase(end);
    return text;
}

// Reads one line from the terminal with echo off; nullopt when there is no terminal.
std::optional<std::string> prompt_terminal(std::string_view prompt) {
    if (isatty(STDIN_FILENO) != 1) return std::nullopt;
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) {
        close(fd);
        return std::nullopt;
    }
    (void)!write(fd, prompt.data(), prompt.size());
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    interrupt::restore_terminal_on_interrupt(fd, &saved);
    tcsetattr(fd, TCSAFLUSH, &quiet);
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line += c;
    }
    tcsetattr(fd, TCSAFLUSH, &saved);
    interrupt::restore_terminal_on_interrupt(-1, nullptr);
    close(fd);
    return first_line(line);
}

}  // namespace

std::optional<std::string> exposed_password_file(const std::filesystem::path& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(mode);
}

std::string obtain_password(const PasswordSource& source, std::string_view prompt) {
    if (source.file) return read_password_file(*source.file, "password file");
    if (const char* v = std::getenv(source.env.c_str()); v && *v) return v;
    if (auto typed = prompt_terminal(prompt)) return *typed;
    throw usage_error("no password: give --password-file FILE, set " + source.env +
                      ", or run at a terminal to be asked");
}

}  // namespace host
