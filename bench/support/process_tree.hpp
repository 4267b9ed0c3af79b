// What the benchmarks that start whole programs read of them under /proc:
// a file's text and the process tree a program and its helpers make.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench_support {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process and all its descendants, the process first.
inline std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> pids{root};
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_text(entry.path() / "stat");
        // The name in parentheses may hold blanks and parentheses itself.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const auto [from, to] = children.equal_range(pids[i]);
        for (auto it = from; it != to; ++it) pids.push_back(it->second);
    }
    return pids;
}

}  // namespace bench_support
