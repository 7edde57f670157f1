# vorna_module(<target> [SHARED|STATIC] [LIBS <libs...>] [TEST_LIBS <libs...>] [EXCLUDE <files...>])
#
# One folder, one target: every *.cpp / *.c in the calling folder that is not a test
# (*_test.cpp) or a fuzz target (*_fuzz.cpp) goes into the library; every *_test.cpp goes
# into one test executable <target>_test, registered with CTest and labelled <target>.
# With VORNA_FUZZ, every <name>_fuzz.cpp becomes a libFuzzer program <name>_fuzz linked
# against the library; its seed corpus is testdata/fuzz/<name>_fuzz/.
function(vorna_module target)
  cmake_parse_arguments(ARG "SHARED" "" "LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()

  if(NOT sources)
    return()  # the folder has no code yet
  endif()

  if(ARG_SHARED)
    add_library(${target} SHARED ${sources})
  else()
    add_library(${target} STATIC ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  # Our own modules are linked only once they exist, so a folder may name a neighbour
  # whose code has not landed yet.
  set(libs)
  foreach(lib ${ARG_LIBS})
    if(lib MATCHES "^(platform|core_|broker_|client_|plugin_|testing_)")
      list(APPEND libs "$<TARGET_NAME_IF_EXISTS:${lib}>")
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${libs})

  if(VORNA_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VORNA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${target})
  endif()

  vorna_fuzz_targets(${target})
endfunction()

# The libFuzzer programs of the calling folder, each linked against <library>. They are
# built only in a fuzzing build (clang, -DVORNA_FUZZ=ON), under the target fuzz_targets.
function(vorna_fuzz_targets library)
  if(NOT VORNA_FUZZ)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${fuzzers})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${library})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
  endforeach()
endfunction()

# vorna_subdirs(<dir>...): add the child folders that already have a CMakeLists.txt.
function(vorna_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
