// Files written so that a crash, a full disk or a refused step never leaves
// a half-written target: the bytes go to a temporary file beside the target,
// which is synced and renamed into place, and the directory is synced after.
// Also a read that refuses files larger than the caller's bound.
#pragma once

#include <platform/error.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace platform::fs {

// The steps of write_file_atomic, in order. A failure's Error kind is the
// step's name (step_name), its message the system's error text.
enum class WriteStep {
    create,          // open the temporary file, exclusively
    chmod,           // give it the requested mode
    write,           // write every byte
    sync,            // flush it to the device and close it
    rename,          // move it over the target
    sync_directory,  // flush the directory entry
};

// "create", "chmod", "write", "sync", "rename", "sync_directory".
std::string_view step_name(WriteStep step) noexcept;

struct AtomicWriteOptions {
    // Exactly the mode the target ends up with (the umask does not apply).
    // The temporary file is created with 0600 and changed to this before a
    // single byte is written.
    mode_t mode = 0600;
    // The temporary file's name (a name only, no directory), for callers
    // that name their temporary files; such a name must not exist yet. When
    // unset the name is "." + the target's name + a random part + ".tmp",
    // drawn afresh if it happens to exist.
    std::function<std::string()> temporary_name;
    // Runs after the temporary file is complete and synced, just before the
    // rename: a last check that the target may still be replaced. Its error
    // is returned unchanged and nothing is renamed.
    std::function<Result<>()> before_rename;
};

// Replaces `target` with `bytes`. A symbolic link at `target` is replaced
// itself, not followed. On any failure up to and including the rename, the
// temporary file is removed and the target is as it was. A sync_directory
// failure comes after the rename: the new content is in place but may not
// survive a crash.
Result<> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           const AtomicWriteOptions& options = {});

// Kind of the error read_file_bounded answers for a file over its bound.
inline constexpr std::string_view k_too_large_kind = "too_large";

// The whole file, when it holds at most `max_bytes` bytes; otherwise an error
// of kind k_too_large_kind with the message "file exceeds {max_bytes} bytes".
// A file that grows while it is read is judged by what was read. Other
// failures carry the system's error text and the errno name as kind. The
// buffers it lets go of are wiped, so it may read files holding secrets.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform::fs
