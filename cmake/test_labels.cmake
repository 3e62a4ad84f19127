# What the tests of each label need built, as one target per label: a
# filtered run of the test command builds tests.<label> for the labels of
# the tests it selects, and nothing else. A registration names its programs
# with tessarin_test_needs; a label whose tests read only sources and what
# the configure step wrote (lint) gets an empty target; so does one that
# only marks tests (wine). Every label of a test added below the top-level
# list file needs a registration, if only an empty one
# (tessarin_test_needs(LABEL)): CMake reads a test's properties only in the
# folder that added it. A filtered run that selects a label without one
# stops at its build, naming tests.<label>.
#
# GoogleTest programs register each of their cases as a test of its own
# (tessarin_gtest_cases), so that a case that calls GTEST_SKIP shows as
# skipped in CTest's summary, not as a passed part of a larger test.

# tessarin_test_needs(LABEL TARGET...)
function(tessarin_test_needs label)
  set_property(GLOBAL APPEND PROPERTY TESSARIN_TEST_LABELS ${label})
  set_property(GLOBAL APPEND PROPERTY TESSARIN_TEST_NEEDS_${label} ${ARGN})
endfunction()

# tessarin_gtest_cases(TARGET PREFIX LABEL [PROPERTY VALUE]...): every case
# of TARGET becomes the test PREFIX<Suite>.<Case>, labelled LABEL, with the
# properties given. The cases are listed by running the program once after
# each link (GoogleTest's own discovery). Until the program is built, CTest
# shows it as TARGET_NOT_BUILT: that placeholder carries the label too, so
# that a filter by label selects the program before its cases are known.
function(tessarin_gtest_cases target prefix label)
  include(GoogleTest)
  # Names without the parameters' values, which may hold addresses. A case
  # named *Probe is no test of its own: another case runs it in a child.
  gtest_discover_tests(${target} TEST_PREFIX ${prefix} NO_PRETTY_VALUES NO_PRETTY_TYPES DISCOVERY_TIMEOUT 120
    TEST_FILTER "-*Probe.*" PROPERTIES LABELS ${label} ${ARGN})
  set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${target}_placeholder.cmake)
  file(WRITE ${placeholder} "set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS ${label})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${placeholder})
  tessarin_test_needs(${label} ${target})
endfunction()

# Called once every test is registered, in the top-level list file: makes
# tests.<label> for every label registered and every label of the tests of
# that file (the static checks), whose properties only it can read.
function(tessarin_label_targets)
  get_property(labels GLOBAL PROPERTY TESSARIN_TEST_LABELS)
  get_property(tests DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} LABELS test_labels)
    if(test_labels)
      list(APPEND labels ${test_labels})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    add_custom_target(tests.${label})
    get_property(needs GLOBAL PROPERTY TESSARIN_TEST_NEEDS_${label})
    list(REMOVE_DUPLICATES needs)
    if(needs)
      add_dependencies(tests.${label} ${needs})
    endif()
  endforeach()
endfunction()
