# What `cmake --install` puts in place, and the packages that CPack makes
# of it: both programs, their manual pages, under the documentation folder
# a README for users, the copyright, the changelog and the example, and the
# script that starts a throwaway ClickHouse cluster.
# Where gzip is found, the pages and the changelog are compressed, as
# Debian's policy asks.
include(GNUInstallDirs)

# A package's maintainer field, also named in the copyright and changelog;
# a distributor sets its own with -DCHAINJOIN_PACKAGE_CONTACT=...
set(CHAINJOIN_PACKAGE_CONTACT "The chainjoin authors <chainjoin@example.org>"
    CACHE STRING "Maintainer named in the packages")

find_program(CHAINJOIN_GZIP gzip)
set(chainjoin_docs "")
# Installs the configured `file` (a path under the build folder) into
# `destination`, compressed when gzip is found.
function(chainjoin_install_compressed file destination)
  if(CHAINJOIN_GZIP)
    add_custom_command(OUTPUT ${file}.gz
      COMMAND ${CHAINJOIN_GZIP} -9 -n -f -k ${file}
      DEPENDS ${file} VERBATIM)
    set(chainjoin_docs ${chainjoin_docs} ${file}.gz PARENT_SCOPE)
    install(FILES ${file}.gz DESTINATION ${destination})
  else()
    install(FILES ${file} DESTINATION ${destination})
  endif()
endfunction()

install(TARGETS chainjoin chainjoin-sql RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual pages carry the project's version.
foreach(page chainjoin.1 chainjoin-sql.1)
  configure_file(man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  chainjoin_install_compressed(${CMAKE_BINARY_DIR}/man/${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
chainjoin_install_compressed(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})
add_custom_target(chainjoin_compressed_docs ALL DEPENDS ${chainjoin_docs})
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/doc/copyright @ONLY)
configure_file(packaging/README.in ${CMAKE_BINARY_DIR}/doc/README @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/copyright ${CMAKE_BINARY_DIR}/doc/README
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/enrolment.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS scripts/clickhouse-cluster.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/chainjoin)

set(CPACK_PACKAGE_NAME chainjoin)
set(CPACK_PACKAGE_VENDOR "The chainjoin authors")
set(CPACK_PACKAGE_CONTACT "${CHAINJOIN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as the package's description needs them.
set(CPACK_PACKAGE_DESCRIPTION
    "chainjoin copies an input file to an output file byte for byte and appends
the result of the chained join that the input's first line names, joining
inputs larger than memory through temporary files. chainjoin-sql writes the
same join as an SQL script or as a bundle for database engines.")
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
# A cross build names its target's architecture, and its libraries, which
# dpkg does not know, by the versions that the native package's take
# (the programs ask for GLIBC_2.34 and GLIBCXX_3.4.30 at most).
find_program(CHAINJOIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
elseif(CHAINJOIN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
