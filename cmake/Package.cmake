# `cpack -G DEB` in the build folder: a Debian package of the install layout
# (programs, manual pages, completion files), its dependencies computed by
# dpkg-shlibdeps from the shared libraries the programs actually link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostcli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the ostcli developers")
set(CPACK_PACKAGE_CONTACT ${OSTCLI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${OSTCLI_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "command-line client of the Ostrel search service
ostcli works on one collection of the Ostrel search service from a terminal
or a script: connection profiles, record import and export, schema
detection from CSV, TSV, pipe-separated, JSON, JSON Lines, Atom and RSS
files, pipeline generation and management, queries and interactions, all
over gRPC with TLS.

ostrel-local, a local stand-in of the service (gRPC, TLS, SQLite), lets
every command be tried on one machine without an account.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian ships stripped programs (the debug information stays in build/).
set(CPACK_STRIP_FILES ON)
# Only what the install rules name, owned by root, in the usual modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package is built, unpacked with dpkg -x and run by the test command
# (skipped where dpkg is absent); lintian checks it where installed.
if(OSTCLI_BUILD_TESTS)
  add_test(NAME package_deb COMMAND ${CMAKE_SOURCE_DIR}/scripts/check_package.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS packaging SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
