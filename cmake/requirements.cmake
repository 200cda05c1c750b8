# SPDX-License-Identifier: MIT
# Every library and tool the configuration needs, looked for first, so that a
# missing one stops CMake with one line naming the Debian package that brings it
# (scripts/install-packages installs them all) rather than with a search's details.
# The finds that use them come later, where they are used, and find the same.

# Stops configuring: what is missing, and the Debian package to install, in one
# line (CMake wraps a message longer than about 76 characters).
function(cleave_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package ${package}")
endfunction()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  cleave_missing(pkg-config pkgconf)
endif()

# pkg-config modules: MODULE DEBIAN-PACKAGE pairs. The prefix is this file's own, so
# that the later pkg_check_modules calls still make their imported targets.
set(cleave_pkg_config_modules
  libseccomp libseccomp-dev
  ncursesw libncurses-dev
  vterm libvterm-dev)
while(cleave_pkg_config_modules)
  list(POP_FRONT cleave_pkg_config_modules module package)
  pkg_check_modules(cleave_requirement_${module} QUIET ${module})
  if(NOT cleave_requirement_${module}_FOUND)
    cleave_missing("${module}.pc" ${package})
  endif()
endwhile()

# CMake packages: NAME DEBIAN-PACKAGE pairs; the tests' own only when they are built.
set(cleave_cmake_packages
  nlohmann_json nlohmann-json3-dev
  benchmark libbenchmark-dev)
if(NOT DEFINED BUILD_TESTING OR BUILD_TESTING)
  list(APPEND cleave_cmake_packages
    GTest libgtest-dev
    LibXml2 libxml2-dev
    PNG libpng-dev)
endif()
while(cleave_cmake_packages)
  list(POP_FRONT cleave_cmake_packages name package)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    cleave_missing(${name} ${package})
  endif()
endwhile()
# GoogleTest's CMake package makes GTest::gmock only when GoogleMock is installed.
if((NOT DEFINED BUILD_TESTING OR BUILD_TESTING) AND NOT TARGET GTest::gmock)
  cleave_missing(GTest::gmock libgmock-dev)
endif()

find_program(GZIP_PROGRAM gzip)
if(NOT GZIP_PROGRAM)
  cleave_missing(gzip gzip)
endif()
