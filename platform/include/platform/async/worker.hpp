// Which threads may block. Run-time workers must never block (on a 2-core
// machine two blocked workers stall every timer and socket); plain threads,
// blocking-pool jobs included, may. Blocking waits call assert_may_block(),
// which stops a run-time worker in debug builds and does nothing in release
// builds.
#pragma once

namespace platform::async {

// True on a worker thread of any Runtime.
bool on_runtime_worker() noexcept;

// Debug builds: prints `what` as one line and aborts when called on a
// run-time worker.
void assert_may_block(const char* what) noexcept;

}  // namespace platform::async
