# What `cmake --install` puts in place, and the packages that CPack makes
# of it: both programs, their manual pages, the README and the example.
include(GNUInstallDirs)

install(TARGETS chainjoin chainjoin-sql RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual pages carry the project's version.
foreach(page chainjoin.1 chainjoin-sql.1)
  configure_file(man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/enrolment.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME chainjoin)
set(CPACK_PACKAGE_VENDOR "chainjoin developers")
# A package's maintainer field; a distributor sets its own with
# -DCHAINJOIN_PACKAGE_CONTACT=...
set(CHAINJOIN_PACKAGE_CONTACT "chainjoin developers <chainjoin@localhost>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_CONTACT "${CHAINJOIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "chainjoin copies an input file to an output file byte for byte and appends the result of the chained join that the input's first line names. chainjoin-sql writes the same join as an SQL script for a database engine.")
set(CPACK_STRIP_FILES ON)
if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR DEB TGZ)
else()
  set(CPACK_GENERATOR ZIP)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries the programs link come from dpkg-shlibdeps where the
# build machine has it, else from the C++ runtime every g++ build needs.
find_program(CHAINJOIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CHAINJOIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
