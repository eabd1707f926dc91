# `cmake --install`: the two programs in bin/, the service program that
# ostcli hands the command groups to (in OSTCLI_SERVICE_INSTALL_DIR, where
# ostcli looks for it relative to its own folder), their manual pages, the
# bash and zsh completion files, and the package's copyright and changelog.
include(GNUInstallDirs)

# Where zsh looks for the completion functions of packaged programs.
set(OSTCLI_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" CACHE STRING
    "Install folder of the zsh completion functions, relative to the prefix")

install(TARGETS ostcli ostrel-local RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ostcli-service RUNTIME DESTINATION ${OSTCLI_SERVICE_INSTALL_DIR})
install(FILES ${OSTCLI_DOC_DIR}/man/ostcli.1.gz ${OSTCLI_DOC_DIR}/man/ostrel-local.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${OSTCLI_DOC_DIR}/bash/ostcli ${OSTCLI_DOC_DIR}/bash/ostrel-local
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${OSTCLI_DOC_DIR}/zsh/_ostcli ${OSTCLI_DOC_DIR}/zsh/_ostrel-local
        DESTINATION ${OSTCLI_ZSH_COMPLETION_DIR})

# The changelog Debian wants beside the copyright file, compressed without
# a name or time inside.
set(OSTCLI_PACKAGE_MAINTAINER "ostcli developers <ostcli-dev@example.org>" CACHE STRING
    "Maintainer named by the package and its changelog")
string(TIMESTAMP OSTCLI_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(ostcli_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian reports but is meant (the file says why).
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ostcli)
