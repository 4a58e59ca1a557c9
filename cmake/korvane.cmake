# kvn_module(NAME [DEPS target...] [TEST_DEPS target...] [SOURCE_DIRS dir...])
#
# Defines the static library kvn_NAME from every .cpp in the calling folder that is not
# a test, and, when tests are built, the GoogleTest executable kvn_NAME_test from every
# *_test.cpp there, registered with CTest.
function(kvn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SOURCE_DIRS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS ARG_SOURCE_DIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(all_sources)
  set(test_sources)
  foreach(d IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp)
    file(GLOB t CONFIGURE_DEPENDS ${d}/*_test.cpp)
    list(APPEND all_sources ${s})
    list(APPEND test_sources ${t})
  endforeach()
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  add_library(kvn_${name} STATIC ${lib_sources})
  target_include_directories(kvn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(kvn_${name} PUBLIC ${ARG_DEPS})
  if(KVN_BUILD_TESTS AND test_sources)
    add_executable(kvn_${name}_test ${test_sources})
    target_link_libraries(kvn_${name}_test PRIVATE kvn_${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(kvn_${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "KVN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
