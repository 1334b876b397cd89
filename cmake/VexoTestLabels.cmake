# Labels for tests that gtest_discover_tests finds at test time.
#
#   vexo_label_discovered_tests(TARGET REGEX LABEL)
#
# Gives LABEL to the tests of TARGET whose names match REGEX. Call it after
# gtest_discover_tests(TARGET) in the same directory: the labels are set by
# a script CTest runs after the one that adds the discovered tests.
function(vexo_label_discovered_tests target regex label)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_label_${label}.cmake")
    file(WRITE "${script}"
        "foreach(_test IN LISTS ${target}_TESTS)\n"
        "    if(_test MATCHES [==[${regex}]==])\n"
        "        set_tests_properties(\"\${_test}\" PROPERTIES LABELS ${label})\n"
        "    endif()\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
