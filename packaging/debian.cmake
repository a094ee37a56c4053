# The Debian package: its layout, its files and CPack's settings. Only the
# deb preset's build includes this.

# CPack reads the package's Depends off the binary with file and
# dpkg-shlibdeps; without them it makes a package that depends on nothing.
# Every time stamp in the package is SOURCE_DATE_EPOCH, given or else the
# time of the last commit, read with git, so that one commit always makes
# the same package.
set(dizdig_missing "")
find_program(DIZDIG_FILE file)
if(NOT DIZDIG_FILE)
  list(APPEND dizdig_missing file)
endif()
find_program(DIZDIG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT DIZDIG_DPKG_SHLIBDEPS)
  list(APPEND dizdig_missing dpkg-dev)
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(dizdig_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(NOT Git_FOUND)
    list(APPEND dizdig_missing git)
  endif()
endif()
if(dizdig_missing)
  list(JOIN dizdig_missing " " dizdig_missing)
  message(FATAL_ERROR "The Debian package needs file, dpkg-shlibdeps and, "
                      "unless SOURCE_DATE_EPOCH is set, git: "
                      "apt-get install ${dizdig_missing}")
endif()
if(NOT DEFINED dizdig_epoch)
  execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE dizdig_epoch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT dizdig_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The Debian package takes its time stamps from the "
                      "last commit, and this is no git clone: give them as "
                      "SOURCE_DATE_EPOCH (seconds since 1970)")
endif()
message(STATUS "Package time stamps: SOURCE_DATE_EPOCH=${dizdig_epoch}")

# Debian wants the man page and the changelog compressed, and the licence in
# its copyright file.
configure_file(packaging/changelog.in changelog @ONLY)
add_custom_command(
  OUTPUT dizdig.1.gz changelog.gz
  COMMAND gzip -9nkf dizdig.1 changelog
  DEPENDS ${PROJECT_BINARY_DIR}/dizdig.1 ${PROJECT_BINARY_DIR}/changelog)
add_custom_target(debian_files ALL DEPENDS dizdig.1.gz changelog.gz)
# As Debian's own packages are stripped: without the compilers' notes.
add_custom_command(TARGET dizdig POST_BUILD
                   COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
                           $<TARGET_FILE:dizdig>)
install(FILES ${PROJECT_BINARY_DIR}/dizdig.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md packaging/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dizdig)
set(CPACK_PACKAGE_VENDOR "The dizdig developers")
set(CPACK_PACKAGE_CONTACT "The dizdig developers <dizdig@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "write the description block of an SFV checksum list to file_id.diz")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "dizdig finds the description embedded in the comment lines of an SFV
checksum list, between @BEGIN_FILE_ID.DIZ and @END_FILE_ID.DIZ, takes the
comment mark off each line and writes the text, byte for byte, to
file_id.diz in the current directory. It reports the outcome by exit
status and reads any list in constant memory. The checksums themselves
are neither read nor verified.")
# cpack runs apart from this build: it gets the time stamps through its
# project file, sets the modes of the staged directories before it packs
# them, and has the package checked after.
configure_file(packaging/cpack_project.cmake.in cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/stage_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/check_package.cmake)
include(CPack)
