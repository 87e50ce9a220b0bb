# A CMake toolchain that compiles and links with Zig's bundled clang, lld,
# libc headers and libc++ (the `ziglang` package from PyPI), for any target
# Zig knows: other processors, macOS and Windows, and Linux against an older
# glibc than the build machine's.
#
#   cmake -S . -B build/x -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake \
#         -DKELVOR_ZIG_TARGET=aarch64-macos [-DKELVOR_ZIG_PYTHON=.venv/bin/python]
#
# KELVOR_ZIG_TARGET is a Zig target triple: x86_64-linux-gnu.2.28,
# aarch64-linux-gnu.2.28, aarch64-macos, x86_64-macos, x86_64-windows-gnu, ...
# (the same may come from the environment variable of that name).
# KELVOR_ZIG_PYTHON is the interpreter that has ziglang installed; by default
# the python3 on PATH (or $KELVOR_ZIG_PYTHON from the environment).
#
# CMake wants its compilers as programs, so the first configure writes small
# wrapper scripts (cc, c++, ar, ranlib, rc) into <build dir>/zig-toolchain,
# each running `<python> -m ziglang <tool> -target <target>`. An explicit
# target also keeps Zig from tuning for the build machine's processor: the
# code generated is for the target's baseline CPU, as a distributed binary
# must be.

# CMake loads this file again for each try_compile project; those reuse the
# settings of the top-level configure, passed down with these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  KELVOR_ZIG_TARGET KELVOR_ZIG_PYTHON KELVOR_ZIG_WRAPPERS KELVOR_ZIG_LIBGCC_S)

if(NOT KELVOR_ZIG_TARGET AND DEFINED ENV{KELVOR_ZIG_TARGET})
  set(KELVOR_ZIG_TARGET "$ENV{KELVOR_ZIG_TARGET}")
endif()
if(NOT KELVOR_ZIG_TARGET)
  message(FATAL_ERROR "zig.cmake: set -DKELVOR_ZIG_TARGET=<zig target>, for example "
    "x86_64-linux-gnu.2.28, aarch64-macos, x86_64-macos or x86_64-windows-gnu.")
endif()
set(KELVOR_ZIG_TARGET "${KELVOR_ZIG_TARGET}" CACHE STRING "Zig target triple to build for")

if(NOT KELVOR_ZIG_PYTHON)
  if(DEFINED ENV{KELVOR_ZIG_PYTHON})
    set(KELVOR_ZIG_PYTHON "$ENV{KELVOR_ZIG_PYTHON}")
  else()
    find_program(KELVOR_ZIG_PYTHON NAMES python3 python NO_CACHE REQUIRED)
  endif()
endif()
set(KELVOR_ZIG_PYTHON "${KELVOR_ZIG_PYTHON}" CACHE FILEPATH "Python interpreter with the ziglang package")

# The target's system and processor, in the names CMake uses for them.
string(REPLACE "-" ";" _kelvor_zig_parts "${KELVOR_ZIG_TARGET}")
list(GET _kelvor_zig_parts 0 _kelvor_zig_arch)
list(GET _kelvor_zig_parts 1 _kelvor_zig_os)
string(REGEX REPLACE "\\..*$" "" _kelvor_zig_os "${_kelvor_zig_os}")
if(_kelvor_zig_os STREQUAL "linux")
  set(_kelvor_zig_system Linux)
elseif(_kelvor_zig_os MATCHES "^(macos|darwin)$")
  set(_kelvor_zig_system Darwin)
elseif(_kelvor_zig_os STREQUAL "windows")
  set(_kelvor_zig_system Windows)
else()
  message(FATAL_ERROR "zig.cmake: no CMake system name known for '${_kelvor_zig_os}' "
    "(from KELVOR_ZIG_TARGET=${KELVOR_ZIG_TARGET})")
endif()
set(_kelvor_zig_processor "${_kelvor_zig_arch}")
if(_kelvor_zig_system STREQUAL "Darwin" AND _kelvor_zig_arch STREQUAL "aarch64")
  set(_kelvor_zig_processor arm64)
elseif(_kelvor_zig_system STREQUAL "Windows" AND _kelvor_zig_arch STREQUAL "x86_64")
  set(_kelvor_zig_processor AMD64)
elseif(_kelvor_zig_system STREQUAL "Windows" AND _kelvor_zig_arch STREQUAL "aarch64")
  set(_kelvor_zig_processor ARM64)
endif()
# Setting CMAKE_SYSTEM_NAME marks the build as a cross build; a Linux target
# of the build machine's own processor (an older glibc) still runs here, so
# it is left a native build and its tests run with ctest.
if(NOT (_kelvor_zig_system STREQUAL CMAKE_HOST_SYSTEM_NAME
        AND _kelvor_zig_arch STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR))
  set(CMAKE_SYSTEM_NAME ${_kelvor_zig_system})
  set(CMAKE_SYSTEM_PROCESSOR ${_kelvor_zig_processor})
endif()
if(_kelvor_zig_system STREQUAL "Darwin")
  # No SDK lookup through xcrun: Zig brings the macOS headers and libraries.
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
endif()

