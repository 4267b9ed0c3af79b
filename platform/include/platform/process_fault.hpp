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

// Each child, first thing after its clone, writes its pid (a native pid_t)
// to `reached` and then waits until it can read one byte or end of file
// from `release`: descriptors of ours, which the child holds as they are
// until it places its standard streams and closes the rest. While it waits,
// the thread that starts children waits with it, as it would for a child
// stuck in chdir or execve. A child meant to end with us that is released
// after we have gone ends before its exec, as any such child that finds its
// parent gone does.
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
