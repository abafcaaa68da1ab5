# testrig_discover_tests(<target> [gtest_discover_tests options...])
# Registers a GoogleTest executable whose cases each run in a private mount
# namespace (unshare --mount --propagation private), as the rig requires.
function(testrig_discover_tests target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
               unshare --mount --propagation private)
  gtest_discover_tests(${target} ${ARGN})
endfunction()
