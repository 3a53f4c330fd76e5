# The Debian package of the editor and its tools, built by tools/package
# with CPack's DEB generator. Installs under /usr: the three programs, their
# manual pages (compressed, as Debian wants them), the bash completion of
# vu_diz, the sample data, the copyright file and the changelog. Run-time
# dependencies come from dpkg-shlibdeps, so the package depends on exactly
# the libraries the programs link.
file(STRINGS ${PROJECT_SOURCE_DIR}/common/version.h version_line REGEX "define DERADU_VERSION ")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" DERADU_PACKAGE_VERSION "${version_line}")

set(man_gz)
foreach(page deradu.1 vu_diz.1 bt_dump.1)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/${page} VERBATIM)
  list(APPEND man_gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/debian/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/debian/changelog VERBATIM)
add_custom_target(package_files ALL DEPENDS ${man_gz} ${PROJECT_BINARY_DIR}/changelog.gz)

# tools/package builds the installed targets itself; the rest of "all" is not needed.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS deradu vu_diz bt_dump RUNTIME DESTINATION bin)
install(FILES ${man_gz} DESTINATION share/man/man1)
install(FILES tools/vu_diz/completion.bash DESTINATION share/bash-completion/completions RENAME vu_diz)
install(FILES data/kjv_sample.txt DESTINATION share/doc/deradu/examples)
install(FILES tools/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz docs/vu_diz.md docs/FORMAT.md
  DESTINATION share/doc/deradu)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME deradu)
set(CPACK_PACKAGE_VERSION ${DERADU_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "text-mode editor for a scripture-memory database")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Quivelle Verse Editor (deradu) keeps, for the King James Version and
the New International Version, a list of topics and under each topic up
to seven memory verses, and edits them full screen in a terminal.
.
The companion program vu_diz makes, checks, repairs, searches, moves and
prints the database; bt_dump prints the pages of an index file.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "DERADU developers <deradu@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bible-kjv")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${DERADU_PACKAGE_DIR})
include(CPack)
