# What the libFuzzer build (fuzz/CMakeLists.txt) and the replay build
# (fuzz/replay/CMakeLists.txt) share: the language settings, libdeflate,
# and the subsystems' libraries as one interface target, `core`, for the
# targets to link. The including file sets first:
#   ROOT                   the repository's top folder
#   KELVOR_DEFLATE_NAMES   the names find_library tries for libdeflate
#   KELVOR_CORE_OPTIONS    compile options added before the libraries (they
#                          hold for every target defined after them)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY NAMES ${KELVOR_DEFLATE_NAMES} REQUIRED)

find_package(Threads REQUIRED)

add_compile_options(${KELVOR_CORE_OPTIONS})
add_subdirectory(${ROOT}/src/common common)
add_subdirectory(${ROOT}/src/warp warp)
add_subdirectory(${ROOT}/src/png png)
add_subdirectory(${ROOT}/src/dds dds)
add_library(core INTERFACE)
target_link_libraries(core INTERFACE kelvor_warp kelvor_png kelvor_dds)
