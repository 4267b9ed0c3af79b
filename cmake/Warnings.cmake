# Warnings are errors on our own code only; third-party headers come in as
# system includes and are not checked. The release tree (make run) only warns:
# CI builds the sanitizer tree, where they are errors, and a warning that only
# g++'s optimiser raises must not keep a user from starting the program.
add_library(zentrova_warnings INTERFACE)
target_compile_options(zentrova_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${ZENTROVA_WERROR}>:-Werror>
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual>)
# A unity batch includes its sources, so g++ takes each for a header and warns
# of anonymous-namespace types in templates; in a source file that is no fault.
if(ZENTROVA_UNITY_BUILD)
  target_compile_options(zentrova_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
