// Seams for tests of how children are started: each acts on every spawn in
// the process while its object lives, and puts back what was there before
// when it ends. They stand for what a test cannot bring about on demand: a
// full address space, a kernel or a seccomp filter that refuses
// close_range, and a child stuck between clone and exec (a working
// directory or program on a network file system that stopped answering).
// Not for production code.
#pragma once

namespace platform::process {

// Mapping the stack that children start on fails with ENOMEM.
class ScopedStackMapFault {
public:
    ScopedStackMapFault();
    ~ScopedStackMapFault();
    ScopedStackMapFault(const ScopedStackMapFault&) = delete;
    ScopedStackMapFault& operator=(const ScopedStackMapFault&) = delete;

private:
    bool m_previous;
};

// The child takes close_range as refused and closes its descriptors the
// other way.
class ScopedCloseRangeRefusal {
public:
    ScopedCloseRangeRefusal();
    ~ScopedCloseRangeRefusal();
    ScopedCloseRangeRefusal(const ScopedCloseRangeRefusal&) = delete;
    ScopedCloseRangeRefusal& operator=(const ScopedCloseRangeRefusal&) = delete;

private:
    bool m_previous;
};

// Each child, after its standard streams are placed and before it enters its
// working directory, writes its pid (a native pid_t) to `reached` and then
// waits until it can read one byte or end of file from `release`. Both are
// the child's descriptor numbers, which are ours at the clone. While it
// waits, the thread that starts children waits with it, as it would for a
// child stuck in chdir or execve.
class ScopedChildHold {
public:
    ScopedChildHold(int reached, int release);
    ~ScopedChildHold();
    ScopedChildHold(const ScopedChildHold&) = delete;
    ScopedChildHold& operator=(const ScopedChildHold&) = delete;

private:
    int m_previous_reached;
    int m_previous_release;
};

}  // namespace platform::process
