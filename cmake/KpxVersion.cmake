# kpx_version: the header with the suite's version (KPX_VERSION), for every program's --version,
# the window's title and the packages.
configure_file(${CMAKE_CURRENT_LIST_DIR}/kpx_version.h.in
               ${CMAKE_BINARY_DIR}/generated/kpx_version.h @ONLY)
add_library(kpx_version INTERFACE)
target_include_directories(kpx_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
