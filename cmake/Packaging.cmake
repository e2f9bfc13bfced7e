# SPDX-FileCopyrightText: The Vistrel developers
# SPDX-License-Identifier: MIT
#
# Debian packages, built with `cpack` from a build tree (scripts/package.sh
# does it all). Every install rule names one of these components, and each
# component goes into its own package:
#   program      -> vistrel      the program, voskdictd, voskdict, the default
#                                picture, launcher, icon, metainfo, manual pages
#   libraries    -> vistrel-libs the shared libraries the program and other
#                                hosts load
#   development  -> vistrel-dev  headers, CMake package and pkg-config files
# Files installed without a component ("Unspecified") go with the program, so
# that nothing installed is ever left out of the packages.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vistrel)
set(CPACK_PACKAGE_VENDOR "The Vistrel developers")
set(CPACK_PACKAGE_CONTACT "The Vistrel developers <developers@vistrel.invalid>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY vistrel)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # name_version-release_arch.deb
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the dependencies off the binaries: Qt, the C++ runtime.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

get_cmake_property(vistrel_components COMPONENTS)
set(vistrel_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# Components gather into one package per group.
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENT_PROGRAM_GROUP vistrel)
set(CPACK_COMPONENT_UNSPECIFIED_GROUP vistrel)
set(CPACK_COMPONENT_LIBRARIES_GROUP libs)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP dev)

set(CPACK_DEBIAN_VISTREL_PACKAGE_NAME vistrel)
set(CPACK_DEBIAN_VISTREL_PACKAGE_SECTION graphics)
# The first line of each description is the package's summary; CPack indents
# the rest as the control file wants it.
set(CPACK_DEBIAN_VISTREL_DESCRIPTION "groupware painting program on a shared workspace
A small group of people draw together on one large shared workspace, each
from their own machine. Beside the canvas, an overview window shows the
whole workspace scaled down, with every participant's picture, pointer,
viewport and strokes.

This package holds the program vistrel, the headless dictionary server
voskdictd and the command-line participant voskdict.")
# With the program's the only group (no libraries installed), CPack makes one
# package without components, which takes the plain variables.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_VISTREL_DESCRIPTION}")
# The menus and the icon caches pick up the new files by dpkg triggers of
# their own; nothing needs to run after installing.

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME vistrel-libs)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBS_DESCRIPTION "shared libraries of the Vistrel painting program
The shared-dictionary client library, the drawing canvas control and the
workspace overview control, for hosts other than the program vistrel.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vistrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Vistrel libraries
Headers, CMake package files and pkg-config files for building hosts of the
drawing canvas and workspace overview controls and clients of the
shared-dictionary service.")

# dpkg-shlibdeps finds no Debian package for our own libraries, so the
# packages that use them name the library package, at exactly this version.
if(libraries IN_LIST vistrel_components)
  set(CPACK_DEBIAN_VISTREL_PACKAGE_DEPENDS "vistrel-libs (= ${vistrel_version})")
  # Our own libraries are in no package dpkg-shlibdeps knows yet: it reads
  # them from the build tree, for the system libraries they in turn need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${PROJECT_BINARY_DIR}/service;${PROJECT_BINARY_DIR}/toolkit;${PROJECT_BINARY_DIR}/canvas;${PROJECT_BINARY_DIR}/overview")
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "vistrel-libs (= ${vistrel_version}), qt6-base-dev")
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vistrel-libs
      RENAME copyright COMPONENT libraries OPTIONAL)
  # A dev package without binaries gets no shlibs dependencies; no need to ask.
  set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
endif()
if(development IN_LIST vistrel_components)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vistrel-dev
      RENAME copyright COMPONENT development OPTIONAL)
endif()

include(CPack)
