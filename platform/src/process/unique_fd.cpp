// Closing an owned descriptor. close() is not retried on EINTR: on Linux the
// descriptor is gone either way, and a retry could close one that another
// thread has just been given.
#include <platform/process_fd.hpp>

#include <unistd.h>

namespace platform::process {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(m_fd, fd);
    if (old >= 0 && old != fd) {
        ::close(old);
    }
}

}  // namespace platform::process
