// camserve --add-user: reading the password from the terminal with the echo off, or from stdin.
#include "ServePassword.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace camserve {

namespace {

// Reads one line of standard input without its line end; false at the end of the input first.
bool ReadLine(std::string& line)
{
    line.clear();
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0) {
            return !line.empty();
        }
        if (c == '\n') {
            break;
        }
        line += c;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// Turns the terminal's echo off for its lifetime.
class CNoEcho {
public:
    CNoEcho() : m_bSaved(::tcgetattr(STDIN_FILENO, &m_Saved) == 0)
    {
        if (m_bSaved) {
            struct termios quiet = m_Saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    ~CNoEcho()
    {
        if (m_bSaved) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &m_Saved);
        }
    }
    CNoEcho(const CNoEcho&) = delete;
    CNoEcho& operator=(const CNoEcho&) = delete;

private:
    struct termios m_Saved;
    bool m_bSaved;
};

bool Ask(const char* prompt, std::string& answer)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    bool got = false;
    {
        CNoEcho quiet;
        got = ReadLine(answer);
    }
    std::fprintf(stderr, "\n");
    return got;
}

}  // namespace

bool ReadNewPassword(const std::string& user, std::string& password, std::string& error)
{
    if (::isatty(STDIN_FILENO) == 0) {
        if (!ReadLine(password) || password.empty()) {
            error = "no password on standard input (one line)";
            return false;
        }
        return true;
    }
    std::string again;
    const std::string prompt = "Password for " + user + ": ";
    if (!Ask(prompt.c_str(), password) || !Ask("Again: ", again)) {
        error = "no password given";
        return false;
    }
    if (password != again) {
        error = "the passwords differ";
        return false;
    }
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    return true;
}

}  // namespace camserve
