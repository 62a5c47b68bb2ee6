# make package / cpack -G DEB: a Debian package of what `cmake --install` puts
# in place, with the dependencies from dpkg-shlibdeps, a copyright file, the
# changelog and the manual page compressed as Debian wants them
# (stage.cmake, run by CPack on the staged tree).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME spotquote)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The spotquote authors")
set(CPACK_PACKAGE_CONTACT
    "spotquote maintainers <maintainers@users.noreply.c-seed-27d0c62b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print the current Bitcoin spot price in US dollars")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "spotquote makes one HTTPS GET request to the Coinbase spot-price service,\n"
       "takes the amount out of the JSON answer, rounds it to a whole number of\n"
       "dollars and prints it. Every failure ends with exactly one line on\n"
       "standard error and exit status 1, so that scripts can tell a price from\n"
       "a failure and the failure's cause.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program verifies the service against the system's CA certificates.
# libicuuc is opened with dlopen when a host needs it, which dpkg-shlibdeps
# cannot see, so its package is named here.
string(REGEX MATCH "^[0-9]+" sq_icu_major "${ICU_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, libicu${sq_icu_major} (>= ${ICU_VERSION})")
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_SQ_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
include(CPack)
