# Precompiled headers: the third-party headers that most units include
# (the standard library, nlohmann/json, the core of Asio, and for the tests
# GoogleTest) are parsed once per kind of unit instead of once per unit. They
# also declare json's common instances (platform/json/instances.hpp), which
# the units then take from platform::third_party instead of generating them.
#
# g++ takes a precompiled header only where it was made with the same
# position-independence setting, the same warnings that change predefined
# macros (-Wpedantic) and no macro defined on the command line that the unit
# lacks. So each kind of target has its own header, made by a small target of
# its own with no definitions beyond those every unit has: one for our
# libraries, one for the test programs, one for the other programs. A unit
# whose flags drifted from them fails to build (-Winvalid-pch under -Werror)
# rather than silently parsing everything again.
#
# The optimised tree (the release preset) is built without them: there they
# change what g++'s optimiser sees of the standard library, and it warns of
# string copies out of bounds and of values used uninitialised that are not
# there.
option(ZENTROVA_PRECOMPILED_HEADERS "Precompile the heavy third-party headers" ON)

set(ZENTROVA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp> "${PROJECT_SOURCE_DIR}/platform/include/platform/json/instances.hpp"
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)
set(ZENTROVA_TEST_PCH_HEADERS ${ZENTROVA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(ZENTROVA_PRECOMPILED_HEADERS)
  set(pch_dir ${PROJECT_BINARY_DIR}/precompiled)
  file(WRITE ${pch_dir}/empty.cpp "// The precompiled header of the units of our libraries.\n")
  file(WRITE ${pch_dir}/main.cpp "// The precompiled header of the units of programs.\nint main() { return 0; }\n")

  add_library(zentrova_pch_library OBJECT ${pch_dir}/empty.cpp)
  target_link_libraries(zentrova_pch_library PRIVATE Boost::headers nlohmann_json::nlohmann_json zentrova_warnings)
  target_precompile_headers(zentrova_pch_library PRIVATE ${ZENTROVA_PCH_HEADERS})

  add_executable(zentrova_pch_program ${pch_dir}/main.cpp)
  target_link_libraries(zentrova_pch_program PRIVATE platform::third_party nlohmann_json::nlohmann_json zentrova_warnings)
  target_precompile_headers(zentrova_pch_program PRIVATE ${ZENTROVA_PCH_HEADERS})

  if(ZENTROVA_BUILD_TESTS)
    add_executable(zentrova_pch_test ${pch_dir}/main.cpp)
    target_link_libraries(zentrova_pch_test PRIVATE platform::third_party nlohmann_json::nlohmann_json GTest::gmock
                                                    GTest::gtest zentrova_warnings)
    target_precompile_headers(zentrova_pch_test PRIVATE ${ZENTROVA_TEST_PCH_HEADERS})
  endif()
endif()

# zentrova_precompiled(<target> library|program|test): the target's units use
# the precompiled header of that kind. The target must link zentrova_warnings
# and, for test, GoogleTest, as the header's own target does. Asio's headers
# refer to its error categories even where a unit uses nothing of it, and the
# header declares json's common instances compiled in the same library, so
# the target links platform::third_party.
function(zentrova_precompiled target kind)
  if(ZENTROVA_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM zentrova_pch_${kind})
    target_link_libraries(${target} PRIVATE platform::third_party)
  endif()
endfunction()
