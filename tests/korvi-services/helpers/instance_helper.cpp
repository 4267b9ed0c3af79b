// A later start of the program for the single-instance tests:
//   instance_helper <identifier> [args...]
// Exit 0: forwarded to the running instance; 3: it became the first
// instance itself; 2: the bus failed.
#include <unistd.h>

#include <climits>
#include <iostream>

#include "korvi/services/single_instance.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto instance = korvi::SingleInstance::acquire({.identifier = argv[1], .on_second_instance = {}, .dispatch = {},
                                                    .call_timeout = std::chrono::milliseconds(25000), .bus_address = {}});
    if (!instance) {
        std::cerr << instance.error().message << "\n";
        return 2;
    }
    if ((*instance)->role() == korvi::SingleInstance::Role::Primary) return 3;
    char buffer[PATH_MAX];
    const std::string cwd = ::getcwd(buffer, sizeof buffer) ? buffer : "";
    auto forwarded = (*instance)->forward(std::vector<std::string>(argv + 2, argv + argc), cwd);
    if (!forwarded) {
        std::cerr << forwarded.error().message << "\n";
        return 2;
    }
    return 0;
}
