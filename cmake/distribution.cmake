# What a packaged tavrin-tools carries besides the program: the version stamp, the manual page and
# the completion scripts (both written from the grammar at build time), the install rules and the
# Debian package.
include(GNUInstallDirs)

# The version, with the commits since the last release tag; re-stamped at every build, rewritten
# only when it changes. The package takes the version of the last build (cpack reads
# CPACK_PROJECT_CONFIG_FILE when it runs).
# The package's contact; Debian tools refuse a mail host that is not globally valid
# (operator@tavrin.local), so the default is on the home network's special-use domain.
set(TAVRIN_PACKAGE_MAINTAINER "Tavrin operator <operator@tavrin.home.arpa>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")
set(TAVRIN_VERSION_CPP ${CMAKE_BINARY_DIR}/generated/version.cpp)
set(TAVRIN_VERSION_CPACK ${CMAKE_BINARY_DIR}/generated/version.cpack)
set(TAVRIN_CHANGELOG ${CMAKE_BINARY_DIR}/generated/changelog)
set(TAVRIN_VERSION_STAMP ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${TAVRIN_VERSION_CPP} -DOUTPUT_CPACK=${TAVRIN_VERSION_CPACK}
    -DOUTPUT_CHANGELOG=${TAVRIN_CHANGELOG} -DMAINTAINER=${TAVRIN_PACKAGE_MAINTAINER}
    -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake)
execute_process(COMMAND ${TAVRIN_VERSION_STAMP})
add_custom_target(tavrin_version_stamp COMMAND ${TAVRIN_VERSION_STAMP}
    BYPRODUCTS ${TAVRIN_VERSION_CPP} ${TAVRIN_VERSION_CPACK} ${TAVRIN_CHANGELOG} VERBATIM)
add_library(tavrin_version STATIC ${TAVRIN_VERSION_CPP})
add_dependencies(tavrin_version tavrin_version_stamp)
target_include_directories(tavrin_version PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tavrin_version PRIVATE tavrin_warnings)
target_link_libraries(tavrin_cli PUBLIC tavrin_version)

# The manual page and the completion scripts.
add_executable(tavrin-docs ${CMAKE_SOURCE_DIR}/tools/tavrin_docs.cpp)
target_link_libraries(tavrin-docs PRIVATE tavrin tavrin_warnings)
set(TAVRIN_DOCS_DIR ${CMAKE_BINARY_DIR}/share)
set(TAVRIN_DOCS
    ${TAVRIN_DOCS_DIR}/tavrin-tools.1
    ${TAVRIN_DOCS_DIR}/tavrin-tools.bash
    ${TAVRIN_DOCS_DIR}/_tavrin-tools
    ${TAVRIN_DOCS_DIR}/tavrin-tools.fish)
add_custom_command(OUTPUT ${TAVRIN_DOCS}
    COMMAND tavrin-docs ${TAVRIN_DOCS_DIR}
    DEPENDS tavrin-docs
    COMMENT "Writing the manual page and completion scripts")
# Installed compressed, as Debian policy asks, without a name or time stamp in the gzip header so
# that the same text gives the same bytes.
add_custom_command(OUTPUT ${TAVRIN_DOCS_DIR}/tavrin-tools.1.gz ${TAVRIN_DOCS_DIR}/changelog.gz
    COMMAND gzip -9nc ${TAVRIN_DOCS_DIR}/tavrin-tools.1 > ${TAVRIN_DOCS_DIR}/tavrin-tools.1.gz
    COMMAND gzip -9nc ${TAVRIN_CHANGELOG} > ${TAVRIN_DOCS_DIR}/changelog.gz
    DEPENDS ${TAVRIN_DOCS_DIR}/tavrin-tools.1 ${TAVRIN_CHANGELOG} tavrin_version_stamp
    COMMENT "Compressing the manual page and the changelog")
add_custom_target(tavrin_docs ALL
    DEPENDS ${TAVRIN_DOCS} ${TAVRIN_DOCS_DIR}/tavrin-tools.1.gz ${TAVRIN_DOCS_DIR}/changelog.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tavrin-tools RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TAVRIN_DOCS_DIR}/tavrin-tools.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TAVRIN_DOCS_DIR}/changelog.gz ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tavrin-tools)
install(FILES ${TAVRIN_DOCS_DIR}/tavrin-tools.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tavrin-tools)
install(FILES ${TAVRIN_DOCS_DIR}/_tavrin-tools
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${TAVRIN_DOCS_DIR}/tavrin-tools.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The Debian package (cpack --preset package). dpkg-shlibdeps finds the libraries the program
# links; libcurl is loaded with dlopen, which it cannot see, so it is listed by hand (7.85 has
# every option the HTTP client sets).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${TAVRIN_VERSION_CPACK})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cross-platform fast Vorn CLI tools for Tavrin Agent")
set(CPACK_PACKAGE_CONTACT "${TAVRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION "One program for the Tavrin Agent and its operator: quick subcommands that check
links, pull requests, topics, the fleet's code and skills, .res archives, music
searches, peer agents and a document-search server, each printing one report,
plus doctor (what the tool sees on this machine) and shell completions.")
# Installed files are stripped (the build keeps its symbols); directories and control files get
# the modes Debian expects whatever the umask (directories: see the install rules).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, openssh-client")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "avahi-utils, man-db")
include(CPack)
