# vorna_module(<target> [SHARED] [PUBLIC_HEADERS <headers...>] [LIBS <libs...>]
#              [TEST_LIBS <libs...>] [EXCLUDE <files...>])
#
# One folder, one target: every *.cpp / *.c in the calling folder that is not a test
# (*_test.cpp) or a fuzz target (*_fuzz.cpp) goes into the library; every *_test.cpp goes
# into one test executable <target>_test, registered with CTest and labelled <target>.
# With VORNA_FUZZ, every <name>_fuzz.cpp becomes a libFuzzer program <name>_fuzz linked
# against the library; its seed corpus is testdata/fuzz/<name>_fuzz/.
#
# Headers are included by their path from the source root ("core/runtime/rtos.h"), but no
# target sees the source root. Each sees include trees of symbolic links built in
# <build>/include/ when the build is configured:
#   <target>/private  the module's own folder, for its library, tests and fuzz programs;
#   <target>/public   its PUBLIC_HEADERS only, for whatever links the module;
#   testing           test equipment: testing/ and every header named test_*.h, *_test_*.h,
#                     *_testing.h or *_fake.h, for test, fuzz and benchmark programs only.
# So a module that includes a neighbour's header that is not public fails to build.
set(VORNA_INCLUDE_TREES ${CMAKE_BINARY_DIR}/include)
set(VORNA_TEST_HEADER_REGEX "(/test_[^/]*|_test_[^/]*|_testing|_fake)\\.h$")
file(REMOVE_RECURSE ${VORNA_INCLUDE_TREES})  # a header dropped from a list leaves no link behind
file(MAKE_DIRECTORY ${VORNA_INCLUDE_TREES}/testing)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/testing ${VORNA_INCLUDE_TREES}/testing/testing SYMBOLIC)
add_library(vorna_test_headers INTERFACE)
target_include_directories(vorna_test_headers INTERFACE ${VORNA_INCLUDE_TREES}/testing)

# vorna_add_gtest(<program> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>] [TIMEOUT <s>])
#
# Registers a GoogleTest program with CTest, run in its build folder: each of its tests as a
# test of its own, or, with VORNA_TEST_WHOLE_PROGRAMS, the whole program as one test. The
# sanitizer builds take the second: starting an instrumented process costs more than most
# tests, so one process per test would spend the run on start-ups.
option(VORNA_TEST_WHOLE_PROGRAMS "Register each test program as one CTest test" OFF)
function(vorna_add_gtest program)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;ENVIRONMENT" ${ARGN})
  set(properties)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(VORNA_TEST_WHOLE_PROGRAMS)
    add_test(NAME ${program} COMMAND ${program} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(properties)
      set_tests_properties(${program} PROPERTIES ${properties})
    endif()
  else()
    gtest_discover_tests(${program} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()

# vorna_path_define(<program> <name> <file>)
#
# Tells the test or benchmark <program> where <file> is (a path, or a generator expression such
# as $<TARGET_FILE:lib>): the define <name> holds its path relative to the program's folder,
# which testing/support/built_file.h's builtFile() resolves when the program runs. An absolute
# path compiled in would make the program's objects differ in every clone, so ccache could
# not reuse them; built programs and the source tree keep their places relative to each other.
function(vorna_path_define program name file)
  target_compile_definitions(${program} PRIVATE
    ${name}="$<PATH:RELATIVE_PATH,${file},$<TARGET_FILE_DIR:${program}>>")
endfunction()

# vorna_libraries_beside(<program> <library targets...>)
#
# The shipped <program> finds the shared libraries of ours that it links in its own folder,
# wherever it is put: its run path is "$ORIGIN" alone, never a folder of the build tree (which a
# copy would go on loading from while the tree is there, and fail without). In the build tree a
# link beside the program stands in for each library.
function(vorna_libraries_beside program)
  set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  foreach(library ${ARGN})
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${library}>
              $<TARGET_FILE_DIR:${program}>/$<TARGET_FILE_NAME:${library}>)
  endforeach()
endfunction()

# Test programs are most of what a build compiles, and their own code needs no speed: in the
# optimised builds they are compiled at VORNA_TEST_OPTIMIZE, while the code under test keeps the
# build's level (scripts/check.sh takes -O0 for its AddressSanitizer build, which cuts the
# compile of its test programs by almost half). They are also compiled in batches of
# VORNA_UNITY_TESTS files per compile (unity build), which parses the shared headers once per
# batch instead of once per file. The files of a batch share one translation unit, so names in
# their anonymous namespaces must differ; shared helpers belong in testing/support/. A file that
# includes X11's headers (macros such as None and Status) is compiled alone.
set(VORNA_TEST_OPTIMIZE -O1 CACHE STRING "Optimisation of the test programs' own code: -O0 or -O1")
set(VORNA_UNITY_TESTS 8 CACHE STRING "Test files compiled together per batch; 0 compiles each alone")
function(vorna_test_optimize target)
  target_compile_options(${target} PRIVATE
                         $<$<CONFIG:RelWithDebInfo,Release>:${VORNA_TEST_OPTIMIZE}>)
endfunction()
function(vorna_test_build_speed program)
  vorna_test_optimize(${program})
  if(NOT VORNA_UNITY_TESTS)
    return()
  endif()
  set(batch)
  set(index 0)
  foreach(source ${ARGN})
    file(STRINGS ${source} x11 REGEX "^#include <X11/" LIMIT_COUNT 1)
    if(x11)
      continue()
    endif()
    list(APPEND batch ${source})
    list(LENGTH batch count)
    if(count EQUAL VORNA_UNITY_TESTS)
      vorna_test_unity_file(${program} ${index} ${batch})
      set(batch)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(batch)
    vorna_test_unity_file(${program} ${index} ${batch})
  endif()
endfunction()

# One batch of a unity build. The batch names its files by paths relative to itself, unlike
# CMake's own unity files, so it reads the same in every clone of the tree and ccache reuses
# the object another clone compiled.
function(vorna_test_unity_file program index)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${program}_unity)
  set(content "/* generated: test files compiled together */\n")
  foreach(source ${ARGN})
    file(RELATIVE_PATH path ${folder} ${source})
    string(APPEND content "#include \"${path}\"\n")
  endforeach()
  set(unity ${folder}/unity_${index}.cpp)
  file(CONFIGURE OUTPUT ${unity} CONTENT "${content}")
  target_sources(${program} PRIVATE ${unity})
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

