# Run by CPack on the staged tree, before the package is made: the program
# without its .comment section (CPack's strip keeps it), the manual page
# compressed, and the copyright file and the changelog where Debian looks for
# them. gzip -n keeps the archives free of names and time stamps.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

function(sq_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed")
  endif()
endfunction()

sq_run(strip --remove-section=.comment "${root}/bin/spotquote")
file(MAKE_DIRECTORY "${doc}")
foreach(name copyright changelog)
  file(COPY "${CPACK_SQ_PACKAGING_DIR}/${name}" DESTINATION "${doc}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
sq_run(gzip -9nf "${doc}/changelog" "${root}/share/man/man1/spotquote.1")
