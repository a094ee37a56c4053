# Run by cpack once the package is made: prints its checksum, for comparing
# with another build of the same commit, and checks it with lintian where
# lintian is installed.
find_program(dizdig_lintian lintian)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" sum)
  get_filename_component(name "${package}" NAME)
  message(STATUS "${name}: sha256 ${sum}")
  if(NOT dizdig_lintian)
    message(STATUS "${name}: not checked by lintian, which is not installed "
                   "(apt-get install lintian)")
    continue()
  endif()
  execute_process(COMMAND "${dizdig_lintian}" --fail-on error,warning
                          "${package}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${name}: lintian found errors or warnings")
  endif()
  message(STATUS "${name}: lintian found no error and no warning")
endforeach()
