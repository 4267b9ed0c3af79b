// The state registry's fatal path: the type is named readably.
#include "korvi/state.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include "korvi/format.hpp"

#include "platform/fatal.hpp"

namespace korvi {

void StateRegistry::missing(const char* mangled_name) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled_name, nullptr, nullptr, &status);
    const std::string name = status == 0 && demangled ? demangled : mangled_name;
    std::free(demangled);
    platform::fatal(korvi::format("state() called before manage() for {}", name));
}

}  // namespace korvi
