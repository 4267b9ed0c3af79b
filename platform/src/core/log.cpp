/*
 * Writes log lines to standard error, with control bytes turned into visible text so that no part
 * can break a line in two. render() joins the parts through append_safe(); line() adds the one
 * real newline and writes the result while holding a mutex shared by the process, so lines sent
 * this way do not mix.
 */
#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace platform::log {

namespace {

std::mutex& line_mutex() {
    static std::mutex mutex;
    return mutex;
}

void append_safe(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab passes unchanged; newline (0x0A) becomes the four characters \x0a. Bytes from 0x80
        // up pass too, which keeps UTF-8 text readable.
        if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
}

}  // namespace

std::string render(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const std::string_view part : parts) append_safe(out, part);
    return out;
}

void line(std::initializer_list<std::string_view> parts) noexcept {
    try {
        std::string text = render(parts);
        text += '\n';
        std::lock_guard lock(line_mutex());
        // stdio's buffer may hold a line someone wrote without this helper.
        std::fflush(stderr);
        const char* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, at, left);
            // A signal may interrupt the write before any byte went out, so retry.
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            at += written;
            left -= static_cast<std::size_t>(written);
        }
    } catch (...) {
        // Out of memory while logging: the line is lost, the program goes on.
    }
}

}  // namespace platform::log
