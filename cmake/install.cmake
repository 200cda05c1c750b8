# What `cmake --install` puts in place, and the Debian package `cpack -G DEB` makes
# of the same tree. The tests, the benchmark and its floors, and the fault-injection
# library stay in the build. Included once every program it installs is defined, and
# before tests/, whose package test checks the package against INSTALLED_PROGRAMS.
include(GNUInstallDirs)

# The programs a user runs: one word each.
set(INSTALLED_PROGRAMS ${DEMO_NAMES} procscope procscope-picture)
install(TARGETS ${INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# procscope's bash completion, by the command's name where bash-completion looks.
install(FILES completions/procscope.bash RENAME procscope DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages: every man/NAME.N is installed, compressed as Debian installs them
# (gzip -9n: no name or time stamp, so the same page packs to the same bytes), in
# the folder of its section N.
find_program(GZIP_PROGRAM gzip REQUIRED)
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
set(compressed_pages)
foreach(page IN LISTS manual_pages)
  get_filename_component(page_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "man\\1" section_dir ${page_name})
  set(compressed ${PROJECT_BINARY_DIR}/man/${section_dir}/${page_name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/${section_dir}
    COMMAND ${GZIP_PROGRAM} -9n -c ${page} > ${compressed}
    DEPENDS ${page}
    COMMENT "Compressing manual page ${page_name}")
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})

# The demos share one page, cleave(7); `man cleavepair` finds it through a link in
# section 1, as Debian links one page under several names.
foreach(demo IN LISTS DEMO_NAMES)
  set(link ${PROJECT_BINARY_DIR}/man/man1/${demo}.1.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man/man1)
  file(CREATE_LINK ../man7/cleave.7.gz ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# The Debian package. Its dependencies are those dpkg-shlibdeps finds for what the
# installed programs link, so they follow the build rather than a list kept by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cleave)
set(CPACK_PACKAGE_CONTACT "Seed f87a520c maintainers <maintainers@users.noreply.c-seed-f87a520c.example>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch Linux make processes and threads")
set(CPACK_PACKAGE_DESCRIPTION "Ten small demo programs, each acting out one scenario of process or thread
creation (fork, zombies, orphans, fork trees, threads) slowly enough to be
looked at with ps and pstree, and procscope, an observer that runs a command
and draws its process tree live in the same terminal.")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
