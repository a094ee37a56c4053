# Cross build for aarch64-linux-gnu with Debian's cross compiler (g++-aarch64-linux-gnu).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
debian_cross(aarch64-linux-gnu aarch64)
