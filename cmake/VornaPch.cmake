# Precompiled headers: the headers that dominate compile time are parsed once per build
# folder instead of once per source file.
#
#   vorna_precompile_test(<target>)            the shared test header set (GoogleTest, GoogleMock
#                                              and the standard headers tests use most)
#   vorna_precompile(<target> <header>...)     a module's own heavy headers (Boost.Asio, Qt, fmt)
#
# ccache caches compiles that use them once CCACHE_SLOPPINESS has pch_defines and time_macros
# (scripts/build.sh and scripts/check.sh set it). -DVORNA_PCH=OFF builds without them, which is
# how a missing #include is found.
option(VORNA_PCH "Use precompiled headers" ON)

set(VORNA_TEST_PCH_HEADERS
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream>
    <functional> <future> <map> <memory> <mutex> <optional> <sstream> <stdexcept> <string>
    <string_view> <thread> <vector>)

# Every test program reuses one header set built by a small object library, so the set is
# compiled once however many test programs there are.
function(vorna_precompile_test target)
  if(NOT VORNA_PCH)
    return()
  endif()
  if(NOT TARGET vorna_test_pch)
    # An executable, so the set is compiled with the code-model flags (-fPIE) and the
    # optimisation of the test programs: gcc silently ignores a precompiled header built with
    # other ones, and clang refuses one whose optimisation differs.
    set(anchor ${CMAKE_BINARY_DIR}/vorna_test_pch.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// Anchor of the test programs' precompiled headers.\nint main() { return 0; }\n")
    add_executable(vorna_test_pch ${anchor})
    target_link_libraries(vorna_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_compile_options(vorna_test_pch PRIVATE -pthread -fPIC)
    vorna_test_optimize(vorna_test_pch)
    target_precompile_headers(vorna_test_pch PRIVATE ${VORNA_TEST_PCH_HEADERS})
  endif()
  # The set and its users must agree on -pthread (it defines _REENTRANT) and on the code
  # model: most test programs have -pthread through the threads library already, and Qt's
  # ask for -fPIC, so every test program is compiled with both.
  target_compile_options(${target} PRIVATE -pthread -fPIC)
  target_precompile_headers(${target} REUSE_FROM vorna_test_pch)
endfunction()

function(vorna_precompile target)
  if(NOT VORNA_PCH)
    return()
  endif()
  # The headers are C++ while a module may hold C files too, so they go through one generated
  # header that only the C++ compiles include.
  set(header ${CMAKE_CURRENT_BINARY_DIR}/${target}_pch.h)
  set(text "// Heavy headers of ${target}, precompiled.\n")
  foreach(included ${ARGN})
    string(APPEND text "#include ${included}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT "${text}")
  target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
endfunction()
