// What the process writes to standard error while a capture is alive. A
// desktop notification that finds no notification daemon lands there, and
// several one-line reports of the app are only ever written there.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        const char* tmp = std::getenv("TMPDIR");
        m_path = std::string(tmp ? tmp : "/tmp") + "/stderr-XXXXXX";
        m_fd = ::mkstemp(m_path.data());
        m_saved = ::dup(2);
        if (m_fd >= 0 && m_saved >= 0) ::dup2(m_fd, 2);
    }
    ~StderrCapture() { (void)finish(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores standard error and answers what was written meanwhile; later
    // calls answer the same text.
    std::string finish() {
        if (m_saved < 0) return m_text;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
        if (m_fd >= 0) ::close(m_fd);
        std::ifstream in(m_path, std::ios::binary);
        m_text.assign(std::istreambuf_iterator<char>(in), {});
        std::remove(m_path.c_str());
        return m_text;
    }

private:
    std::string m_path;
    std::string m_text;
    int m_fd = -1;
    int m_saved = -1;
};

// What standard error received while `work` ran.
template <class F>
std::string capture_stderr(F&& work) {
    StderrCapture capture;
    work();
    return capture.finish();
}

}  // namespace test_support
