/* Preloaded into the program under test: the processor count the C library
 * reports (what std::thread::hardware_concurrency answers) becomes
 * ZENTROVA_TEST_REPORTED_CPUS, so a test can show the program a large
 * machine without one. Built without the sanitizers, which need not come
 * first for a library that calls nothing of theirs. */
#include <stdlib.h>
#include <sys/sysinfo.h>

int get_nprocs(void) {
    const char* reported = getenv("ZENTROVA_TEST_REPORTED_CPUS");
    const int count = reported ? atoi(reported) : 0;
    return count > 0 ? count : 1;
}

int get_nprocs_conf(void) { return get_nprocs(); }
