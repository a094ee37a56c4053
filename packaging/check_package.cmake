# Run by cpack once the package is made: gives its three members the mode
# 0644 whatever the umask of the build, prints its checksum, for comparing
# with another build of the same commit, and checks it with lintian where
# lintian is installed.

# cpack writes the members of the package's ar archive with the modes they
# were made with. Each member's header is 60 bytes of text: the mode, in
# octal, at byte 40, and the size of the member at byte 48.
function(fix_member_modes package)
  file(SIZE "${package}" end)
  set(at 8)  # after "!<arch>\n"
  while(at LESS end)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 size)
    string(STRIP "${size}" size)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND printf "100644  "
                    COMMAND dd "of=${package}" bs=1 seek=${mode_at}
                            conv=notrunc status=none
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not set the modes in ${package}")
    endif()
    math(EXPR at "${at} + 60 + ${size} + ${size} % 2")
  endwhile()
endfunction()

find_program(dizdig_lintian lintian)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  fix_member_modes("${package}")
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
