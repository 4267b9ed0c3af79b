// What starting a child and waiting for it costs, by how the child closes
// our descriptors: with close_range (the baseline), and where close_range is
// refused, at the usual descriptor limit and at the highest limit this
// process may set (container runtimes set a million and more). Without
// close_range the child closes the descriptors it has open, so the two
// refused rows stay close to each other whatever the limit.
#include <platform/process.hpp>
#include <platform/process_fault.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <sys/resource.h>

namespace {

namespace proc = platform::process;

// The descriptor limit for one benchmark: 1024, or the hard limit raised
// as far as this process may; put back at its end.
class DescriptorLimit {
public:
    explicit DescriptorLimit(bool raised) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit wanted = m_saved;
        if (raised) {
            wanted.rlim_max = std::max<rlim_t>(wanted.rlim_max, rlim_t{1} << 20);
            wanted.rlim_cur = wanted.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
                wanted = m_saved;
                wanted.rlim_cur = wanted.rlim_max;
            }
        } else {
            wanted.rlim_cur = std::min<rlim_t>(wanted.rlim_max, 1024);
        }
        ::setrlimit(RLIMIT_NOFILE, &wanted);
        ::getrlimit(RLIMIT_NOFILE, &wanted);
        m_current = wanted.rlim_cur;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    double current() const { return static_cast<double>(m_current); }

private:
    rlimit m_saved{};
    rlim_t m_current = 0;
};

void spawn_and_wait(benchmark::State& state, bool refuse_close_range, bool raise_limit) {
    DescriptorLimit limit(raise_limit);
    std::optional<proc::ScopedCloseRangeRefusal> refused;
    if (refuse_close_range) refused.emplace();
    proc::Command command;
    command.program = "/bin/true";
    for (auto _ : state) {
        auto child = proc::spawn(command);
        if (!child || !child->wait()) {
            std::fprintf(stderr, "the child did not run\n");
            std::abort();
        }
    }
    state.counters["limit"] = limit.current();
}

void BM_SpawnWithCloseRange(benchmark::State& state) { spawn_and_wait(state, false, true); }
void BM_SpawnWithoutCloseRange(benchmark::State& state) { spawn_and_wait(state, true, false); }
void BM_SpawnWithoutCloseRangeRaisedLimit(benchmark::State& state) { spawn_and_wait(state, true, true); }

BENCHMARK(BM_SpawnWithCloseRange)->UseRealTime();
BENCHMARK(BM_SpawnWithoutCloseRange)->UseRealTime();
BENCHMARK(BM_SpawnWithoutCloseRangeRaisedLimit)->UseRealTime();

}  // namespace
