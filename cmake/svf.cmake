# Shared helpers of the build.

# GoogleTest from Debian's sources, built with this tree's compilers (the
# same sources serve the Linux and the mingw-w64 builds).
function(svf_use_googletest)
  if(TARGET gtest)
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()

# svf_add_test(NAME SOURCES... [LIBS ...] [SERIAL] [LABELS ...] [TIMEOUT S])
# Builds one GoogleTest program and registers its cases with ctest. SERIAL
# marks programs whose cases share process-wide objects of the platform (on
# Windows, every process of a Wine prefix shares one namespace of named
# objects), so ctest never runs two of them at once.
include(GoogleTest)
function(svf_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  svf_use_googletest()
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock_main svf_warnings)
  # Windows: an unhandled exception ends the program with a code that is
  # not 0 (tests/support/unhandled_exception_win32.cpp).
  if(TARGET svftest_unhandled_exception)
    target_link_libraries(${name} PRIVATE svftest_unhandled_exception)
  endif()
  if(SVF_STATIC_RUNTIME)
    target_link_options(${name} PRIVATE ${SVF_STATIC_RUNTIME})
  endif()
  # One value per property: a list value would be split on its way through
  # the discovery script, and the properties after it would be lost.
  set(props ENVIRONMENT "SVF_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "SVF_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(T_SERIAL AND WIN32)
    list(APPEND props RESOURCE_LOCK wineprefix)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Seconds, in place of the preset's limit, for a suite whose cases are
  # long by what they cover (not by waiting).
  if(T_TIMEOUT)
    list(APPEND props TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# svf_version_info(TARGET DESCRIPTION FILENAME)
# Windows: gives the target's file a VERSIONINFO resource (the project's
# version, the company, the description and the file name). Elsewhere
# nothing.
function(svf_version_info target description filename)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(SVF_RC_FILETYPE VFT_DLL)
  else()
    set(SVF_RC_FILETYPE VFT_APP)
  endif()
  set(SVF_RC_DESCRIPTION "${description}")
  set(SVF_RC_FILENAME "${filename}")
  get_filename_component(SVF_RC_INTERNAL "${filename}" NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
