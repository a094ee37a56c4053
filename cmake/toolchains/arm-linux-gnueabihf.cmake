# Cross build for arm-linux-gnueabihf with Debian's cross compiler (g++-arm-linux-gnueabihf).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
debian_cross(arm-linux-gnueabihf arm)
