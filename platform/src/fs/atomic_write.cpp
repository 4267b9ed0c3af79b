// Atomic file replacement: temporary file beside the target, exact mode,
// full write, fsync, rename, fsync of the directory.
//
// Everything happens relative to one descriptor of the target's directory,
// so the temporary file, the rename and the directory sync all concern the
// same directory even if its path is renamed meanwhile; and the rename stays
// within one file system, which is what makes it atomic.
#include <platform/fs.hpp>
#include <platform/fs_fault.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::fs {

namespace {

// The fault a test asked for; error 0 means none.
struct Fault {
    WriteStep step = WriteStep::create;
    int error = 0;
};

std::mutex g_fault_mutex;
Fault g_fault;

int injected(WriteStep step) {
    std::lock_guard lock(g_fault_mutex);
    return g_fault.error != 0 && g_fault.step == step ? g_fault.error : 0;
}

std::unexpected<Error> fail_at(WriteStep step, int error_number) {
    const char* description = ::strerrordesc_np(error_number);
    return fail(description != nullptr ? description
                                        : "Unknown error " + std::to_string(error_number),
                std::string(step_name(step)));
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Closes now and reports what close() said; close errors matter here,
    // since some file systems report write-back failures only then.
    int close_now() {
        const int fd = std::exchange(m_fd, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int m_fd;
};

std::string random_suffix() {
    std::array<unsigned char, 8> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // getrandom only fails this way before the pool is ready, or in a
        // sandbox; uniqueness is all that is needed, and O_EXCL guards it.
        static std::atomic<unsigned> counter{0};
        const auto mix = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1);
        std::memcpy(bytes.data(), &mix, bytes.size());
    }
    std::string out;
    for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

// Writes all of `bytes`, resuming after partial writes and interruptions.
int write_all(int fd, std::string_view bytes) {
    std::size_t limit = bytes.size();
    const int fault = injected(WriteStep::write);
    if (fault != 0) limit /= 2;
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::write(fd, bytes.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return fault;
}

}  // namespace

std::string_view step_name(WriteStep step) noexcept {
    switch (step) {
        case WriteStep::create: return "create";
        case WriteStep::chmod: return "chmod";
        case WriteStep::write: return "write";
        case WriteStep::sync: return "sync";
        case WriteStep::rename: return "rename";
        case WriteStep::sync_directory: return "sync_directory";
    }
    return "unknown";
}

ScopedWriteFault::ScopedWriteFault(WriteStep step, int error_number) {
    std::lock_guard lock(g_fault_mutex);
    m_previous_step = g_fault.step;
    m_previous_error = g_fault.error;
    g_fault = Fault{step, error_number};
}

ScopedWriteFault::~ScopedWriteFault() {
    std::lock_guard lock(g_fault_mutex);
    g_fault = Fault{m_previous_step, m_previous_error};
}

Result<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           const AtomicWriteOptions& options) {
    const std::string name = target.filename().native();
    if (name.empty() || name == "." || name == "..") {
        return fail_at(WriteStep::create, EISDIR);
    }
    const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return fail_at(WriteStep::create, errno);
    }

    // Create the temporary file. Only our own random names are drawn again
    // when taken; a caller's name that exists is a failure, as asked.
    std::string temp_name;
    std::optional<Fd> file;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temp_name = options.temporary_name ? options.temporary_name()
                                           : "." + name + "." + random_suffix() + ".tmp";
        if (temp_name.empty() || temp_name.find('/') != std::string::npos || temp_name == "." ||
            temp_name == "..") {
            return fail_at(WriteStep::create, EINVAL);
        }
        if (const int fault = injected(WriteStep::create); fault != 0) {
            return fail_at(WriteStep::create, fault);
        }
        const int fd = ::openat(dir.get(), temp_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            file.emplace(fd);
        } else if (errno != EEXIST || options.temporary_name) {
            return fail_at(WriteStep::create, errno);
        }
    }
    if (!file) {
        return fail_at(WriteStep::create, EEXIST);
    }

    // From here on a failure removes the temporary file; the target has not
    // been touched.
    const auto abandon = [&](std::unexpected<Error> error) {
        file->close_now();
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        return error;
    };

    int rc = injected(WriteStep::chmod);
    if (rc == 0 && ::fchmod(file->get(), options.mode) != 0) rc = errno;
    if (rc != 0) return abandon(fail_at(WriteStep::chmod, rc));

    if (rc = write_all(file->get(), bytes); rc != 0) {
        return abandon(fail_at(WriteStep::write, rc));
    }

    rc = injected(WriteStep::sync);
    if (rc == 0 && ::fsync(file->get()) != 0) rc = errno;
    if (rc == 0) rc = file->close_now();
    if (rc != 0) return abandon(fail_at(WriteStep::sync, rc));

    if (options.before_rename) {
        if (auto checked = options.before_rename(); !checked) {
            return abandon(std::unexpected(checked.error()));
        }
    }

    rc = injected(WriteStep::rename);
    if (rc == 0 && ::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
        rc = errno;
    }
    if (rc != 0) return abandon(fail_at(WriteStep::rename, rc));

    // Some file systems cannot sync a directory and say EINVAL; the rename
    // is then as durable as they make anything.
    rc = injected(WriteStep::sync_directory);
    if (rc == 0 && ::fsync(dir.get()) != 0 && errno != EINVAL) rc = errno;
    if (rc != 0) return fail_at(WriteStep::sync_directory, rc);
    return {};
}

}  // namespace platform::fs