get_property(_kelvor_zig_in_try GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _kelvor_zig_in_try)
  string(MAKE_C_IDENTIFIER "${KELVOR_ZIG_TARGET}" _kelvor_zig_id)
  set(KELVOR_ZIG_WRAPPERS "${CMAKE_BINARY_DIR}/zig-toolchain/${_kelvor_zig_id}"
    CACHE INTERNAL "Where the zig.cmake wrapper scripts are")
  file(MAKE_DIRECTORY "${KELVOR_ZIG_WRAPPERS}")
  # tool name = zig subcommand [extra arguments]
  foreach(_kelvor_zig_tool "cc=cc -target ${KELVOR_ZIG_TARGET}"
                           "c++=c++ -target ${KELVOR_ZIG_TARGET}"
                           "ar=ar" "ranlib=ranlib" "rc=rc")
    string(REGEX MATCH "^[^=]+" _kelvor_zig_name "${_kelvor_zig_tool}")
    string(REGEX REPLACE "^[^=]+=" "" _kelvor_zig_command "${_kelvor_zig_tool}")
    file(CONFIGURE OUTPUT "${KELVOR_ZIG_WRAPPERS}/${_kelvor_zig_name}" @ONLY
      CONTENT "#!/bin/sh\nexec '${KELVOR_ZIG_PYTHON}' -m ziglang ${_kelvor_zig_command} \"$@\"\n")
    file(CHMOD "${KELVOR_ZIG_WRAPPERS}/${_kelvor_zig_name}"
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                  WORLD_READ WORLD_EXECUTE)
  endforeach()
  # CMake wants install_name_tool for Apple targets; Zig has none. Only an
  # install that rewrites a library's install name or rpath would run it,
  # and none of these builds does: it says so and fails if one ever does.
  file(CONFIGURE OUTPUT "${KELVOR_ZIG_WRAPPERS}/install_name_tool" @ONLY CONTENT
    "#!/bin/sh\necho 'install_name_tool: not available in builds with zig.cmake' >&2\nexit 1\n")
  file(CHMOD "${KELVOR_ZIG_WRAPPERS}/install_name_tool"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                WORLD_READ WORLD_EXECUTE)
  # Zig links `-bundle` (CMake's choice for modules on Apple) as if it were
  # a program, and crashes on C++ objects; Python loads a module built as a
  # dynamic library just as well. Loaded after CMake's platform settings.
  file(WRITE "${KELVOR_ZIG_WRAPPERS}/rules.cmake"
    "set(CMAKE_SHARED_MODULE_CREATE_C_FLAGS \"-shared -Wl,-headerpad_max_install_names\")\n"
    "set(CMAKE_SHARED_MODULE_CREATE_CXX_FLAGS \"-shared -Wl,-headerpad_max_install_names\")\n")
  # (Run in the wrappers' folder: `zig cc --version` leaves an empty a.o.)
  execute_process(COMMAND "${KELVOR_ZIG_WRAPPERS}/cc" --version
    WORKING_DIRECTORY "${KELVOR_ZIG_WRAPPERS}"
    RESULT_VARIABLE _kelvor_zig_ok OUTPUT_QUIET ERROR_VARIABLE _kelvor_zig_error)
  if(NOT _kelvor_zig_ok EQUAL 0)
    message(FATAL_ERROR "zig.cmake: '${KELVOR_ZIG_PYTHON} -m ziglang cc' does not run "
      "(${_kelvor_zig_error}). Install Zig from PyPI into that interpreter's environment "
      "(python -m pip install ziglang) or name another with -DKELVOR_ZIG_PYTHON=<python>.")
  endif()
endif()

set(CMAKE_C_COMPILER "${KELVOR_ZIG_WRAPPERS}/cc")
set(CMAKE_CXX_COMPILER "${KELVOR_ZIG_WRAPPERS}/c++")
set(CMAKE_AR "${KELVOR_ZIG_WRAPPERS}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${KELVOR_ZIG_WRAPPERS}/ranlib" CACHE FILEPATH "" FORCE)
if(_kelvor_zig_system STREQUAL "Darwin")
  set(CMAKE_USER_MAKE_RULES_OVERRIDE "${KELVOR_ZIG_WRAPPERS}/rules.cmake")
  set(CMAKE_INSTALL_NAME_TOOL "${KELVOR_ZIG_WRAPPERS}/install_name_tool" CACHE FILEPATH "" FORCE)
endif()
if(_kelvor_zig_system STREQUAL "Windows")
  set(CMAKE_RC_COMPILER "${KELVOR_ZIG_WRAPPERS}/rc")
endif()

# glibc ends a thread (pthread_exit, pthread_cancel; CPython 3.13 ends
# daemon threads at exit that way) by unwinding its stack with libgcc_s's
# unwinder. Zig links LLVM's libunwind into each binary, and a library whose
# C++ frames answer that unwinding through LLVM's unwinder crashes. So shared
# libraries and modules for Linux take their unwinder from the target's
# libgcc_s.so.1, which every glibc system has and every manylinux policy
# allows: KELVOR_ZIG_LIBGCC_S names the copy to link against.
if(_kelvor_zig_system STREQUAL "Linux")
  if(NOT KELVOR_ZIG_LIBGCC_S)
    find_file(KELVOR_ZIG_LIBGCC_S libgcc_s.so.1
      PATHS /lib/${_kelvor_zig_arch}-linux-gnu /usr/lib/${_kelvor_zig_arch}-linux-gnu
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT KELVOR_ZIG_LIBGCC_S)
    message(FATAL_ERROR "zig.cmake: no libgcc_s.so.1 for ${_kelvor_zig_arch} (Debian: the package "
      "libgcc-s1 of that architecture); name one with -DKELVOR_ZIG_LIBGCC_S=<path>")
  endif()
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KELVOR_ZIG_LIBGCC_S}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KELVOR_ZIG_LIBGCC_S}")
endif()

# Libraries and headers for the target come from Zig or from the prefixes the
# build names (CMAKE_PREFIX_PATH), never from the build machine's /usr.
if(DEFINED CMAKE_SYSTEM_NAME)
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
