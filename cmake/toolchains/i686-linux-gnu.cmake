# Cross build for i686-linux-gnu with Debian's cross compiler (g++-i686-linux-gnu).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
debian_cross(i686-linux-gnu i686)
