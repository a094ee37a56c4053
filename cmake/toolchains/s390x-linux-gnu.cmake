# Cross build for s390x-linux-gnu with Debian's cross compiler (g++-s390x-linux-gnu).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
debian_cross(s390x-linux-gnu s390x)
