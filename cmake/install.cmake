# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place; the Debian package (debian/, built with
# dpkg-buildpackage) is this same tree, installed by dh_auto_install. The tests, the
# benchmark and its floors, and the fault-injection library stay in the build.
# Included once every program it installs is defined, and before tests/, whose
# package test checks the package against INSTALLED_PROGRAMS.
include(GNUInstallDirs)

# The programs a user runs: one word each.
set(INSTALLED_PROGRAMS ${DEMO_NAMES} procscope procscope-picture)
install(TARGETS ${INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The README with what it links to, in the same places relative to it, so that its
# links lead somewhere once installed: the recording's format, the pictures, and
# the benchmark's last results.
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/trace-format.md docs/json-log.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES bench/results.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
file(GLOB readme_pictures CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/pictures/*.svg)
install(FILES ${readme_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/pictures)
# procscope's bash completion, by the command's name where bash-completion looks.
install(FILES completions/procscope.bash RENAME procscope DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Manual pages: every man/NAME.N is installed, compressed as Debian installs them
# (gzip -9n: no name or time stamp, so the same page packs to the same bytes), in
# the folder of its section N. Each page is first configured into the build, which
# puts the version in its footer (the @PROJECT_VERSION@ of its .TH line).
find_program(GZIP_PROGRAM gzip REQUIRED)
file(GLOB manual_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[1-9])
set(compressed_pages)
foreach(page IN LISTS manual_pages)
  get_filename_component(page_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "man\\1" section_dir ${page_name})
  set(configured ${PROJECT_BINARY_DIR}/man/pages/${page_name})
  configure_file(${page} ${configured} @ONLY)
  set(compressed ${PROJECT_BINARY_DIR}/man/${section_dir}/${page_name}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/${section_dir}
    COMMAND ${GZIP_PROGRAM} -9n -c ${configured} > ${compressed}
    DEPENDS ${configured}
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

# Everything installed and nothing else, for a package build that makes no test or
# benchmark (debian/rules builds this target alone).
add_custom_target(installed DEPENDS ${INSTALLED_PROGRAMS} manual_pages)
