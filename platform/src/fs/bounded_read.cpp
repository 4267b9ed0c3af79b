// Reading a whole file that must stay small, such as an identity file that
// holds a private key: the bound is enforced by what is read, not by the
// size the file claimed, and every buffer let go of is wiped first.
#include <platform/fs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {

namespace {

std::unexpected<Error> fail_os(int error_number) {
    const char* description = ::strerrordesc_np(error_number);
    const char* name = ::strerrorname_np(error_number);
    return fail(description != nullptr ? description
                                        : "Unknown error " + std::to_string(error_number),
                name != nullptr ? name : std::string());
}

void wipe(std::string& s) {
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}

// A string whose bytes are wiped whenever it lets them go.
class WipedBuffer {
public:
    ~WipedBuffer() { wipe(m_data); }
    std::string& data() { return m_data; }
    // Grows to `size` bytes through a fresh allocation, so the old one can
    // be wiped before it is freed.
    void grow(std::size_t size) {
        std::string bigger(size, '\0');
        std::memcpy(bigger.data(), m_data.data(), m_data.size());
        wipe(m_data);
        m_data.swap(bigger);
    }
    std::string take(std::size_t used) {
        // Bytes past `used` were never written, so shrinking leaves nothing
        // behind that needs wiping.
        m_data.resize(used);
        return std::exchange(m_data, std::string());
    }

private:
    std::string m_data;
};

}  // namespace

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        return fail_os(errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{raw};

    struct stat st {};
    if (::fstat(raw, &st) != 0) {
        return fail_os(errno);
    }
    const auto too_large = [&] {
        return fail("file exceeds " + std::to_string(max_bytes) + " bytes",
                    std::string(k_too_large_kind));
    };

    // Start at the size the file claims (it may be wrong, or grow), within
    // the bound.
    const std::size_t claimed = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    WipedBuffer buffer;
    buffer.grow(std::min(std::max<std::size_t>(claimed, 4096), max_bytes));
    std::size_t used = 0;
    for (;;) {
        std::string& data = buffer.data();
        if (used == data.size()) {
            if (used == max_bytes) {
                // At the bound: one more byte means the file is too large.
                char extra;
                ssize_t n;
                do {
                    n = ::read(raw, &extra, 1);
                } while (n < 0 && errno == EINTR);
                if (n < 0) return fail_os(errno);
                if (n > 0) return too_large();
                break;
            }
            buffer.grow(std::min(max_bytes, std::max<std::size_t>(used * 2, 4096)));
            continue;
        }
        const ssize_t n = ::read(raw, data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    return buffer.take(used);
}

}  // namespace platform::fs