function(vorna_module target)
  cmake_parse_arguments(ARG "SHARED" "" "PUBLIC_HEADERS;LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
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
  vorna_module_headers(${target} ${ARG_PUBLIC_HEADERS})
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
    vorna_see_internals(${target}_test ${target})
    vorna_precompile_test(${target}_test)
    vorna_test_build_speed(${target}_test ${tests})
    vorna_add_gtest(${target}_test LABELS ${target}
                    ENVIRONMENT "VORNA_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()

  vorna_fuzz_targets(${target})
endfunction()

# The include trees of the module <target> in the calling folder: its own folder privately,
# the named headers publicly, and its test equipment to every test program. A module of
# testing/ is test equipment itself, so it and what links it see all of that.
function(vorna_module_headers target)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(private ${VORNA_INCLUDE_TREES}/${target}/private)
  get_filename_component(parent ${private}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${private}/${folder} SYMBOLIC)
  target_include_directories(${target} PRIVATE ${private})

  set(public ${ARGN})
  list(TRANSFORM public PREPEND ${folder}/)
  vorna_link_headers(${VORNA_INCLUDE_TREES}/${target}/public ${public})
  target_include_directories(${target} PUBLIC ${VORNA_INCLUDE_TREES}/${target}/public)

  if(folder MATCHES "^testing/")
    target_link_libraries(${target} PUBLIC vorna_test_headers)
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(FILTER headers INCLUDE REGEX "${VORNA_TEST_HEADER_REGEX}")
    vorna_link_headers(${VORNA_INCLUDE_TREES}/testing ${headers})
  endif()
endfunction()

# vorna_link_headers(<tree> <header>...): a symbolic link in <tree> to each header (a path
# from the source root), at the same path.
function(vorna_link_headers tree)
  file(MAKE_DIRECTORY ${tree})
  foreach(header ${ARGN})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${header})
      message(FATAL_ERROR "${header} is listed as a public header but does not exist")
    endif()
    get_filename_component(folder ${tree}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${header} ${tree}/${header} SYMBOLIC)
  endforeach()
endfunction()

# vorna_shipped_library_link(<library> <version script>)
#
# Links the shared <library> as an application loads it: it exports only what the version
# script names (of what the code marks with VORNA_EXPORT), leaves no symbol unresolved, and its
# functions' calls to its own exports are bound inside it (-Bsymbolic-functions), so that a
# function of the same name elsewhere in the process (the application's, or another copy of the
# library loaded before) does not take them over.
function(vorna_shipped_library_link library map)
  target_link_options(${library} PRIVATE -Wl,--version-script=${map} ${VORNA_NO_UNDEFINED}
                      -Wl,-Bsymbolic-functions)
  set_target_properties(${library} PROPERTIES LINK_DEPENDS ${map})
endfunction()

# vorna_exported_headers(<library> <header>...): the headers (paths from the source root)
# that programs using the shared <library> see, as the interface target <library>_headers;
# programs that load the library at run time link that target alone.
function(vorna_exported_headers library)
  vorna_link_headers(${VORNA_INCLUDE_TREES}/${library} ${ARGN})
  add_library(${library}_headers INTERFACE)
  target_include_directories(${library}_headers INTERFACE ${VORNA_INCLUDE_TREES}/${library})
  target_link_libraries(${library} INTERFACE ${library}_headers)
endfunction()

# vorna_see_internals(<program> <module>...): a test, fuzz or benchmark <program> that also
# reads the private headers of the named modules, and the test equipment.
function(vorna_see_internals program)
  foreach(module ${ARGN})
    if(IS_DIRECTORY ${VORNA_INCLUDE_TREES}/${module}/private)  # one of our modules
      target_include_directories(${program} PRIVATE ${VORNA_INCLUDE_TREES}/${module}/private)
    endif()
  endforeach()
  target_link_libraries(${program} PRIVATE vorna_test_headers)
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
    vorna_see_internals(${name} ${library})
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
