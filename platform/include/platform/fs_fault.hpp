// A seam for tests: makes atomic writes fail at a chosen step with a chosen
// error number, as if the system call had failed. Tests run as root, where
// file modes cannot produce "Permission denied", and cannot fill a disk on
// demand. Not for production code.
#pragma once

#include <platform/fs.hpp>

namespace platform::fs {

class ScopedWriteFault {
public:
    // While this object lives, every write_file_atomic in the process fails
    // at `step` with `error_number`. At WriteStep::write half of the bytes
    // are written first, the way a disk fills up in the middle of a write.
    // The fault that was active before is restored when this one ends.
    ScopedWriteFault(WriteStep step, int error_number);
    ~ScopedWriteFault();
    ScopedWriteFault(const ScopedWriteFault&) = delete;
    ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;

private:
    WriteStep m_previous_step;
    int m_previous_error;
};

}  // namespace platform::fs
